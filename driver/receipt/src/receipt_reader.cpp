// Cutting a receipt file into kept lines, the letter dispatch, the response line and the
// marking of invalid lines.
#include "grammars.h"
#include "line_fields.h"
#include "morvane/core/text.h"
#include "morvane/device/error_tables.h"
#include "morvane/receipt/receipt_file.h"

namespace morvane::receipt {

namespace {

constexpr std::string_view kSyntaxError = "-1000";
constexpr std::string_view kLogicalNumberError = "-1001";
constexpr std::string_view kUnknownLetter = "-1013";
constexpr std::string_view kDiscountWithoutLine = "-1031";

constexpr std::string_view kStatusOk = "Ok";
constexpr std::string_view kStatusError = "Er";
constexpr std::string_view kIgnored = "COMANDA_IGNORATA";

// The line letter: the first byte upper-cased; a byte outside ASCII is no letter at all.
char lineLetter(std::string_view line) {
    // The zero letter matches no case in validareSintaxaComandaFisier, so such a line ends as an
    // unknown command.
    if (line.empty())
        return '\0';
    char c = line[0];
    if (static_cast<unsigned char>(c) >= 0x80)
        return '\0';
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Changes one occurrence at most, which lets replaceDeviceInfoInReceipt fill its placeholders one
// after another.
void replaceFirst(std::string &text, std::string_view pattern, std::string_view with) {
    auto at = text.find(pattern);
    if (at != std::string::npos)
        text.replace(at, pattern.size(), with);
}

} // namespace

Receipt::Receipt(device::ReadWriteCloserConn &client, device::DeviceInformation &device,
                 const Config &config, Logger log)
    : client_(client), device_(device), config_(config), log_(std::move(log)) {}

// Cuts the text at line feeds and keeps the lines that matter. Blank lines and comments are
// dropped before numbering, so a comment, a blank line, an S line and a T line give S number 1 and
// T number 2.
Receipt NewReceipt(device::ReadWriteCloserConn &client, device::DeviceInformation &device,
                   const Config &config, std::string_view text, Logger log) {
    Receipt receipt(client, device, config, std::move(log));
    size_t pos = 0;
    while (pos < text.size()) {
        auto feed = text.find('\n', pos);
        std::string_view raw;
        bool tooLong = false;
        if (feed == std::string_view::npos) {
            raw = text.substr(pos);
            // Both branches allow at most kReceiptLineBuffer - 1 bytes: here the size itself is
            // compared, below the line feed is counted in. A carriage return counts too, as it is
            // removed later.
            tooLong = raw.size() >= kReceiptLineBuffer;
            pos = text.size();
        } else {
            raw = text.substr(pos, feed - pos);
            tooLong = raw.size() + 1 > kReceiptLineBuffer;
            pos = feed + 1;
        }
        if (!raw.empty() && raw.back() == '\r')
            raw.remove_suffix(1);
        std::string_view line = trimSpace(raw);
        // A line the buffer cannot hold is kept, whatever it holds, so that it refuses the file.
        if (!tooLong && (line.empty() || line[0] == ';' || line[0] == '#'))
            continue;
        receipt.comenziFisier_.emplace_back(line);
        // Grows in step with comenziFisier_, because validareComandaDinBon reads both at the same
        // index.
        receipt.overlong_.push_back(tooLong);
    }
    return receipt;
}

std::string Receipt::replaceDeviceInfoInReceipt(const std::string &line, int lineNumber,
                                                std::string_view status,
                                                const std::vector<std::string> &extra) const {
    std::string out = line;
    replaceFirst(out, "______", device_.SerialNumber);
    replaceFirst(out, "__", status);
    replaceFirst(out, "_", std::to_string(lineNumber));
    out += joinText(extra, ",");
    return out;
}

// Builds the answer from the original line, so marking a record again, or after it was accepted,
// replaces the earlier answer. With the setting on, code -1001 gives the status "Er-1001",
// otherwise plain "Er"; the error text is appended in both cases.
ComandaFisier &Receipt::markClientCommandAsInvalid(ComandaFisier &record, int lineNumber,
                                                   std::string_view code) const {
    std::string status(kStatusError);
    if (config_.General && config_.SeRaspundeCuNrEroareInFisierRaspuns())
        status += code;
    record.esteComandaValida = false;
    record.comandaRaspuns = replaceDeviceInfoInReceipt(
        record.comandaInitiala, lineNumber, status, {std::string(device::DeviceErrorText(code))});
    return record;
}

bool Receipt::validateLogicNumberReceived(std::string_view text) const {
    auto n = detail::parseWholeNumber(trimSpace(text));
    return n && *n == device_.LogicalNumber;
}

// True for each line that is not a C line, so it can be asked of any of them. A C line must
// directly follow S or L among the kept lines: S, C passes, while in S, C, C the second C fails
// because a C stands before it.
bool Receipt::pozitieValidaPentruDiscount(size_t index) const {
    if (index >= comenziFisier_.size() || lineLetter(comenziFisier_[index]) != 'C')
        return true;
    if (index == 0)
        return false;
    char before = lineLetter(comenziFisier_[index - 1]);
    return before == 'S' || before == 'L';
}

ComandaFisier Receipt::newRecord(const std::string &line, char letter) const {
    ComandaFisier record;
    record.comandaInitiala = line;
    // A first byte that is no letter stays as it came.
    record.tipComanda = letter != '\0' ? std::string(1, letter) : line.substr(0, 1);
    return record;
}

// When this returns nullopt the record is already marked invalid with its code, so the caller can
// hand it back as it stands. Syntax is checked before the logical number, which is read from the
// matched groups.
std::optional<std::vector<std::string>>
Receipt::lineFields(detail::Grammar grammar, ComandaFisier &record, int lineNumber) const {
    // This step just logs; whether the line is accepted depends on the match below.
    if (!detail::grammarCompiles(grammar))
        log_.error().msg("regex invalid");
    auto groups = detail::matchLine(grammar, record.comandaInitiala);
    if (!groups) {
        markClientCommandAsInvalid(record, lineNumber, kSyntaxError);
        return std::nullopt;
    }
    if (!validateLogicNumberReceived((*groups)[detail::kGroupLogicalNumber])) {
        markClientCommandAsInvalid(record, lineNumber, kLogicalNumberError);
        return std::nullopt;
    }
    return groups;
}

ComandaFisier &Receipt::accept(ComandaFisier &record, int lineNumber) const {
    record.esteComandaValida = true;
    record.comandaRaspuns =
        replaceDeviceInfoInReceipt(record.comandaInitiala, lineNumber, kStatusOk, {std::string()});
    return record;
}

// The line answers Ok but carries no command, and the flag makes jobKind and sendLines pass over
// it.
ComandaFisier &Receipt::acceptIgnored(ComandaFisier &record, int lineNumber) const {
    record.trebuieIgnorata = true;
    return accept(record, lineNumber);
}

// The command is built during validation but sent later by sendLines, once the whole file has been
// accepted.
ComandaFisier &Receipt::acceptWithCommand(ComandaFisier &record, int lineNumber,
                                          device::CommandRequest request) const {
    record.comandaGenerata = client_.NewCommand(request);
    return accept(record, lineNumber);
}

// Unlike acceptIgnored, this tells the client in the response that the line was passed over.
ComandaFisier Receipt::processIgnoredCommand(char letter, const std::string &line, int lineNumber) {
    auto record = newRecord(line, letter);
    record.esteComandaValida = true;
    record.trebuieIgnorata = true;
    record.comandaRaspuns =
        replaceDeviceInfoInReceipt(line, lineNumber, kStatusOk, {std::string(kIgnored)});
    return record;
}

ComandaFisier Receipt::processUnknownCommand(char letter, const std::string &line, int lineNumber) {
    auto record = newRecord(line, letter);
    record.trebuieIgnorata = true;
    return markClientCommandAsInvalid(record, lineNumber, kUnknownLetter);
}

// The line is refused without being parsed, whatever its letter.
ComandaFisier Receipt::processOverlongLine(const std::string &line, int lineNumber) {
    auto record = newRecord(line, lineLetter(line));
    return markClientCommandAsInvalid(record, lineNumber, kSyntaxError);
}

LineValidation Receipt::validareSintaxaComandaFisier(const std::string &line, int lineNumber) {
    // The letter alone picks the handler. S, L and T lines hand back facts for the totals check
    // with their record; the other cases return an empty list and so do not affect the totals.
    char letter = lineLetter(line);
    switch (letter) {
    case 'S':
        return processSaleRequestCommand(letter, line, lineNumber);
    // Validated on its own, a discount line's amount fact is dropped: the line before carries it.
    case 'C':
        return {processDiscountRequestCommand(letter, line, lineNumber).first, {}};
    case 'L':
        return processSubtotalRequestCommand(letter, line, lineNumber);
    case 'T':
        return processTotalRequestCommand(letter, line, lineNumber);
    case 'X':
    case 'Z':
        return {processReportXZRequestCommand(letter, line, lineNumber), {}};
    case 'R':
        return {processReportsRequestCommand(letter, line, lineNumber), {}};
    case 'I':
        return {processCashInAndOutRequestCommand(letter, line, lineNumber), {}};
    case 'P':
        return {processFreeTextRequestCommand(letter, line, lineNumber), {}};
    case 'W':
        return {processFreeTextWithStyleRequestCommand(letter, line, lineNumber), {}};
    case 'K':
        return {processFiscalCIFRequestCommand(letter, line, lineNumber), {}};
    case 'V':
        return {processCustomerDisplayRequestCommand(letter, line, lineNumber), {}};
    case 'Q':
        // On a family that prints no barcodes the line is answered as ignored, so it does not
        // refuse the file.
        if (!family().printsBarcodes())
            return {processIgnoredCommand(letter, line, lineNumber), {}};
        return {processBarcodeRequestCommand(letter, line, lineNumber), {}};
    case 'D':
    case 'F':
    case 'H':
        return {processIgnoredCommand(letter, line, lineNumber), {}};
    default:
        return {processUnknownCommand(letter, line, lineNumber), {}};
    }
}

// index must be below the number of kept lines; at() throws std::out_of_range otherwise.
LineValidation Receipt::validareComandaDinBon(size_t index) {
    const std::string &line = comenziFisier_.at(index);
    int lineNumber = static_cast<int>(index) + 1;
    LineValidation result = overlong_[index]
                                ? LineValidation{processOverlongLine(line, lineNumber), {}}
                                : validareSintaxaComandaFisier(line, lineNumber);
    // Position is tested only on a line that passed its own checks, so a malformed discount line
    // keeps its syntax or logical number error.
    if (result.first.esteComandaValida && !pozitieValidaPentruDiscount(index))
        markClientCommandAsInvalid(result.first, lineNumber, kDiscountWithoutLine);
    return result;
}

} // namespace morvane::receipt
