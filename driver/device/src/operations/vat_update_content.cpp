/*
 * Translates VAT rates between the cloud's JSON and the driver's numbers. Incoming content passes
 * through DecodeCommandObject, which admits a single object with one known key, and then
 * ParseVATUpdateContent, which checks types, count and each rate before returning five numbers. In
 * the other direction cloudVats turns the device's rates into groups with a letter, a text value
 * and a state, and VatGroupToJson renders one of them. Nothing here talks to a device.
 */
#include "morvane/device/vat_update_content.h"

#include <charconv>

#include "morvane/core/text.h"

namespace morvane::device {

namespace {

constexpr size_t kVatUpdateGroups = 5;
constexpr std::string_view kRatesKey = "rates";
constexpr std::string_view kDisabledRate = "disabled";

// Only the four whitespace characters of JSON count. Empty text is blank too, which
// DecodeCommandObject relies on when nothing follows the object.
bool jsonBlank(std::string_view text) {
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return false;
    return true;
}

std::string_view trimJsonBlank(std::string_view s) {
    while (!s.empty() && jsonBlank(s.substr(0, 1)))
        s.remove_prefix(1);
    while (!s.empty() && jsonBlank(s.substr(s.size() - 1)))
        s.remove_suffix(1);
    return s;
}

Error invalidContent(const Error &decoder) {
    return Error::wrap(decoder, "cloud: invalid command content");
}

// Follows the wording of Go's encoding/json errors, with the field given as record.field, for
// example VATUpdateContent.rates.
Error typeError(JsonKind kind, std::string_view record, std::string_view field,
                std::string_view type) {
    return Error("json: cannot unmarshal " + std::string(JsonKindName(kind)) +
                 " into Go struct field " + std::string(record) + "." + std::string(field) +
                 " of type " + std::string(type));
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// One or two digits, optionally a point and one or two zeros.
bool wholePercentage(std::string_view text) {
    size_t digits = 0;
    while (digits < text.size() && digit(text[digits]))
        ++digits;
    // So "9" and "19" pass this step, while "100" and ".5" fail.
    if (digits < 1 || digits > 2)
        return false;
    std::string_view rest = text.substr(digits);
    if (rest.empty())
        return true;
    // The size includes the point: "19.0" and "19.00" leave 2 and 3 characters, while "19." leaves
    // 1 and "19.000" leaves 4.
    if (rest[0] != '.' || rest.size() < 2 || rest.size() > 3)
        return false;
    for (char c : rest.substr(1))
        if (c != '0')
            return false;
    return true;
}

} // namespace

Result<JsonNode> DecodeCommandObject(std::string_view content, std::string_view key) {
    std::string_view trimmed = trimJsonBlank(content);
    // The size test also keeps the read of the first character in range when the content is empty.
    if (trimmed.size() < 2 || trimmed[0] != '{')
        return Error("cloud: command content must be a JSON object");
    auto first = ParseFirstJson(trimmed);
    if (!first.ok())
        return invalidContent(first.error());
    // Keys match without regard to case, and a repeated key passes. An object without members
    // passes as well, so the caller has to deal with a missing key.
    for (const auto &m : first->value.members)
        if (!equalFold(m.first, key))
            return invalidContent(Error("json: unknown field " + quote(m.first)));
    // The parser stops after the first value, so a second object or stray text behind it is caught
    // only here.
    if (!jsonBlank(first->rest))
        return Error("cloud: command content must be one JSON object");
    return std::move(first->value);
}

Result<std::vector<double>> ParseVATUpdateContent(std::string_view content) {
    constexpr std::string_view kRecord = "VATUpdateContent";
    JsonNode object = TRY(DecodeCommandObject(content, kRatesKey));
    // A repeated key replaces the list read before; null empties it.
    std::vector<std::string> rates;
    // The name needs no check, since DecodeCommandObject has let through nothing but the rates
    // key.
    for (const auto &[name, value] : object.members) {
        if (value.isNull()) {
            rates.clear();
            continue;
        }
        if (value.kind != JsonKind::Array)
            return invalidContent(typeError(value.kind, kRecord, kRatesKey, "[]string"));
        rates.clear();
        for (const auto &item : value.items) {
            if (item.isNull()) {
                // A null item keeps its place as an empty string, so later rates do not shift to
                // another group; it is then rejected as an invalid rate.
                rates.emplace_back();
            } else if (item.kind != JsonKind::String) {
                return invalidContent(typeError(item.kind, kRecord, kRatesKey, "string"));
            } else {
                rates.push_back(item.text);
            }
        }
    }
    // A missing key, a null list and an empty list end here with zero rates.
    if (rates.size() != kVatUpdateGroups)
        return Error("cloud: VAT content needs exactly 5 rates, for groups A-E");
    std::vector<double> out;
    for (size_t i = 0; i < rates.size(); ++i) {
        const std::string &rate = rates[i];
        if (rate == kDisabledRate) {
            out.push_back(kVatDisabled);
            continue;
        }
        double value = 0;
        // The shape is checked first because from_chars alone stops at the first character it
        // cannot use and would read "19abc" as 19. The shape also limits the value to 0 through
        // 99.
        if (!wholePercentage(rate) ||
            std::from_chars(rate.data(), rate.data() + rate.size(), value).ec != std::errc())
            return Error(std::string("cloud: invalid VAT rate for group ") +
                         static_cast<char>('A' + i));
        out.push_back(value);
    }
    return out;
}

VatGroup VatGroupFromValue(int64_t index, double rate) {
    VatGroup g;
    // The index counts from 1: 64 + 1 is the ASCII code of 'A', so 5 gives "E".
    g.group = std::string(1, static_cast<char>(64 + index));
    char buf[512];
    // Without a precision, to_chars writes the shortest digits that read back as the same number:
    // 19.0 becomes "19" and 5.5 stays "5.5".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rate, std::chars_format::fixed);
    g.value = ec == std::errc() ? std::string(buf, end) : std::string("0");
    // The marker rates are compared exactly. The value text keeps the marker's number, so a reader
    // has to go by the state to tell it from a percentage.
    if (rate == kVatExempt)
        g.state = "exempt";
    else if (rate == kVatNotTaxable)
        g.state = "non_taxable";
    else if (rate == kVatDisabled)
        g.state = "disabled";
    else
        g.state = "taxable";
    return g;
}

Json VatGroupToJson(const VatGroup &g) {
    return Json::object({{"group", g.group}, {"value", g.value}, {"state", g.state}});
}

std::vector<VatGroup> cloudVats(const std::vector<Vat> &vats) {
    std::vector<VatGroup> out;
    for (const auto &v : vats)
        out.push_back(VatGroupFromValue(v.Index, v.Value));
    return out;
}

} // namespace morvane::device
