/*
 * Reads settings, firm data, VAT rates, units of measure and network parameters from the device,
 * and turns some of them into JSON. Datecs settings are read by name through readSetting, while
 * Daisy values come from numbered commands through daisyRead; the public functions pick the path
 * with isDatecs where both exist. The two helpers treat a refusal differently: readSetting reports
 * an error, daisyRead gives empty text. Many of the list and network getters go further and turn
 * failures into an empty result, so their callers cannot tell a failed read from a missing value.
 */
#include "morvane/device/device_settings.h"

#include <fmt/format.h>

#include "answers.h"
#include "morvane/core/text.h"

namespace morvane::device {

using detail::field;
using detail::isDatecs;
using detail::kInternal;
using detail::runCommand;

const Error ErrCommandNotValid("comanda nu este valida");

Json VatToJson(const Vat &v) {
    return Json::object({{"index", Json(v.Index)}, {"value", Json(v.Value)}});
}

Json UnitOfMeasureToJson(const UnitOfMeasure &u) {
    return Json::object({{"index", Json(u.Index)}, {"value", Json(u.Value)}});
}

namespace {

// A null line becomes a JSON null instead of being dropped, so the other lines keep their
// positions in the array.
Json headerFooterList(const std::vector<std::shared_ptr<HeaderFooterText>> &lines) {
    JsonArray out;
    for (const auto &line : lines) {
        if (!line) {
            out.emplace_back(nullptr);
            continue;
        }
        out.push_back(Json::object({{"index", Json(line->Index)}, {"text", Json(line->Text)}}));
    }
    return Json(std::move(out));
}

// ErrCommandNotValid is passed as the cause as well as in the text, so the added detail does not
// hide which kind of error this is.
Error notValid(std::string detail) {
    return Error(fmt::format("{}: {}", ErrCommandNotValid.text(), detail), ErrCommandNotValid);
}

// Sends the name followed by three tabs and returns the first field of a valid answer. A link
// failure is logged and returned unchanged; a refusal or an answer without fields becomes a
// notValid error, with one exception for emptyWhenAbsent.
Result<std::string> readSetting(ReadWriteCloserConn &link, std::string_view name,
                                bool emptyWhenAbsent) {
    auto answer = runCommand(link, 255, std::string(name) + "\t\t\t", kInternal);
    if (!answer.ok()) {
        link.log().error().err(answer.error()).msg("probelma extragere setari echipament");
        return answer.error();
    }
    auto fields = answer->GetContent();
    if (answer->IsValidCommand() && !fields.empty())
        return fields[0];
    // The exception covers only an accepted command that returned no fields. A refused parameter
    // is an error in both modes.
    if (answer->IsValidCommand() && emptyWhenAbsent)
        return std::string();
    // A status code other than "0" is named in the error; an empty code or "0" gives nothing to
    // report, so the text just says the parameter was not returned.
    const auto &code = answer->GetStatusCode();
    if (!code.empty() && code != "0")
        return notValid(fmt::format("casa a refuzat parametrul {} (cod {})", name, code));
    return notValid(fmt::format("casa nu a intors parametrul {}", name));
}

// A Daisy read whose refusal or missing field gives the empty text.
Result<std::string> daisyRead(ReadWriteCloserConn &link, DeviceCommand number,
                              std::string_view data, size_t fieldIndex) {
    // Only a failure of runCommand leaves here as an error, so callers that need to see a refusal
    // must check for empty text.
    auto answer = TRY(runCommand(link, number, data, kInternal));
    if (!answer.IsValidCommand())
        return std::string();
    return field(answer.GetContent(), fieldIndex);
}

// Reads in the strict mode, so an absent parameter is an error here and not an empty string.
Result<std::string> trimmedSetting(ReadWriteCloserConn &link, std::string_view name) {
    return trimSpaceCopy(TRY(retrieveDeviceSetting(link, name)));
}

Result<std::shared_ptr<FirmInformation>> datecsFirmInformation(ReadWriteCloserConn &link) {
    auto answer = TRY(runCommand(link, 123, "1\t", kInternal));
    auto fields = answer.GetContent();
    // The fields are taken by position, so any count other than five is rejected before the first
    // one is read.
    if (!answer.IsValidCommand() || fields.size() != 5)
        return ErrCommandNotValid;
    auto firm = std::make_shared<FirmInformation>();
    firm->SerialNumber = fields[0];
    firm->FiscalNumber = fields[1];
    firm->Headerline1 = fields[2];
    firm->Headerline2 = fields[3];
    firm->Cif = fields[4];
    return firm;
}

// Makes four independent reads, and a failed one leaves its field empty without stopping the
// others. The result is therefore never null, but it may be partly or wholly blank, and
// SerialNumber is not filled.
std::shared_ptr<FirmInformation> daisyFirmInformation(ReadWriteCloserConn &link) {
    auto firm = std::make_shared<FirmInformation>();
    firm->Cif = retriveDaisyCifNumberInformation(link).valueOr("");
    firm->Headerline1 = retriveDaisyHeaderLineInformation(link, "40").valueOr("");
    firm->Headerline2 = retriveDaisyHeaderLineInformation(link, "41").valueOr("");
    firm->FiscalNumber = retriveDaisySystemParameters(link, "10").valueOr("");
    return firm;
}

// The caller must have checked that first + count fits in fields. Indexes start at 1 whatever
// first is: with first 1 and count 7, fields[1] gets index 1 and fields[7] index 7. Text that is
// not a plain decimal counts as 0, which keeps the later indexes in place.
std::vector<Vat> vatsFromFields(const std::vector<std::string> &fields, size_t first,
                                size_t count) {
    std::vector<Vat> out;
    for (size_t i = 0; i < count; ++i) {
        auto value = detail::parsePlainDecimal(trimSpace(fields[first + i]));
        out.push_back(Vat{static_cast<int64_t>(i + 1), value.value_or(0)});
    }
    return out;
}

std::string networkSetting(ReadWriteCloserConn &link, std::string_view name) {
    return trimmedSetting(link, name).valueOr("");
}

} // namespace

Json FirmInformationToJson(const FirmInformation &f) {
    return Json::object({{"serialNumber", Json(f.SerialNumber)},
                         {"fiscalNumber", Json(f.FiscalNumber)},
                         {"cif", Json(f.Cif)},
                         {"headerLineOne", Json(f.Headerline1)},
                         {"headerLineTwo", Json(f.Headerline2)},
                         {"headerLines", headerFooterList(f.HeaderLines)},
                         {"footerLines", headerFooterList(f.FooterLines)}});
}

Result<std::string> retrieveDeviceSetting(ReadWriteCloserConn &link, std::string_view name) {
    return readSetting(link, name, false);
}

// Differs from retrieveDeviceSetting in one case: a valid answer without fields gives an empty
// string.
Result<std::string> retrieveDeviceSettingOrEmpty(ReadWriteCloserConn &link, std::string_view name) {
    return readSetting(link, name, true);
}

Result<std::string> RetriveDeviceBaudRate(ReadWriteCloserConn &link) {
    return trimmedSetting(link, "FpComBaudRate");
}

Result<std::string> RetriveDeviceInterfaceType(ReadWriteCloserConn &link) {
    return trimmedSetting(link, "MainInterfaceType");
}

// Datecs has a setting that must read "1". For Daisy the answer is derived from the CIF: "--" at
// its start or empty text means not fiscalised, and since daisyRead turns a refusal into empty
// text, a refused read also yields false.
Result<bool> RetriveDeviceIsFiscalized(ReadWriteCloserConn &link) {
    if (isDatecs(link))
        return equalFold(TRY(trimmedSetting(link, "Fiscalized")), "1");
    auto cif = retriveDaisyCifNumberInformation(link);
    if (!cif.ok())
        return Error("comanda de extragere status fiscalizare invalida");
    return !cif->empty() && !startsWith(*cif, "--");
}

Result<std::string> retriveDaisyCifNumberInformation(ReadWriteCloserConn &link) {
    return daisyRead(link, 99, "", 0);
}

// Index "40" is sent as "R40"; daisyFirmInformation uses 40 and 41 for the two header lines.
Result<std::string> retriveDaisyHeaderLineInformation(ReadWriteCloserConn &link,
                                                      std::string_view index) {
    return daisyRead(link, 149, "R" + std::string(index), 0);
}

Result<std::string> retriveDaisySystemParameters(ReadWriteCloserConn &link,
                                                 std::string_view index) {
    // Field 0 repeats the parameter's number.
    return daisyRead(link, 150, "R" + std::string(index), 1);
}

// On Daisy this does not fail, even when the link does; on Datecs a link failure or an unexpected
// answer is an error.
Result<std::shared_ptr<FirmInformation>> RetriveFirmInformation(ReadWriteCloserConn &link) {
    if (isDatecs(link))
        return datecsFirmInformation(link);
    return daisyFirmInformation(link);
}

// Returns an empty list on a link failure, a refusal or an unexpected field count; only the link
// failure is logged.
std::vector<Vat> RetrieveVatList(ReadWriteCloserConn &link) {
    bool datecs = isDatecs(link);
    auto answer = runCommand(link, datecs ? 50 : 97, "", kInternal);
    if (!answer.ok()) {
        link.log().error().err(answer.error()).msg("problema la extragere");
        return {};
    }
    if (!answer->IsValidCommand())
        return {};
    auto fields = answer->GetContent();
    // Datecs: fields 1 to 7 are the rates (fields 0 and 8 are not); Daisy: fields 0 to 3.
    if (datecs && fields.size() == 9)
        return vatsFromFields(fields, 1, 7);
    if (!datecs && fields.size() == 4)
        return vatsFromFields(fields, 0, 4);
    return {};
}

// Asks for slots 1 to 10 one by one. A refused or malformed slot is skipped, while a link failure
// ends the loop and returns the units read so far.
std::vector<UnitOfMeasure> RetrieveUnitOfMeasureList(ReadWriteCloserConn &link) {
    std::vector<UnitOfMeasure> units;
    for (int slot = 1; slot <= 10; ++slot) {
        auto answer = runCommand(link, 196, "R" + std::to_string(slot), kInternal);
        if (!answer.ok()) {
            link.log().error().err(answer.error()).msg("problema intalnita");
            break;
        }
        auto fields = answer->GetContent();
        if (!answer->IsValidCommand() || fields.size() != 2)
            continue;
        // The unit keeps the slot number that was asked for. Its text stops at the first tab, and
        // without a tab find returns npos and the whole field is kept.
        units.push_back(UnitOfMeasure{slot, fields[1].substr(0, fields[1].find('\t'))});
    }
    return units;
}

std::string getMacAddressSetting(ReadWriteCloserConn &link) {
    auto mac = trimmedSetting(link, "LanMAC");
    if (!mac.ok()) {
        link.log().error().err(mac.error()).msg("problema intalnita");
        return {};
    }
    return *mac;
}

// Three outcomes: "Da" for "1", "Nu" for any other value, and empty text when the setting could
// not be read.
std::string getDhcpSetting(ReadWriteCloserConn &link) {
    auto dhcp = trimmedSetting(link, "DHCPenable");
    if (!dhcp.ok())
        return {};
    return equalFold(*dhcp, "1") ? "Da" : "Nu";
}

// Like the getters below, gives empty text on failure and logs nothing beyond what readSetting
// logs for a link error.
std::string getIpAddressSetting(ReadWriteCloserConn &link) {
    return networkSetting(link, "LAN_IP");
}
std::string getNetmaskSetting(ReadWriteCloserConn &link) {
    return networkSetting(link, "LAN_NetMask");
}
std::string getGatewaySetting(ReadWriteCloserConn &link) {
    return networkSetting(link, "LAN_Gateway");
}
std::string getPrimaryDnsSetting(ReadWriteCloserConn &link) {
    return networkSetting(link, "LAN_PriDNS");
}
std::string getSecondaryDnsSetting(ReadWriteCloserConn &link) {
    return networkSetting(link, "LAN_SecDNS");
}
std::string getCommandPortSetting(ReadWriteCloserConn &link) {
    return networkSetting(link, "LANport_fpCommands");
}

} // namespace morvane::device
