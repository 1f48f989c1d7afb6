// The fixed tables that turn device result codes into texts: the device error table (the
// Datecs result codes and the driver's own codes "-1000" to "-1031"), the Daisy status table
// with its ignored bits, and the Daisy error table. Constant data, safe to read from any task.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace morvane::device {

struct DeviceErrorEntry {
    std::string_view code;
    std::string_view text;
};
// All 483 entries: the driver's own codes first, then the device codes, in table order.
std::span<const DeviceErrorEntry> DeviceErrorTable();
// The text of a code, or "" for a code the table lacks.
std::string_view DeviceErrorText(std::string_view code);

// Device codes other components test.
inline constexpr std::string_view kCodeNoMoreData = "-100003";
inline constexpr std::string_view kCodePaperOut = "-100403";
inline constexpr std::string_view kCodeCoverOpen = "-100404";
inline constexpr std::string_view kCodePaperLow = "-100405";
inline constexpr std::string_view kCodeAccessDenied = "-101014";
inline constexpr std::string_view kCodeZReportFirst = "-104000";
inline constexpr std::string_view kCodeJournalEmpty = "-105000";
inline constexpr std::string_view kCodeReceiptOpen = "-111015";
inline constexpr std::string_view kCodeReceiptClosed = "-111016";
inline constexpr std::string_view kCode24HoursWithoutZ = "-111024";
inline constexpr std::string_view kCodeNonFiscalOpen = "-111046";
inline constexpr std::string_view kCodeFiscalOpen = "-111047";
inline constexpr std::string_view kCodeFiscalPrinterPaperOut = "-112006";
inline constexpr std::string_view kCodeFiscalPrinterCoverOpen = "-112007";

// One Daisy status bit (8 x byte + bit) with its text and its name.
struct DaisyStatusEntry {
    int bit;
    std::string_view message;
    std::string_view statusCode;
};
// All 28 entries in table order.
std::span<const DaisyStatusEntry> DaisyStatusTable();
const DaisyStatusEntry *DaisyStatusLookup(int bit);
// The 23 bits that never produce a message.
std::span<const int> IgnoredDaisyStatusBits();
bool IsIgnoredDaisyStatusBit(int bit);

struct DaisyErrorEntry {
    unsigned number;
    std::string_view text;
};
// All 45 entries; number 0 is the text of every number the table lacks.
std::span<const DaisyErrorEntry> DaisyErrorTable();
std::optional<std::string_view> DaisyErrorText(unsigned number);

} // namespace morvane::device
