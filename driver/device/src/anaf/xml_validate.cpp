#include "morvane/device/xml_validate.h"

#include <fmt/format.h>

#include <climits>
#include <memory>
#include <optional>

#include "morvane/core/text.h"
#include "morvane/util/expat_library.h"

namespace morvane::device {

namespace {

std::string_view localName(const XML_Char* qualified) {
    std::string_view name(qualified);
    auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// What the expat callbacks share: the caller's handler and the first refusal of our own.
struct ReadState {
    const util::ExpatLibrary* expat = nullptr;
    XML_Parser parser = nullptr;
    XmlElementHandler* handler = nullptr;
    std::optional<std::string> refusal;

    void refuse(std::string why) {
        if (!refusal) refusal = std::move(why);
        expat->stopParser(parser, XML_FALSE);
    }
};

void onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto& st = *static_cast<ReadState*>(data);
    XmlAttributes attributes;
    for (size_t i = 0; attrs[i] && attrs[i + 1]; i += 2)
        attributes.emplace_back(std::string(localName(attrs[i])), attrs[i + 1]);
    st.handler->startElement(localName(name), attributes);
}

void onEnd(void* data, const XML_Char* name) {
    static_cast<ReadState*>(data)->handler->endElement(localName(name));
}

void onDeclaration(void* data, const XML_Char* version, const XML_Char* encoding, int) {
    auto& st = *static_cast<ReadState*>(data);
    if (version && std::string_view(version) != "1.0")
        st.refuse(fmt::format("unsupported version {}; only version 1.0 is supported",
                              quote(version)));
    else if (encoding && !equalFold(encoding, "UTF-8"))
        st.refuse(fmt::format("encoding {} declared; only UTF-8 is read", quote(encoding)));
}

void onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<ReadState*>(data)->refuse("document type declarations are not read");
}

void onEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                         const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<ReadState*>(data)->refuse("entity declarations are not read");
}

int onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                     const XML_Char*) {
    return XML_STATUS_ERROR;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const Error kParsingFailed("parsing failed");

} // namespace

Status ReadStrictXml(std::string_view text, XmlElementHandler& handler) {
    if (text.size() > static_cast<size_t>(INT_MAX)) return Error("document too large");
    const util::ExpatLibrary* expat = TRY(util::OpenExpat());
    std::unique_ptr<XML_ParserStruct, decltype(expat->parserFree)> parser(
        expat->parserCreate("UTF-8"), expat->parserFree);
    if (!parser) return Error("XML reader could not be created");
    ReadState st{expat, parser.get(), &handler, std::nullopt};
    expat->setUserData(parser.get(), &st);
    expat->setElementHandler(parser.get(), onStart, onEnd);
    expat->setXmlDeclHandler(parser.get(), onDeclaration);
    expat->setStartDoctypeDeclHandler(parser.get(), onDoctype);
    expat->setEntityDeclHandler(parser.get(), onEntityDeclaration);
    expat->setExternalEntityRefHandler(parser.get(), onExternalEntity);
    expat->setParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    auto status = expat->parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
    if (st.refusal) return Error(*st.refusal);
    if (status != XML_STATUS_OK)
        return Error(fmt::format("XML syntax error on line {}: {}",
                                 expat->currentLineNumber(parser.get()),
                                 expat->errorString(expat->errorCode(parser.get()))));
    return okStatus();
}

Result<std::string_view> FindXmlInContainer(std::string_view data) {
    if (data.empty()) return Error("empty buffer");
    size_t start = data.find("<?");
    if (start == std::string_view::npos) start = data.size();
    size_t declEnd = data.find("?>", start);
    size_t pos = declEnd == std::string_view::npos ? data.size() : declEnd + 2;
    std::string name;
    for (; pos < data.size(); ++pos) {
        char c = data[pos];
        if (isBlank(c)) {
            if (!name.empty()) break;
            continue;
        }
        if (c == '<') continue;
        // A root element without attributes ends its name at '>' (or '/' when it is empty).
        if (!name.empty() && (c == '>' || c == '/')) break;
        name.push_back(c);
    }
    if (name.empty() || pos >= data.size()) return kParsingFailed;
    std::string endTag = "/" + name + ">";
    size_t match = data.find(endTag, pos);
    if (match == std::string_view::npos) return kParsingFailed;
    return data.substr(start, match + endTag.size() - start);
}

namespace {

class IgnoreElements : public XmlElementHandler {
public:
    void startElement(std::string_view, const XmlAttributes&) override {}
    void endElement(std::string_view) override {}
};

} // namespace

Status ValidateP7bXml(std::string_view data) {
    auto text = FindXmlInContainer(data);
    if (!text.ok()) return Error::wrap(text.error(), "xml ANAF: extragerea din PKCS#7 a esuat");
    IgnoreElements ignore;
    if (auto read = ReadStrictXml(*text, ignore); !read.ok())
        return Error::wrap(read.error(), "xml ANAF: continut invalid");
    return okStatus();
}

} // namespace morvane::device
