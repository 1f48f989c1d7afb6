// Strict XML 1.0 reading of what the device hands out for ANAF: the list of files of a Datecs
// device and the XML text inside a signed PKCS#7 file.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/core/result.h"

namespace morvane::device {

// The XML text inside a signed container, found by a byte scan: from the first "<?" through
// the end tag of the root element. Errors: "empty buffer", "parsing failed".
Result<std::string_view> FindXmlInContainer(std::string_view data);

// An error when the bytes do not hold a readable XML document:
// "xml ANAF: extragerea din PKCS#7 a esuat: <cause>" or "xml ANAF: continut invalid: <cause>".
Status ValidateP7bXml(std::string_view data);

} // namespace morvane::device
