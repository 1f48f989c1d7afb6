// The classification of journal documents and the normalisation of device times.
#include <fmt/format.h>

#include <array>
#include <optional>

#include "morvane/core/text.h"
#include "morvane/device/memory_document.h"

namespace morvane::device {

namespace {

// A line as the text rules look at it: white space trimmed, upper case.
std::string normalised(std::string_view line) { return toUpperAscii(trimSpace(line)); }

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// Flags gathered over the whole document; the order in which its lines appear does not matter, and
// classifyMemoryDocumentText decides which flag wins.
struct TextMarkers {
    bool cancelled = false;
    bool receiptNumber = false;
    bool receiptId = false;
    bool customerTaxId = false;
    bool zReport = false;
    bool nonFiscal = false;
};

// Each line sets at most one flag, that of the first test it meets, so a line holding both "BON
// NEFISCAL" and "BON ANULAT" counts only as cancelled. "Z:0012 BF:0034" sets receiptNumber.
TextMarkers readMemoryTextMarkers(const std::vector<std::string> &lines) {
    TextMarkers m;
    for (const auto &raw : lines) {
        std::string line = normalised(raw);
        if (contains(line, "BON ANULAT"))
            m.cancelled = true;
        else if (startsWith(line, "Z:") && contains(line, " BF:"))
            m.receiptNumber = true;
        else if (startsWith(line, "ID BF:"))
            m.receiptId = true;
        else if (startsWith(line, "CIF CLIENT:"))
            m.customerTaxId = true;
        else if (line == "FISCAL ZILNIC" || startsWith(line, "Z NR:"))
            m.zReport = true;
        else if (contains(line, "BON NEFISCAL"))
            m.nonFiscal = true;
    }
    return m;
}

// The lines are upper-cased before the comparison, so `prefix` must be given in upper case or it
// cannot match.
bool memoryDocumentHasLinePrefix(const std::vector<std::string> &lines, std::string_view prefix) {
    for (const auto &line : lines)
        if (startsWith(normalised(line), prefix))
            return true;
    return false;
}

// Both lines must be present, in either order and not necessarily adjacent, and each must be the
// whole line after trimming. "RAPORT X" alone is not enough.
bool memoryDocumentXReport(const std::vector<std::string> &lines) {
    bool report = false;
    bool informative = false;
    for (const auto &raw : lines) {
        std::string line = normalised(raw);
        report = report || line == "RAPORT X";
        informative = informative || line == "INFORMATIV";
    }
    return report && informative;
}

// Two or four decimal digits at `at`.
std::optional<int> digits(std::string_view s, size_t at, size_t count) {
    // Comes before any character is read, so a short text gives nullopt instead of a read past the
    // end of the view.
    if (at + count > s.size())
        return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

struct DeviceTime {
    int year, month, day, hour, minute, second;
};

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Hour, minute and second need no lower bound because digits() accepts no sign. The year is not
// limited; it only decides whether February has 29 days.
bool valid(const DeviceTime &t) {
    static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.month < 1 || t.month > 12 || t.day < 1)
        return false;
    int days = kDays[static_cast<size_t>(t.month - 1)] + (t.month == 2 && isLeap(t.year) ? 1 : 0);
    return t.day <= days && t.hour <= 23 && t.minute <= 59 && t.second <= 59;
}

// "hh:mm:ss" at `at`, ending the text.
bool readClock(std::string_view s, size_t at, DeviceTime &t) {
    // The length test must stay first, as it makes the two index reads valid. Being exact, it also
    // refuses any text after the seconds.
    if (s.size() != at + 8 || s[at + 2] != ':' || s[at + 5] != ':')
        return false;
    auto h = digits(s, at, 2), m = digits(s, at + 3, 2), sec = digits(s, at + 6, 2);
    if (!h || !m || !sec)
        return false;
    t.hour = *h;
    t.minute = *m;
    t.second = *sec;
    return true;
}

// "DD-MM-YY hh:mm:ss" or "DD-MM-YYYY hh:mm:ss".
std::optional<DeviceTime> readDayFirst(std::string_view s, size_t yearDigits) {
    DeviceTime t{};
    if (s.size() < 6 + yearDigits || s[2] != '-' || s[5] != '-')
        return std::nullopt;
    auto d = digits(s, 0, 2), m = digits(s, 3, 2), y = digits(s, 6, yearDigits);
    size_t clockAt = 6 + yearDigits;
    // The space test separates the two year widths: for "05-03-2024 10:20:30" the two-digit
    // reading finds '2' at position 8 and gives up, leaving the text to the four-digit reading.
    if (!d || !m || !y || s.size() <= clockAt || s[clockAt] != ' ')
        return std::nullopt;
    if (!readClock(s, clockAt + 1, t))
        return std::nullopt;
    t.day = *d;
    t.month = *m;
    // Two-digit years turn at 68: 68 becomes 2068 and 69 becomes 1969.
    t.year = yearDigits == 4 ? *y : (*y <= 68 ? 2000 + *y : 1900 + *y);
    return t;
}

// "YYYY-MM-DDThh:mm:ss".
std::optional<DeviceTime> readIso(std::string_view s) {
    DeviceTime t{};
    if (s.size() < 11 || s[4] != '-' || s[7] != '-' || s[10] != 'T')
        return std::nullopt;
    auto y = digits(s, 0, 4), m = digits(s, 5, 2), d = digits(s, 8, 2);
    if (!y || !m || !d || !readClock(s, 11, t))
        return std::nullopt;
    t.year = *y;
    t.month = *m;
    t.day = *d;
    return t;
}

} // namespace

Result<std::string> memoryDocumentTime(std::string_view raw) {
    std::string_view s = trimSpace(raw);
    // The suffix is dropped without moving the hour: "10:20:30 DST" stays 10:20:30.
    if (endsWith(s, " DST"))
        s = trimSpace(s.substr(0, s.size() - 4));
    // The unary plus turns each lambda into a plain function pointer, giving the list one element
    // type; without it the loop would not compile.
    for (auto read : {+[](std::string_view v) { return readDayFirst(v, 2); },
                      +[](std::string_view v) { return readDayFirst(v, 4); },
                      +[](std::string_view v) { return readIso(v); }}) {
        auto t = read(s);
        // A well-formed but impossible date such as "31-02-24 10:00:00" fails here, matches no
        // other form and ends in the error below.
        if (t && valid(*t))
            return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t->year, t->month, t->day,
                               t->hour, t->minute, t->second);
    }
    return Error("memory: invalid fiscal timestamp");
}

DocumentKind classifyMemoryDocumentText(const std::vector<std::string> &lines) {
    TextMarkers m = readMemoryTextMarkers(lines);
    // The order is the rule of precedence. A cancelled receipt may still print its number and ID,
    // so this test must come before the receipt test, which needs both of those marks.
    if (m.cancelled)
        return DocumentKind::CancelledReceipt;
    if (m.receiptNumber && m.receiptId)
        return m.customerTaxId ? DocumentKind::FiscalReceiptWithCustomerTaxId
                               : DocumentKind::FiscalReceipt;
    if (m.zReport)
        return DocumentKind::ZReport;
    if (memoryDocumentXReport(lines))
        return DocumentKind::XReport;
    if (m.nonFiscal)
        return DocumentKind::NonFiscalReceipt;
    return DocumentKind::Unknown;
}

DocumentKind classifyMemoryDocument(int16_t protocolType, const std::vector<std::string> &lines) {
    // A type other than 0 overrides the text. The lines then matter only for type 1, where a
    // customer tax line changes the kind, and for type 4, where they separate an X report from a
    // non-fiscal receipt.
    switch (protocolType) {
    case 0:
        return classifyMemoryDocumentText(lines);
    case 1:
        return memoryDocumentHasLinePrefix(lines, "CIF CLIENT:")
                   ? DocumentKind::FiscalReceiptWithCustomerTaxId
                   : DocumentKind::FiscalReceipt;
    case 2:
        return DocumentKind::ZReport;
    case 3:
        return DocumentKind::FiscalReceiptWithCustomerTaxId;
    case 4:
        return memoryDocumentXReport(lines) ? DocumentKind::XReport
                                            : DocumentKind::NonFiscalReceipt;
    case 5:
        return DocumentKind::DeviceType5;
    default:
        return DocumentKind::Unknown;
    }
}

} // namespace morvane::device
