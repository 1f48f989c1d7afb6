/*
 * Cuts the XML document out of a larger buffer, such as a signed PKCS#7 container, and checks that
 * it parses. ValidateP7bXml extracts first, then hands the slice to the strict reader with a
 * handler that ignores the elements, so just the reader's verdict matters. The slice is a view
 * into the caller's buffer, which must outlive it.
 */
#include "morvane/device/xml_validate.h"
#include "morvane/util/xml.h"

namespace morvane::device {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const Error kParsingFailed("parsing failed");

} // namespace

Result<std::string_view> FindXmlInContainer(std::string_view data) {
    if (data.empty())
        return Error("empty buffer");
    size_t start = data.find("<?");
    if (start == std::string_view::npos)
        start = data.size();
    size_t declEnd = data.find("?>", start);
    // Without a declaration the scan starts at the end of the data, so the name stays empty and
    // the call fails below.
    size_t pos = declEnd == std::string_view::npos ? data.size() : declEnd + 2;
    std::string name;
    for (; pos < data.size(); ++pos) {
        char c = data[pos];
        if (isBlank(c)) {
            if (!name.empty())
                break;
            continue;
        }
        if (c == '<')
            continue;
        // A root element without attributes ends its name at '>' (or '/' when it is empty).
        if (!name.empty() && (c == '>' || c == '/'))
            break;
        name.push_back(c);
    }
    if (name.empty() || pos >= data.size())
        return kParsingFailed;
    // For a root <doc v="1"> the name is "doc" and the search is for "/doc>"; bytes after that tag
    // are left out.
    std::string endTag = "/" + name + ">";
    size_t match = data.find(endTag, pos);
    if (match == std::string_view::npos)
        return kParsingFailed;
    return data.substr(start, match + endTag.size() - start);
}

namespace {

class IgnoreElements : public util::XmlElementHandler {
public:
    void startElement(std::string_view, const util::XmlAttributes &) override {}
    void endElement(std::string_view) override {}
};

} // namespace

Status ValidateP7bXml(std::string_view data) {
    auto text = FindXmlInContainer(data);
    if (!text.ok())
        return Error::wrap(text.error(), "xml ANAF: extragerea din PKCS#7 a esuat");
    IgnoreElements ignore;
    if (auto read = util::ReadStrictXml(*text, ignore); !read.ok())
        return Error::wrap(read.error(), "xml ANAF: continut invalid");
    return okStatus();
}

} // namespace morvane::device
