// A VAT change as another program sends it, and the VAT groups as the cloud and the desktop
// application see them. The change is one JSON object {"rates": [five texts]}, one text per
// group A to E: "disabled" or a whole percentage of one or two digits, optionally with a point
// and one or two zeros ("19", "9", "0", "19.00"). Both the cloud's VAT command and the VAT
// route of the application API read it here, so the two accept exactly the same changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/json.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/result.h"
#include "morvane/device/device_settings.h"

namespace morvane::device {

// The strict form of a command's object content: after trimming white space at least two
// bytes beginning with "{", one JSON object whose keys (any letter case) are all `key`, and
// nothing after it but white space. Gives the object.
Result<JsonNode> DecodeCommandObject(std::string_view content, std::string_view key);

// The five rates of a VAT change in group order; "disabled" is kVatDisabled.
Result<std::vector<double>> ParseVATUpdateContent(std::string_view content);

// One VAT group: its letter (index 1 is "A"), the rate in its shortest decimal form without an
// exponent, and its state: "exempt" (100), "non_taxable" (100.01), "disabled" (100.02) or
// "taxable".
struct VatGroup {
    std::string group;
    std::string value;
    std::string state;

    bool operator==(const VatGroup &) const = default;
};
VatGroup VatGroupFromValue(int64_t index, double rate);
// {"group", "value", "state"}
Json VatGroupToJson(const VatGroup &g);
// The device's list as groups, in its order.
std::vector<VatGroup> cloudVats(const std::vector<Vat> &vats);

} // namespace morvane::device
