/*
 * Builds the two texts shown on the terminal, one for the device status and one for its network
 * settings. Small helpers each make one block, most of them reading the device as they are called,
 * and the two public functions join the blocks in a fixed order. No helper returns an error: a
 * failed read becomes text, or the block is left out. Blocks that only some device families
 * support are skipped by asking the family first.
 */
#include "morvane/device/status_texts.h"

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "morvane/core/text.h"
#include "morvane/device/anaf_sync_status.h"
#include "morvane/device/answers.h"
#include "morvane/device/vat_programming.h"
#include "morvane/settings.h"

namespace morvane::device {

namespace {

// The speed of "FpComBaudRate" index 0 to 9 and the interface of "MainInterfaceType" 0 to 4.
constexpr std::array<std::string_view, 10> kSpeeds{"1200",  "2400",  "4800",  "9600",  "14400",
                                                   "19200", "38400", "56000", "57600", "115200"};
constexpr std::array<std::string_view, 5> kInterfaces{"Auto", "RS232", "Bluetooth", "USB", "LAN"};

// The table entry of a one-digit index, or nothing.
template <size_t N>
std::optional<std::string_view> indexed(const std::array<std::string_view, N> &table,
                                        std::string_view value) {
    // The upper limit follows the table's size: with five entries "4" gives the last one, while
    // "5", "10" and an empty text give nothing. The test relies on tables of at most ten entries,
    // since one digit cannot reach further.
    if (value.size() != 1 || value[0] < '0' || value[0] >= static_cast<char>('0' + N))
        return std::nullopt;
    return table[static_cast<size_t>(value[0] - '0')];
}

// Go's filepath.Abs: joined to the working directory and cleaned.
std::string absolutePath(const std::string &dir) {
    std::error_code ec;
    auto path = std::filesystem::absolute(dir, ec);
    // Falling back to the directory as configured still shows the reader something useful.
    if (ec)
        return dir;
    std::string text = path.lexically_normal().string();
    // Normalizing keeps a trailing slash, so it is removed here: "/srv/bonuri/" becomes
    // "/srv/bonuri". The size check keeps the root "/" from becoming empty.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// Resident mode is tested first, so it is the one shown when both flags are set. Only this mode
// shows the receipts directory.
std::string runModeLines(const StatusRunSettings &run) {
    if (run.resident)
        return "Tip rulare: Rezident\nDirector bonuri: " + absolutePath(run.scanDirectory) + "\n\n";
    if (run.embedded)
        return "Tip rulare: Embedded\n\n";
    return "Tip rulare: Nerezident\n\n";
}

// Tells three cases apart: a failed read shows "-", a known index its speed, and an unknown one
// the raw value. Index "9" shows 115200 b/s, while "12" is reported as not identifiable.
std::string speedLine(ReadWriteCloserConn &link) {
    auto speed = RetriveDeviceBaudRate(link);
    if (!speed.ok())
        return "Viteza comunicatie: -\n";
    if (auto bps = indexed(kSpeeds, *speed))
        return fmt::format("Viteza comunicatie: {} b/s\n", *bps);
    return fmt::format("Viteza comunicatie: Neidentificabila pentru index {}\n", *speed);
}

// Works like speedLine with the other table: "3" shows USB, and "7" is shown as an unknown index.
std::string interfaceLine(ReadWriteCloserConn &link) {
    auto type = RetriveDeviceInterfaceType(link);
    if (!type.ok())
        return "Tip conectare: -\n";
    if (auto name = indexed(kInterfaces, *type))
        return fmt::format("Tip conectare: {}\n", *name);
    return fmt::format("Tip conectare: Neidentificabila pentru index {}\n", *type);
}

std::string fiscalLines(ReadWriteCloserConn &link) {
    auto fiscalized = RetriveDeviceIsFiscalized(link);
    if (!fiscalized.ok())
        return "Fiscalizat: -\n";
    return *fiscalized ? "Fiscalizat: DA\n" : "Fiscalizat: NU\n";
}

std::string firmLines(ReadWriteCloserConn &link) {
    auto firm = RetriveFirmInformation(link);
    // Two checks are needed: the read may fail, or it may succeed and hold no firm. Both show the
    // same dashes.
    if (!firm.ok() || !*firm)
        return "Numar fiscal: -\nCIF: -\nAntet linia 1: -\nAntet linia 2: -\n";
    const auto &f = **firm;
    return fmt::format("Numar fiscal: {}\nCIF: {}\nAntet linia 1: {}\nAntet linia 2: {}\n",
                       f.FiscalNumber, f.Cif, f.Headerline1, f.Headerline2);
}

// A failed read leaves the whole block out instead of filling it with dashes.
std::string anafLines(ReadWriteCloserConn &link) {
    auto sync = GetReportZSyncStatus(link);
    if (!sync.ok())
        return {};
    std::string text = "\nStare sincronizarecu serverele ANAF: \n";
    text += "Ultima data de sincronizare: " +
            (sync->LastConnectionDate ? timeTextUtc(*sync->LastConnectionDate)
                                      : std::string("nu exista")) +
            "\n";
    text += fmt::format("Ultimul raport Z sincronizat: {}\n", sync->LastConnectionZNum);
    text += fmt::format("Starea ultimului raport Z: {}\n", sync->LastConnectionState);
    // The error code is shown only for a Z report in the not-sent state; in other states the line
    // is absent.
    if (sync->LastConnectionState == kZReportNotSent)
        text += fmt::format("Cod eroare de la ultima sincronizare: {}\n",
                            sync->LastConnectionErrorCode);
    return text;
}

// Exact comparison of doubles works here because these are fixed marker values, not results of a
// calculation. An ordinary rate such as 19 gets no mark.
std::string vatMark(double value) {
    if (value == kVatDisabled)
        return "(DEZACTIVAT)";
    if (value == kVatNotTaxable)
        return "(NETAXABIL)";
    if (value == kVatExempt)
        return "(SCUTIT TVA)";
    return {};
}

// The list comes without an error state, so an empty one shows just the heading and "Nu", because
// a firm counts as not registered for VAT only with at least 5 rates.
std::string vatLines(ReadWriteCloserConn &link) {
    auto vats = RetrieveVatList(link);
    std::string text = "\nCote TVA detectate:\n";
    for (const auto &v : vats)
        text += fmt::format("Pozitia {}={}% {}\n", v.Index, floatText(v.Value), vatMark(v.Value));
    text += fmt::format("\nNeplatitor de TVA: {}\n", FirmIsNotVatRegistered(vats) ? "Da" : "Nu");
    return text;
}

std::string unitLines(ReadWriteCloserConn &link) {
    std::string text = "\nUnitati de masura detectate:\n";
    for (const auto &u : RetrieveUnitOfMeasureList(link))
        text += fmt::format("Pozitia {}={}\n", u.Index, u.Value);
    return text;
}

} // namespace

// The configuration must have its Rulare section, which is read here directly.
StatusRunSettings StatusRunSettingsFromConfig(const Config &cfg) {
    return StatusRunSettings{cfg.Rulare->Rezident, cfg.Rulare->Embedded, cfg.GetScanReceiptsDir()};
}

// The name, serial number, firmware, date, mode and logical number come from `info` as the caller
// passed it, while the later blocks are read from the device during this call. The two can
// therefore describe slightly different moments.
std::string ShowDeviceStatusToCustomer(ReadWriteCloserConn &link, const DeviceInformation &info,
                                       const StatusRunSettings &run) {
    const Family &family = link.family();
    std::string text = "\nInformatii echipament: \n\n";
    text += fmt::format("Nume: {}\nNumar serial: {}\nFirmware revision: {}\nFirmware date: {}\n"
                        "Data curenta: {}\n",
                        info.Name, info.SerialNumber, info.FirmwareRevision, info.FirmwareDate,
                        info.CurrentDateTime);
    text += info.ZReportRequired ? "Raport Z necesar: DA\n" : "Raport Z necesar: NU\n";
    text += runModeLines(run);
    text +=
        fmt::format("Mod ECR: {}\nNumar logic: {}\n", info.EcrMode.String(), info.LogicalNumber);
    // Speed and interface are settings read by name, so other families get no such lines at all,
    // not lines with "-".
    if (family.hasNamedParameters()) {
        text += speedLine(link);
        text += interfaceLine(link);
    }
    text += fiscalLines(link);
    text += firmLines(link);
    // The ANAF block depends on the same family trait but comes after the firm's lines, hence the
    // second test.
    if (family.hasNamedParameters())
        text += anafLines(link);
    text += vatLines(link);
    if (family.hasUnitList())
        text += unitLines(link);
    text += fmt::format("Versiune driver: {} / {} \n", settings::kVersion, settings::kBuildDate);
    return text;
}

// The setting readers return plain text, so a value that could not be read leaves its label in
// place and the reading goes on.
std::string ShowDeviceNetworkStatusToCustomer(ReadWriteCloserConn &link) {
    std::string text = "\nInformatii retea echipament: \n\n";
    // Each value is read in this order, every one even when the ones before it failed.
    text += "Adresa MAC: " + getMacAddressSetting(link) + "\n";
    // Separate statements keep the reads in order: within one long chain of + the language would
    // not fix which call runs first.
    text += "DHCP Activ: " + getDhcpSetting(link) + "\n";
    text += "Adrea IP: " + getIpAddressSetting(link) + "\n";
    text += "Netmask: " + getNetmaskSetting(link) + "\n";
    text += "Gateway: " + getGatewaySetting(link) + "\n";
    text += "DNS Primar: " + getPrimaryDnsSetting(link) + "\n";
    text += "DNS Secundar: " + getSecondaryDnsSetting(link) + "\n";
    text += "LanPort conectare: " + getCommandPortSetting(link) + "\n";
    return text + "\n";
}

} // namespace morvane::device
