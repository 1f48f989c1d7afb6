// Strict XML 1.0 reading on Expat (opened at its first use), with everything that could reach
// outside the text turned off: a document type declaration is refused (so no entity can be
// declared or expanded), external entities are never loaded, and only UTF-8 is read.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/core/result.h"

namespace morvane::util {

// Attributes of one element, by local name, in document order.
using XmlAttributes = std::vector<std::pair<std::string, std::string>>;

// Receives the elements of a document as the reader meets them. Names are local names (the
// text after the last ':' of the qualified name).
class XmlElementHandler {
public:
    virtual ~XmlElementHandler() = default;
    virtual void startElement(std::string_view name, const XmlAttributes &attributes) = 0;
    virtual void endElement(std::string_view name) = 0;
};

// Reads `text` as one whole XML 1.0 document. A declaration that names a version other than
// 1.0 or an encoding other than UTF-8 fails, and so does any document type declaration.
Status ReadStrictXml(std::string_view text, XmlElementHandler &handler);

} // namespace morvane::util
