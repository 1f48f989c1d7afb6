// The other letters of a receipt file: reports (X, Z, R), cash in and out (I), free text (P, W),
// the customer fiscal code (K), the customer display (V) and barcodes (Q).
#include <fmt/format.h>

#include "grammars.h"
#include "line_fields.h"
#include "morvane/core/text.h"
#include "morvane/receipt/code128.h"
#include "morvane/receipt/receipt_file.h"
#include "morvane/util/dates.h"
#include "morvane/util/receipt_checks.h"

namespace morvane::receipt {

using detail::Grammar;
using detail::kGroupFirstField;
using device::CommandId;
using device::CommandRequest;
using device::Report;

namespace {

// Codes for lines that fit their grammar but hold a field the checks below refuse.
constexpr std::string_view kLineSyntaxError = "-1000";
constexpr std::string_view kBarcodeLengthError = "-1002";
constexpr std::string_view kBarcodeError = "-1003";
constexpr std::string_view kBarcodeTypeError = "-1004";
constexpr std::string_view kEndDateError = "-1008";
constexpr std::string_view kEndZError = "-1009";
constexpr std::string_view kReportKindError = "-1010";
constexpr std::string_view kAmountError = "-1011";
constexpr std::string_view kUnsupportedReport = "-1027";

// These are byte counts, which equal characters in a one-byte code page such as CP1250. A text,
// fiscal code or display line over its limit is cut; a barcode outside its limits is refused.
constexpr size_t kTextBytes = 42;
constexpr size_t kFiscalCodeBytes = 18;
constexpr size_t kDisplayBytes = 20;
constexpr double kMaxCashAmount = 9999999.99;
constexpr int kMaxCode128Symbols = 14;
constexpr size_t kMinBarcodeBytes = 3;
constexpr size_t kMaxQrBytes = 279;

bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

bool digitsOfLength(std::string_view text, size_t n) {
    if (text.size() != n)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// A Z number of an R line: the trimmed field read as a whole number, else 0.
int64_t zNumberField(const std::string &field) {
    // The grammar admits digits and dashes in any mix and also an empty field, so "" and "1-2"
    // both become 0 here.
    return detail::parseWholeNumber(trimSpace(field)).value_or(0);
}

// A date of an R line: the field when it is a valid DD-MM-YY date, else empty.
std::string dateField(const std::string &field) {
    std::string_view trimmed = trimSpace(field);
    if (trimmed.empty() || !DateIsValid(trimmed))
        return "";
    return std::string(trimmed);
}

// The customer code written in a free text after the configured marker ("CUI: RO 123" gives
// "RO123"), or empty.
std::string customerCodeInText(const std::string &text, const std::string &marker) {
    // An empty marker would match at every position in the loop below without moving it forward,
    // so the loop would not end.
    if (marker.empty())
        return "";
    std::string lower = toLowerAscii(text);
    std::string lowerMarker = toLowerAscii(marker);
    // Without the marker the text is ordinary print, even if it contains digits that would pass
    // for a code.
    if (lower.find(lowerMarker) == std::string::npos)
        return "";
    std::string rest;
    // Copies the text without any occurrence of the marker, comparing in lower case so that "cui:"
    // and "CUI:" are the same. With the marker "CUI:", the text "CUI: RO 123" leaves " ro 123".
    for (size_t at = 0; at < lower.size();) {
        if (lower.compare(at, lowerMarker.size(), lowerMarker) == 0) {
            at += lowerMarker.size();
        } else {
            rest.push_back(lower[at++]);
        }
    }
    // The code grammar accepts only capital letters as the prefix, so the lowered text goes back
    // to capitals before the search.
    rest = toUpperAscii(trimSpace(rest));
    if (rest.empty())
        return "";
    auto groups = detail::findIn(Grammar::CustomerCodeInText, rest);
    if (!groups)
        return "";
    // The blanks between prefix and digits lie outside both groups and drop out: "RO 123" becomes
    // "RO123". Group 1 is empty when there is no prefix, which leaves the digits alone.
    return toUpperAscii((*groups)[1] + (*groups)[2]);
}

} // namespace

ComandaFisier Receipt::processReportXZRequestCommand(char letter, const std::string &line,
                                                     int lineNumber) {
    auto record = newRecord(line, letter);
    if (!lineFields(Grammar::ReportXZ, record, lineNumber))
        return record;
    // Only a capital 'Z' selects the Z report; any other letter gives the X report. The result is
    // unwrapped without a check, so a device family has to provide both.
    auto report = family().report(letter == 'Z' ? Report::ReceiptFileZ : Report::X);
    return acceptWithCommand(record, lineNumber, report.value());
}

ComandaFisier Receipt::processReportsRequestCommand(char letter, const std::string &line,
                                                    int lineNumber) {
    auto record = newRecord(line, letter);
    auto fields = lineFields(Grammar::Reports, record, lineNumber);
    if (!fields)
        return record;
    auto kind = detail::parseWholeNumber((*fields)[kGroupFirstField]);
    if (!kind)
        return markClientCommandAsInvalid(record, lineNumber, kReportKindError);
    // The field between the kind and the start, a digit 0 or 1, is matched by the grammar but not
    // used, hence the step of two.
    const std::string &startField = (*fields)[kGroupFirstField + 2];
    const std::string &endField = (*fields)[kGroupFirstField + 3];
    // The grammar limits the kind to 0 to 6: 0 and 1 are Z number ranges, 2, 3 and 4 take no
    // range, and the default branch serves 5 and 6.
    switch (*kind) {
    case 0:
    case 1: {
        int64_t start = zNumberField(startField), end = zNumberField(endField);
        // Equal numbers pass, so 5 to 5 asks for a single Z report. A start of 5 with an empty end
        // is refused, because the empty end reads as 0.
        if (end < start)
            return markClientCommandAsInvalid(record, lineNumber, kEndZError);
        return acceptWithCommand(record, lineNumber, family().zRangeReport(*kind == 1, start, end));
    }
    case 2:
    case 4: {
        // A family may lack either of these two reports; the line is then refused instead of being
        // sent.
        auto report = family().report(*kind == 2 ? Report::Ecr : Report::ItemGroups);
        if (!report)
            return markClientCommandAsInvalid(record, lineNumber, kUnsupportedReport);
        return acceptWithCommand(record, lineNumber, std::move(*report));
    }
    case 3:
        return acceptWithCommand(record, lineNumber, family().report(Report::Department).value());
    default: {
        std::string start = dateField(startField), end = dateField(endField);
        // Two valid dates must be in strictly rising order, so the same day given twice is
        // refused. If either date is missing or invalid the line is still accepted, but both are
        // blanked, so that dateRangeReport never receives half a range.
        if (!start.empty() && !end.empty()) {
            auto from = GetDateFromString(start), to = GetDateFromString(end);
            if (!from.ok() || !to.ok() || !(from->time < to->time))
                return markClientCommandAsInvalid(record, lineNumber, kEndDateError);
        } else {
            start.clear();
            end.clear();
        }
        return acceptWithCommand(
            record, lineNumber,
            family().dateRangeReport(*kind != 5, start, end, *client_.environment().clock));
    }
    }
}

ComandaFisier Receipt::processCashInAndOutRequestCommand(char letter, const std::string &line,
                                                         int lineNumber) {
    auto record = newRecord(line, letter);
    auto fields = lineFields(Grammar::Cash, record, lineNumber);
    if (!fields)
        return record;
    const std::string &type = (*fields)[kGroupFirstField];
    // The grammar's set "[0|1]" also admits "|", which is no cash operation.
    if (type == "|")
        return markClientCommandAsInvalid(record, lineNumber, kLineSyntaxError);
    const std::string &amountField = (*fields)[kGroupFirstField + 1];
    auto amount = detail::parseNumber(amountField);
    // Zero and the maximum itself are accepted. The parsed double serves only this check; the
    // amount sent is made from the field's own text.
    if (!amount || *amount < 0 || *amount > kMaxCashAmount)
        return markClientCommandAsInvalid(record, lineNumber, kAmountError);
    std::string amountText = TruncateString(amountField, 2);
    // With "|" already refused, any type other than "0" is "1", which is cash out.
    auto direction = type == "0" ? device::CashDirection::In : device::CashDirection::Out;
    return acceptWithCommand(
        record, lineNumber,
        family().cashMove(direction, amountText, device::DepositSign::Explicit));
}

ComandaFisier Receipt::processFreeTextRequestCommand(char letter, const std::string &line,
                                                     int lineNumber) {
    auto record = newRecord(line, letter);
    auto fields = lineFields(Grammar::FreeText, record, lineNumber);
    if (!fields)
        return record;
    // The cut comes before the search for a customer code, so a code beyond the first 42 bytes is
    // not seen.
    std::string text = detail::cutWhenLonger((*fields)[kGroupFirstField], kTextBytes);
    // Without a General section the marker is empty, customerCodeInText finds nothing and the text
    // is handled as a plain printed line.
    std::string code =
        customerCodeInText(text, config_.General ? config_.GetCifFromComments() : "");
    // A text that carries a code is not printed. The code is kept in the record, and a command is
    // attached only for families whose open command does not take it; for the others the line is
    // accepted as ignored.
    if (!code.empty()) {
        record.cifClient = code;
        if (family().takesCustomerCodeInOpen())
            return acceptIgnored(record, lineNumber);
        return acceptWithCommand(record, lineNumber, {CommandId::DaisyReceiptCustomerCode, code});
    }
    if (family().textBreaksFields(text))
        return markClientCommandAsInvalid(record, lineNumber, kLineSyntaxError);
    return acceptWithCommand(record, lineNumber,
                             family().textLine(CommandId::PrintFiscalText, text, {}));
}

ComandaFisier Receipt::processFreeTextWithStyleRequestCommand(char letter, const std::string &line,
                                                              int lineNumber) {
    auto record = newRecord(line, letter);
    auto fields = lineFields(Grammar::StyledText, record, lineNumber);
    if (!fields)
        return record;
    std::string styles = toLowerAscii(trimSpace((*fields)[kGroupFirstField]));
    std::string text = detail::cutWhenLonger((*fields)[kGroupFirstField + 1], kTextBytes);
    if (family().textBreaksFields(text))
        return markClientCommandAsInvalid(record, lineNumber, kLineSyntaxError);
    auto flag = [&](char c) { return std::string(contains(styles, c) ? "1" : ""); };
    // Right wins over centre when both letters are given; left, or no alignment letter, leaves the
    // field empty. For example, "Bc" gives "1" for b, nothing for i, d and u, and "1" for the
    // alignment.
    const char *alignment = contains(styles, 'r') ? "2" : contains(styles, 'c') ? "1" : "";
    device::TextStyle style{{flag('b'), flag('i'), flag('d'), flag('u'), alignment, ""}};
    return acceptWithCommand(record, lineNumber,
                             family().textLine(CommandId::PrintFiscalText, text, style));
}

ComandaFisier Receipt::processFiscalCIFRequestCommand(char letter, const std::string &line,
                                                      int lineNumber) {
    auto record = newRecord(line, letter);
    auto fields = lineFields(Grammar::FiscalCode, record, lineNumber);
    if (!fields)
        return record;
    // A code longer than 18 bytes is shortened, not refused, and the check for breaking characters
    // sees only the part that is kept.
    std::string code = detail::cutWhenLonger((*fields)[kGroupFirstField], kFiscalCodeBytes);
    // The code becomes a field of the open command or of the customer-code commands.
    if (family().codeBreaksFields(code))
        return markClientCommandAsInvalid(record, lineNumber, kLineSyntaxError);
    record.cifClient = code;
    if (family().takesCustomerCodeInOpen())
        return acceptIgnored(record, lineNumber);
    return acceptWithCommand(record, lineNumber, {CommandId::DaisyReceiptCustomerCode, code});
}

ComandaFisier Receipt::processCustomerDisplayRequestCommand(char letter, const std::string &line,
                                                            int lineNumber) {
    auto record = newRecord(line, letter);
    auto fields = lineFields(Grammar::Display, record, lineNumber);
    if (!fields)
        return record;
    // Reading the first character needs no length check, because a matching line has exactly one
    // of 0, 1 or 2 in this group.
    char kind = (*fields)[kGroupFirstField][0];
    // The grammar demands a text even for kind 0, but clearing ignores it, so this return comes
    // before the text checks.
    if (kind == '0')
        return acceptWithCommand(record, lineNumber, {CommandId::ClearDisplay, ""});
    std::string text = detail::cutWhenLonger((*fields)[kGroupFirstField + 1], kDisplayBytes);
    // The grammar asks for at least one character other than ";", which blanks alone satisfy, so a
    // blank text has to be caught here.
    if (detail::isBlank(text) || family().textBreaksFields(text))
        return markClientCommandAsInvalid(record, lineNumber, kLineSyntaxError);
    auto which = kind == '1' ? CommandId::DisplayUpperLine : CommandId::DisplayLowerLine;
    return acceptWithCommand(record, lineNumber, family().displayLine(which, text));
}

ComandaFisier Receipt::processBarcodeRequestCommand(char letter, const std::string &line,
                                                    int lineNumber) {
    auto record = newRecord(line, letter);
    auto fields = lineFields(Grammar::Barcode, record, lineNumber);
    if (!fields)
        return record;
    const std::string &data = (*fields)[kGroupFirstField + 1];
    std::string_view trimmed = trimSpace(data);
    // The grammar counts a blank as a data character, so data made only of blanks reaches this
    // point.
    if (trimmed.empty())
        return markClientCommandAsInvalid(record, lineNumber, kBarcodeError);
    auto type = detail::parseWholeNumber((*fields)[kGroupFirstField]);
    if (!type)
        return markClientCommandAsInvalid(record, lineNumber, kBarcodeTypeError);
    // The data goes into the command untrimmed, although some of the length checks below measure
    // the trimmed text.
    std::string command = fmt::format("{}\t{}\t", *type, data);
    switch (*type) {
    case 1:
    case 2:
        // Type 1 needs exactly 8 digits and type 2 exactly 13. The untrimmed data is tested, so a
        // blank before or after the digits is refused.
        if (!digitsOfLength(data, *type == 1 ? 8 : 13))
            return markClientCommandAsInvalid(record, lineNumber, kBarcodeError);
        break;
    case 3:
        // The upper limit counts symbols, not bytes, because Code 128 can pack two digits into one
        // symbol. It is measured on the data as sent, blanks included.
        if (trimmed.size() < kMinBarcodeBytes || code128Symbols(data) > kMaxCode128Symbols)
            return markClientCommandAsInvalid(record, lineNumber, kBarcodeLengthError);
        break;
    // Only type 4, the QR code, is left here, and it alone uses the size field.
    default: {
        if (trimmed.size() < kMinBarcodeBytes || trimmed.size() > kMaxQrBytes)
            return markClientCommandAsInvalid(record, lineNumber, kBarcodeLengthError);
        std::string size = (*fields)[kGroupFirstField + 2];
        // The captured size includes its separator, so "5;" becomes "5" and a lone ";" becomes
        // empty.
        if (!size.empty() && size.back() == ';')
            size.pop_back();
        // A size of 1 to 8 is sent as 3 to 10, so "5" becomes "7". Without a size the field stays
        // empty but its tab is still written, which keeps the field count fixed.
        command += (size.empty() ? std::string() : std::to_string(size[0] - '0' + 2)) + "\t";
    }
    }
    return acceptWithCommand(record, lineNumber, {CommandId::DatecsBarcode, std::move(command)});
}

} // namespace morvane::receipt
