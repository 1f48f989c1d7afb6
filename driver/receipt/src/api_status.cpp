// The reads behind the local API's status routes: the device overview, its network settings,
// the receipt and Z counters and the receipt's header and footer lines. Each gives the same
// fields whatever the device family; a failed read leaves its field empty, false or 0.
#include <array>

#include <fmt/format.h>

#include "morvane/core/text.h"
#include "morvane/device/family.h"
#include "morvane/receipt/web_receipt.h"
#include "numbers.h"

namespace morvane::receipt {

namespace {

// "FpComBaudRate": one digit per line speed.
constexpr std::array<std::string_view, 10> kBaudRates = {
    "1200", "2400", "4800", "9600", "14400", "19200", "38400", "56000", "57600", "115200"};
// "MainInterfaceType": one digit per interface.
constexpr std::array<std::string_view, 5> kInterfaces = {"Auto", "RS232", "Bluetooth", "USB",
                                                         "LAN"};

// The entry of a one-digit parameter value; empty for any other value.
template <size_t N>
std::string digitEntry(const std::array<std::string_view, N> &table, std::string_view value) {
    // The length test comes first, so an empty text or "10" is never looked up. In the speed table
    // "9" gives 115200; in the interface table "5" gives the empty text, since its five entries
    // end at "4".
    if (value.size() != 1 || value[0] < '0' || static_cast<size_t>(value[0] - '0') >= N)
        return {};
    return std::string(table[static_cast<size_t>(value[0] - '0')]);
}

// The error is dropped here, so a failed read and an empty setting look the same to the caller.
std::string settingOrEmpty(const Result<std::string> &value) { return value.ok() ? *value : ""; }

bool isOne(const Result<std::string> &value) { return value.ok() && trimSpace(*value) == "1"; }

int64_t integerOrZero(std::string_view text) { return detail::readInteger(text).value_or(0); }

} // namespace

// The family decides how the first fields are read, then VAT rates, units and clock follow for
// both kinds. No failed read ends the sequence, so one refused command does not cost the remaining
// fields.
DeviceStatusReads WebReceipt::readDeviceStatus() const {
    DeviceStatusReads s;
    const device::Family &f = family();
    if (f.hasNamedParameters()) {
        s.baudRate = digitEntry(kBaudRates, settingOrEmpty(getDeviceSetting("FpComBaudRate")));
        s.isFiscalized = isOne(getDeviceSetting("Fiscalized"));
        s.connInterface =
            digitEntry(kInterfaces, settingOrEmpty(getDeviceSetting("MainInterfaceType")));
        s.firm = getFirmInformation();
    } else {
        std::string cif = getCifNumberInformation();
        // Without named parameters the state is derived from the code: a missing one, or one
        // starting with two dashes, means not fiscalized.
        s.isFiscalized = !cif.empty() && !cif.starts_with("--");
        s.firm = getFirmInformationForDaisy();
    }
    auto vatRead = executeVatListCommand();
    // A refused or oddly sized answer needs no test here, because the list function gives an empty
    // list for a wrong field count.
    s.vats = getVatListFromResponse(vatRead.ResponseContent());
    if (f.hasUnitList()) {
        auto [unitsRead, units] = executeUnitsListCommand();
        if (unitsRead.IsSuccess())
            s.units = std::move(units);
    }
    auto clock = readCurrentDateTime();
    // The time falls back in steps: the clock just read, then the text held by the shared device
    // object, then empty.
    s.currentDate = clock.ok ? clock.text : device ? device->CurrentDateTime : "";
    // This held value is used when the clock read failed or when the family's clock answer says
    // nothing about Z; both conditions must hold before the fresh answer counts.
    bool started = device && device->ZReportRequired;
    // A Daisy clock answer does not carry the Z state.
    s.isZReportRequired = clock.ok && f.clockAnswerShowsZDue() ? clock.zReportRequired : started;
    return s;
}

NetworkStatusReads WebReceipt::readNetworkStatus() const {
    // Every setting is its own exchange, and a failure empties only its own field.
    NetworkStatusReads n;
    n.macAddress = settingOrEmpty(getDeviceSetting("LanMAC"));
    n.ipAddress = settingOrEmpty(getDeviceSetting("LAN_IP"));
    n.netmask = settingOrEmpty(getDeviceSetting("LAN_NetMask"));
    n.gateway = settingOrEmpty(getDeviceSetting("LAN_Gateway"));
    n.primaryDns = settingOrEmpty(getDeviceSetting("LAN_PriDNS"));
    n.secondaryDns = settingOrEmpty(getDeviceSetting("LAN_SecDNS"));
    n.lanPort = settingOrEmpty(getDeviceSetting("LANport_fpCommands"));
    n.dhcpActive = isOne(getDeviceSetting("DHCPenable"));
    return n;
}

ReceiptStatusReads WebReceipt::readReceiptStatus(const Logger &log) const {
    ReceiptStatusReads s;
    if (!family().hasNamedParameters()) {
        // The count is taken only from an answer of exactly two fields; otherwise it stays at its
        // default.
        if (auto last = getDaisyLastReceiptNumber(); last.ok() && last->size() == 2)
            s.receiptTotalCount = integerOrZero((*last)[1]);
        if (auto day = getDaisyInformationAboutCurrentDay(); day.ok() && day->size() > 2) {
            // Positions are counted from the end: of seven fields, the receipt number is at index
            // 5 and the Z number at index 4. The test for more than two fields keeps size - 3 from
            // wrapping below 0.
            s.currentReceiptNumber = integerOrZero((*day)[day->size() - 2]);
            s.currentZNumber = integerOrZero((*day)[day->size() - 3]);
        }
        return s;
    }
    // Unlike settingOrEmpty, this logs the failure with the caller's text before giving the empty
    // text, which integerOrZero then turns into 0.
    auto read = [&](std::string_view name, std::string_view failure) -> std::string {
        auto value = getDeviceSetting(name);
        if (value.ok())
            return *value;
        log.error().err(value.error()).msg(failure);
        return {};
    };
    s.currentZNumber =
        integerOrZero(read("nZreport", "Error on getting device settings current Z number"));
    s.currentReceiptNumber =
        integerOrZero(read("nBon", "Error on getting device settings receipt number"));
    s.receiptTotalCount = integerOrZero(
        read("nFBonDailyCount", "Error on getting device settings receipts daily count"));
    s.zReportBlockDatetime = read("Block24h", "Error on getting device settings block 24h");
    // A failed read gives the empty text and therefore false.
    s.isReceiptIssuedAfterZReport =
        read("DFR_needed", "Error on getting device settings dfr needed") == "1";
    return s;
}

// Both kinds of family give indexes from 0, but only the Daisy read leaves out lines with an empty
// text.
std::vector<device::HeaderFooterText> WebReceipt::readReceiptHeaderLines() const {
    return family().hasNamedParameters() ? getHeaderFooterLines("Header")
                                         : getHeaderLinesFromDaisy();
}

std::vector<device::HeaderFooterText> WebReceipt::readReceiptFooterLines() const {
    return family().hasNamedParameters() ? getHeaderFooterLines("Footer")
                                         : getFooterLinesFromDaisy();
}

} // namespace morvane::receipt
