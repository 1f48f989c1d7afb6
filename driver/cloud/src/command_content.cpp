// The checks of a claimed command: its type, content version and content, and the command-file
// text of a resident driver. Pure: no device, files or network.
#include <charconv>

#include "morvane/cloud/commands.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/text.h"
#include "morvane/device/vat_update_content.h"

namespace morvane::cloud {

namespace {

constexpr std::string_view kAllTypes[] = {
    kRaportX,
    kRaportZ,
    kBonFiscal,
    kDepunereNumerar,
    kRetragereNumerar,
    kCitireTva,
    kModificareTva,
    kDeviceStatus,
    kInformatiiRetea,
    kSincronizareData,
    kUltimaSincronizareAnaf,
    kDriverLogs,
};
constexpr std::string_view kJournaledTypes[] = {
    kRaportX,         kRaportZ,          kBonFiscal,       kModificareTva,
    kDepunereNumerar, kRetragereNumerar, kSincronizareData};
constexpr std::string_view kLocalHandlerTypes[] = {kCitireTva,        kDeviceStatus,
                                                   kModificareTva,    kInformatiiRetea,
                                                   kSincronizareData, kUltimaSincronizareAnaf};
// Also the largest value amountForm lets through: seven digits and two decimals.
constexpr double kMaxAmount = 9999999.99;

template <size_t N> bool among(const std::string_view (&list)[N], std::string_view type) {
    for (auto t : list)
        if (t == type)
            return true;
    return false;
}

// Strips just the four blanks that JSON allows around a value.
std::string_view trimJson(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// 1 to 7 digits, optionally a point and 1 or 2 digits.
bool amountForm(std::string_view text) {
    size_t whole = 0;
    while (whole < text.size() && digit(text[whole]))
        ++whole;
    // "12" and "12.5" pass. "-5" and ".5" have no leading digit, "12345678" has eight, and "12."
    // and "1.234" fail on the length of the rest.
    if (whole < 1 || whole > 7)
        return false;
    std::string_view rest = text.substr(whole);
    if (rest.empty())
        return true;
    if (rest[0] != '.' || rest.size() < 2 || rest.size() > 3)
        return false;
    for (char c : rest.substr(1))
        if (!digit(c))
            return false;
    return true;
}

// The decoded JSON string of the content; null reads as the empty text. Nothing when the
// content is not a JSON string.
std::optional<std::string> jsonString(std::string_view content) {
    auto node = ParseJson(content);
    if (!node.ok())
        return std::nullopt;
    if (node->isNull())
        return std::string();
    if (node->kind != JsonKind::String)
        return std::nullopt;
    return node->text;
}

bool blank(std::string_view text) { return trimSpace(text).empty(); }

// A JSON text that holds a valid JSON number.
bool numberLiteral(std::string_view text) {
    auto node = ParseJson(text);
    // The parser tolerates blanks around a value, so comparing with the trimmed text is what
    // refuses " 5".
    return node.ok() && node->kind == JsonKind::Number && trimJson(text) == text;
}

} // namespace

bool ChangesDevice(std::string_view type) { return among(kJournaledTypes, type); }

bool UsesLocalHandler(std::string_view type) { return among(kLocalHandlerTypes, type); }

// The one restriction by mode: kSincronizareData needs "resident"; the other types pass in either
// mode.
bool CommandSupportedInRunMode(std::string_view type, std::string_view runMode) {
    return !(type == kSincronizareData && runMode != "resident");
}

CommandResult FailedCommand(std::string text) {
    CommandResult r;
    r.error = std::move(text);
    return r;
}

// Nothing, null and {} all count as empty. [] or {"a":1} is refused, so stray content is reported
// instead of being silently ignored.
Status validateEmptyContent(std::string_view content) {
    std::string_view trimmed = trimJson(content);
    if (trimmed.empty() || trimmed == "null")
        return okStatus();
    auto node = ParseJson(trimmed);
    if (node.ok() && node->kind == JsonKind::Object && node->members.empty())
        return okStatus();
    return Error("cloud: command does not accept content");
}

Status validateEmbeddedReceiptContent(std::string_view content) {
    // Checked before parsing, so oversized content costs no parse.
    if (content.size() > kCommandReceiptLimit)
        return Error("cloud: invalid embedded receipt JSON");
    auto node = ParseJson(content);
    if (!node.ok())
        return Error("cloud: invalid embedded receipt JSON");
    if (node->kind != JsonKind::Object || node->members.empty())
        return Error("cloud: embedded receipt must be a non-empty JSON object");
    return okStatus();
}

// A receipt has two forms: a JSON string with the text of a resident command file, or a JSON
// object for the embedded handler. The size limit applies to the decoded text of the first and to
// the raw JSON of the second. A null content decodes to empty text and is refused as blank.
Status validateFiscalReceiptContent(std::string_view content) {
    auto text = jsonString(content);
    if (!text)
        return validateEmbeddedReceiptContent(content);
    if (text->size() > kCommandReceiptLimit || blank(*text))
        return Error("cloud: invalid resident receipt");
    return okStatus();
}

// Returns the amount as the text the content gave, not as a reformatted number, so "12.50" keeps
// its last zero on the way to the device.
Result<std::string> cashAmount(std::string_view content) {
    JsonNode object = TRY(device::DecodeCommandObject(content, "value"));
    std::string amount;
    // A later member replaces what an earlier one set, and null clears it. An amount left empty
    // then fails amountForm.
    for (const auto &[key, value] : object.members) {
        if (value.isNull()) {
            amount.clear();
        } else if (value.kind == JsonKind::Number ||
                   (value.kind == JsonKind::String && numberLiteral(value.text))) {
            // A number in quotes reads as the number.
            amount = value.text;
        } else if (value.kind == JsonKind::String) {
            return Error("cloud: invalid command content: json: invalid number literal, trying "
                         "to unmarshal " +
                         quote("\"" + value.text + "\"") + " into Number");
        } else {
            return Error("cloud: invalid command content: json: cannot unmarshal " +
                         std::string(JsonKindName(value.kind)) +
                         " into Go struct field .value of type json.Number");
        }
    }
    // JSON numbers are wider than the accepted form: 1e2 and -5 are valid JSON but stop here.
    if (!amountForm(amount))
        return Error("cloud: amount must be a positive decimal with at most two decimal places");
    // The double serves the range check alone. "0.00" has the right form and is refused by it.
    double value = 0;
    std::from_chars(amount.data(), amount.data() + amount.size(), value);
    if (!(value > 0) || value > kMaxAmount)
        return Error("cloud: amount is outside the supported range");
    return amount;
}

// Validates the content for its type and returns the amount for the two cash types; other
// supported types give an empty string. ValidateCommand uses it as a check, and the resident and
// embedded paths run it again before they act.
Result<std::string> commandAmount(std::string_view type, std::string_view content) {
    if (type == kDepunereNumerar || type == kRetragereNumerar)
        return cashAmount(content);
    if (type == kBonFiscal) {
        TRY(validateFiscalReceiptContent(content));
        return std::string();
    }
    if (type == kModificareTva) {
        TRY(device::ParseVATUpdateContent(content));
        return std::string();
    }
    // Receipts, cash and VAT changes were handled above, so the types that reach this point take
    // no content.
    if (among(kAllTypes, type)) {
        TRY(validateEmptyContent(content));
        return std::string();
    }
    return Error("cloud: unsupported command type");
}

Status ValidateCommand(const Command &command) {
    // PollCommands sends this text back to the server as the error of the refused command.
    if (!among(kAllTypes, command.command_type) || command.contentVersion != kCommandContentVersion)
        return Error("unsupported_command");
    // The amount is discarded here; only the validation matters.
    TRY(commandAmount(command.command_type, command.command_content));
    return okStatus();
}

// Builds the text of the command file. Cash, for example: a deposit of 25.50 with logical number 3
// gives "I,3,______,_,__;0;25.50;;;;" and a line end; a withdrawal has 1 in place of the 0.
Result<std::string> ResidentCommandContent(std::string_view type, std::string_view content,
                                           int64_t logicalNumber) {
    std::string amount = TRY(commandAmount(type, content));
    // Applies to receipts as well, though their text is returned without the number.
    if (logicalNumber < 1 || logicalNumber > 999)
        return Error("cloud: logical number is outside the resident command range");
    const std::string n = std::to_string(logicalNumber);
    if (type == kRaportX)
        return "X," + n + ",______,_,__;;;;;;;\r\n";
    if (type == kRaportZ)
        return "Z," + n + ",______,_,__;;;;;;;\r\n";
    if (type == kDepunereNumerar)
        return "I," + n + ",______,_,__;0;" + amount + ";;;;\r\n";
    if (type == kRetragereNumerar)
        return "I," + n + ",______,_,__;1;" + amount + ";;;;\r\n";
    if (type == kBonFiscal) {
        // commandAmount also accepts a receipt as a JSON object, but a command file needs the text
        // form.
        auto text = jsonString(content);
        if (!text)
            return Error("cloud: resident receipt must be a JSON string");
        if (blank(*text))
            return Error("cloud: resident receipt is empty");
        return *text;
    }
    // Types such as kCitireTva pass validation but have no command-file form.
    return Error("cloud: status uses the embedded handler");
}

} // namespace morvane::cloud
