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

namespace {

constexpr std::string_view kSyntaxError = "-1000";
constexpr std::string_view kBarcodeLengthError = "-1002";
constexpr std::string_view kBarcodeError = "-1003";
constexpr std::string_view kBarcodeTypeError = "-1004";
constexpr std::string_view kEndDateError = "-1008";
constexpr std::string_view kEndZError = "-1009";
constexpr std::string_view kReportKindError = "-1010";
constexpr std::string_view kAmountError = "-1011";
constexpr std::string_view kUnsupportedReport = "-1027";

constexpr size_t kTextBytes = 42;
constexpr size_t kFiscalCodeBytes = 18;
constexpr size_t kDisplayBytes = 20;
constexpr double kMaxCashAmount = 9999999.99;
constexpr int kMaxCode128Symbols = 14;
constexpr size_t kMinBarcodeBytes = 3;
constexpr size_t kMaxQrBytes = 279;

bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

bool digitsOfLength(std::string_view text, size_t n) {
    if (text.size() != n) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A Z number of an R line: the trimmed field read as a whole number, else 0.
int64_t zNumberField(const std::string& field) {
    return detail::parseWholeNumber(trimSpace(field)).value_or(0);
}

// A date of an R line: the field when it is a valid DD-MM-YY date, else empty.
std::string dateField(const std::string& field) {
    std::string_view trimmed = trimSpace(field);
    if (trimmed.empty() || !DateIsValid(trimmed)) return "";
    return std::string(trimmed);
}

std::string positiveOr(int64_t n, std::string_view fallback) {
    return n > 0 ? std::to_string(n) : std::string(fallback);
}

// The customer code written in a free text after the configured marker ("CUI: RO 123" gives
// "RO123"), or empty.
std::string customerCodeInText(const std::string& text, const std::string& marker) {
    if (marker.empty()) return "";
    std::string lower = toLowerAscii(text);
    std::string lowerMarker = toLowerAscii(marker);
    if (lower.find(lowerMarker) == std::string::npos) return "";
    std::string rest;
    for (size_t at = 0; at < lower.size();) {
        if (lower.compare(at, lowerMarker.size(), lowerMarker) == 0) {
            at += lowerMarker.size();
        } else {
            rest.push_back(lower[at++]);
        }
    }
    rest = toUpperAscii(trimSpace(rest));
    if (rest.empty()) return "";
    auto groups = detail::findIn(Grammar::CustomerCodeInText, rest);
    if (!groups) return "";
    return toUpperAscii((*groups)[1] + (*groups)[2]);
}

} // namespace

std::string Receipt::reportDate(const std::string& date) const {
    CivilTime c;
    if (auto parsed = GetDateFromString(date); !date.empty() && parsed.ok())
        c = ToCivil(*parsed);
    else
        c = ToCivil(ZonedTime{client_.environment().clock->systemNow(), Zone::Local});
    return fmt::format("{:02}{:02}{:02}", c.day, c.month, c.year % 100);
}

ComandaFisier Receipt::processReportXZRequestCommand(char letter, const std::string& line,
                                                     int lineNumber) {
    auto record = newRecord(line, letter);
    if (!lineFields(Grammar::ReportXZ, record, lineNumber)) return record;
    if (isDatecs()) return acceptWithCommand(record, lineNumber, 69, std::string(1, letter) + "\t");
    return acceptWithCommand(record, lineNumber, 69, letter == 'Z' ? "0" : "2");
}

ComandaFisier Receipt::processReportsRequestCommand(char letter, const std::string& line,
                                                    int lineNumber) {
    auto record = newRecord(line, letter);
    auto fields = lineFields(Grammar::Reports, record, lineNumber);
    if (!fields) return record;
    auto kind = detail::parseWholeNumber((*fields)[kGroupFirstField]);
    if (!kind) return markClientCommandAsInvalid(record, lineNumber, kReportKindError);
    const std::string& startField = (*fields)[kGroupFirstField + 2];
    const std::string& endField = (*fields)[kGroupFirstField + 3];
    bool datecs = isDatecs();
    switch (*kind) {
    case 0:
    case 1: {
        int64_t start = zNumberField(startField), end = zNumberField(endField);
        if (end < start) return markClientCommandAsInvalid(record, lineNumber, kEndZError);
        if (datecs)
            return acceptWithCommand(record, lineNumber, 95,
                                     fmt::format("{}\t{}\t{}\t", *kind, positiveOr(start, ""),
                                                 positiveOr(end, "")));
        return acceptWithCommand(record, lineNumber, *kind == 0 ? 95 : 73,
                                 positiveOr(start, "0") + "," + positiveOr(end, "0"));
    }
    case 2:
    case 4:
        if (!datecs) return markClientCommandAsInvalid(record, lineNumber, kUnsupportedReport);
        return acceptWithCommand(record, lineNumber, 69, *kind == 2 ? "E\t" : "G\t");
    case 3:
        if (datecs) return acceptWithCommand(record, lineNumber, 69, "D\t");
        return acceptWithCommand(record, lineNumber, 165, "0");
    default: {
        std::string start = dateField(startField), end = dateField(endField);
        if (!start.empty() && !end.empty()) {
            auto from = GetDateFromString(start), to = GetDateFromString(end);
            if (!from.ok() || !to.ok() || !(from->time < to->time))
                return markClientCommandAsInvalid(record, lineNumber, kEndDateError);
        } else {
            start.clear();
            end.clear();
        }
        if (datecs)
            return acceptWithCommand(record, lineNumber, 94,
                                     fmt::format("{}\t{}\t{}\t", *kind == 5 ? 0 : 1, start, end));
        return acceptWithCommand(record, lineNumber, *kind == 5 ? 79 : 94,
                                 reportDate(start) + "," + reportDate(end));
    }
    }
}

ComandaFisier Receipt::processCashInAndOutRequestCommand(char letter, const std::string& line,
                                                         int lineNumber) {
    auto record = newRecord(line, letter);
    auto fields = lineFields(Grammar::Cash, record, lineNumber);
    if (!fields) return record;
    const std::string& type = (*fields)[kGroupFirstField];
    // The grammar's set "[0|1]" also admits "|", which is no cash operation.
    if (type == "|") return markClientCommandAsInvalid(record, lineNumber, kSyntaxError);
    const std::string& amountField = (*fields)[kGroupFirstField + 1];
    auto amount = detail::parseNumber(amountField);
    if (!amount || *amount < 0 || *amount > kMaxCashAmount)
        return markClientCommandAsInvalid(record, lineNumber, kAmountError);
    std::string amountText = TruncateString(amountField, 2);
    if (isDatecs())
        return acceptWithCommand(record, lineNumber, 70, type + "\t" + amountText + "\t");
    return acceptWithCommand(record, lineNumber, 70, (type == "0" ? "+" : "-") + amountText);
}

ComandaFisier Receipt::processFreeTextRequestCommand(char letter, const std::string& line,
                                                     int lineNumber) {
    auto record = newRecord(line, letter);
    auto fields = lineFields(Grammar::FreeText, record, lineNumber);
    if (!fields) return record;
    std::string text = detail::cutWhenLonger((*fields)[kGroupFirstField], kTextBytes);
    std::string code =
        customerCodeInText(text, config_.General ? config_.GetCifFromComments() : "");
    if (!code.empty()) {
        record.cifClient = code;
        // Datecs takes the code in the open command of the fiscal receipt.
        if (isDatecs()) return acceptIgnored(record, lineNumber);
        return acceptWithCommand(record, lineNumber, 57, code);
    }
    if (isDatecs()) {
        // A TAB would shift the fields of the Datecs command.
        if (contains(text, '\t'))
            return markClientCommandAsInvalid(record, lineNumber, kSyntaxError);
        return acceptWithCommand(record, lineNumber, 54, text + std::string(7, '\t'));
    }
    return acceptWithCommand(record, lineNumber, 54, text);
}

ComandaFisier Receipt::processFreeTextWithStyleRequestCommand(char letter, const std::string& line,
                                                              int lineNumber) {
    auto record = newRecord(line, letter);
    auto fields = lineFields(Grammar::StyledText, record, lineNumber);
    if (!fields) return record;
    std::string styles = toLowerAscii(trimSpace((*fields)[kGroupFirstField]));
    std::string text = detail::cutWhenLonger((*fields)[kGroupFirstField + 1], kTextBytes);
    if (!isDatecs()) return acceptWithCommand(record, lineNumber, 54, text);
    if (contains(text, '\t')) return markClientCommandAsInvalid(record, lineNumber, kSyntaxError);
    auto flag = [&](char c) { return contains(styles, c) ? "1" : ""; };
    const char* alignment = contains(styles, 'r') ? "2" : contains(styles, 'c') ? "1" : "";
    return acceptWithCommand(record, lineNumber, 54,
                             fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t\t", text, flag('b'), flag('i'),
                                         flag('d'), flag('u'), alignment));
}

ComandaFisier Receipt::processFiscalCIFRequestCommand(char letter, const std::string& line,
                                                      int lineNumber) {
    auto record = newRecord(line, letter);
    auto fields = lineFields(Grammar::FiscalCode, record, lineNumber);
    if (!fields) return record;
    std::string code = detail::cutWhenLonger((*fields)[kGroupFirstField], kFiscalCodeBytes);
    // The code becomes a field of the Datecs open command (TAB-separated) or of the Daisy
    // customer-code commands (comma-separated).
    if (contains(code, isDatecs() ? '\t' : ','))
        return markClientCommandAsInvalid(record, lineNumber, kSyntaxError);
    record.cifClient = code;
    if (isDatecs()) return acceptIgnored(record, lineNumber);
    return acceptWithCommand(record, lineNumber, 57, code);
}

ComandaFisier Receipt::processCustomerDisplayRequestCommand(char letter, const std::string& line,
                                                            int lineNumber) {
    auto record = newRecord(line, letter);
    auto fields = lineFields(Grammar::Display, record, lineNumber);
    if (!fields) return record;
    char kind = (*fields)[kGroupFirstField][0];
    if (kind == '0') return acceptWithCommand(record, lineNumber, 33, "");
    std::string text = detail::cutWhenLonger((*fields)[kGroupFirstField + 1], kDisplayBytes);
    if (detail::isBlank(text) || (isDatecs() && contains(text, '\t')))
        return markClientCommandAsInvalid(record, lineNumber, kSyntaxError);
    return acceptWithCommand(record, lineNumber, kind == '1' ? 47 : 35,
                             isDatecs() ? text + "\t" : text);
}

ComandaFisier Receipt::processBarcodeRequestCommand(char letter, const std::string& line,
                                                    int lineNumber) {
    auto record = newRecord(line, letter);
    auto fields = lineFields(Grammar::Barcode, record, lineNumber);
    if (!fields) return record;
    const std::string& data = (*fields)[kGroupFirstField + 1];
    std::string_view trimmed = trimSpace(data);
    if (trimmed.empty()) return markClientCommandAsInvalid(record, lineNumber, kBarcodeError);
    auto type = detail::parseWholeNumber((*fields)[kGroupFirstField]);
    if (!type) return markClientCommandAsInvalid(record, lineNumber, kBarcodeTypeError);
    std::string command = fmt::format("{}\t{}\t", *type, data);
    switch (*type) {
    case 1:
    case 2:
        if (!digitsOfLength(data, *type == 1 ? 8 : 13))
            return markClientCommandAsInvalid(record, lineNumber, kBarcodeError);
        break;
    case 3:
        if (trimmed.size() < kMinBarcodeBytes || code128Symbols(data) > kMaxCode128Symbols)
            return markClientCommandAsInvalid(record, lineNumber, kBarcodeLengthError);
        break;
    default: {
        if (trimmed.size() < kMinBarcodeBytes || trimmed.size() > kMaxQrBytes)
            return markClientCommandAsInvalid(record, lineNumber, kBarcodeLengthError);
        std::string size = (*fields)[kGroupFirstField + 2];
        if (!size.empty() && size.back() == ';') size.pop_back();
        command += (size.empty() ? std::string() : std::to_string(size[0] - '0' + 2)) + "\t";
    }
    }
    return acceptWithCommand(record, lineNumber, 84, std::move(command));
}

} // namespace morvane::receipt
