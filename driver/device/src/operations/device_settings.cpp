/*
 * Reads firm data, fiscal state, VAT rates, units of measure and network parameters from the
 * device, one command at a time, and turns some of them into JSON. Datecs parameters go through
 * one shared reader and Daisy registers through another; reads that differ by family are picked
 * from the table given by sequencesOf. The shared readers keep a failure as an error, while the
 * list and network getters flatten it to an empty list or text. Nothing is kept between calls, so
 * each getter talks to the device again.
 */
#include "morvane/device/device_settings.h"

#include <fmt/format.h>

#include "family_sequences.h"
#include "morvane/core/text.h"
#include "morvane/device/answers.h"

namespace morvane::device {

using detail::field;
using detail::runCommand;
using enum CommandId;

// Marks an answer the device refused or left incomplete, so that a caller can tell it from a link
// failure with is(), as existaBonNefinalizatInCasa does.
const Error ErrCommandNotValid("comanda nu este valida");

Json VatToJson(const Vat &v) {
    return Json::object({{"index", Json(v.Index)}, {"value", Json(v.Value)}});
}

Json UnitOfMeasureToJson(const UnitOfMeasure &u) {
    return Json::object({{"index", Json(u.Index)}, {"value", Json(u.Value)}});
}

namespace {

// A null line becomes a JSON null instead of being skipped, so array positions still match the
// list.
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

// Passes ErrCommandNotValid along with the longer text, so the error can still be matched after
// the detail is added.
Error notValid(std::string detail) {
    return Error(fmt::format("{}: {}", ErrCommandNotValid.text(), detail), ErrCommandNotValid);
}

// The first field comes back untrimmed. A valid answer without fields gives empty text or an
// error, depending on `emptyWhenAbsent`; a link failure is logged here and returned unchanged.
Result<std::string> readSetting(ReadWriteCloserConn &link, std::string_view name,
                                bool emptyWhenAbsent) {
    auto answer = runCommand(link, {DatecsParameter, std::string(name) + "\t\t\t"});
    if (!answer.ok()) {
        link.log().error().err(answer.error()).msg("probelma extragere setari echipament");
        return answer.error();
    }
    auto fields = answer->GetContent();
    if (answer->IsValidCommand() && !fields.empty())
        return fields[0];
    if (answer->IsValidCommand() && emptyWhenAbsent)
        return std::string();
    // The flag does not soften a refusal, which ends here as an error. An empty code or "0"
    // explains nothing, so the message then says only that the parameter was not returned.
    const auto &code = answer->GetStatusCode();
    if (!code.empty() && code != "0")
        return notValid(fmt::format("casa a refuzat parametrul {} (cod {})", name, code));
    return notValid(fmt::format("casa nu a intors parametrul {}", name));
}

// A Daisy read whose refusal or missing field gives the empty text.
Result<std::string> daisyRead(ReadWriteCloserConn &link, const CommandRequest &request,
                              size_t fieldIndex) {
    // A link failure still leaves as an error; daisyIsFiscalized depends on that difference.
    auto answer = TRY(runCommand(link, request));
    if (!answer.IsValidCommand())
        return std::string();
    return field(answer.GetContent(), fieldIndex);
}

Result<std::string> trimmedSetting(ReadWriteCloserConn &link, std::string_view name) {
    return trimSpaceCopy(TRY(retrieveDeviceSetting(link, name)));
}

// The caller must make sure that first + count fits in `fields`, as the indexing is unchecked.
// Indexes start at 1 whatever `first` is: with first = 2, fields[2] gets index 1. Text that is not
// a plain number becomes rate 0 and keeps its place, so later rates do not shift.
std::vector<Vat> vatsFromFields(const std::vector<std::string> &fields, size_t first,
                                size_t count) {
    std::vector<Vat> out;
    for (size_t i = 0; i < count; ++i) {
        auto value = detail::parsePlainDecimal(trimSpace(fields[first + i]));
        out.push_back(Vat{static_cast<int64_t>(i + 1), value.value_or(0)});
    }
    return out;
}

// Empty text stands for a failed read as well as a blank parameter; callers cannot tell them
// apart.
std::string networkSetting(ReadWriteCloserConn &link, std::string_view name) {
    return trimmedSetting(link, name).valueOr("");
}

} // namespace

// The fields are taken by position, so any count other than five is rejected before the indexing.
Result<std::shared_ptr<FirmInformation>> datecsFirmInformation(ReadWriteCloserConn &link) {
    auto answer = TRY(runCommand(link, DatecsFamily().firmInformation()));
    auto fields = answer.GetContent();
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

// Sends four separate reads; one that fails leaves its own field empty and the rest still run, so
// the result is never null. The serial number is not filled here.
std::shared_ptr<FirmInformation> daisyFirmInformation(ReadWriteCloserConn &link) {
    auto firm = std::make_shared<FirmInformation>();
    firm->Cif = retriveDaisyCifNumberInformation(link).valueOr("");
    firm->Headerline1 = retriveDaisyHeaderLineInformation(link, "40").valueOr("");
    firm->Headerline2 = retriveDaisyHeaderLineInformation(link, "41").valueOr("");
    firm->FiscalNumber = retriveDaisySystemParameters(link, "10").valueOr("");
    return firm;
}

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

Result<std::string> retrieveDeviceSettingOrEmpty(ReadWriteCloserConn &link, std::string_view name) {
    return readSetting(link, name, true);
}

Result<std::string> RetriveDeviceBaudRate(ReadWriteCloserConn &link) {
    return trimmedSetting(link, "FpComBaudRate");
}

Result<std::string> RetriveDeviceInterfaceType(ReadWriteCloserConn &link) {
    return trimmedSetting(link, "MainInterfaceType");
}

Result<bool> datecsIsFiscalized(ReadWriteCloserConn &link) {
    return equalFold(TRY(trimmedSetting(link, "Fiscalized")), "1");
}

// The fiscal state is inferred from the customer code: empty or starting with "--" means not
// fiscalized. A refused read arrives as empty text and so gives false; only a link failure gives
// an error.
Result<bool> daisyIsFiscalized(ReadWriteCloserConn &link) {
    auto cif = retriveDaisyCifNumberInformation(link);
    if (!cif.ok())
        return Error("comanda de extragere status fiscalizare invalida");
    return !cif->empty() && !startsWith(*cif, "--");
}

Result<bool> RetriveDeviceIsFiscalized(ReadWriteCloserConn &link) {
    return sequencesOf(link.family()).readIsFiscalized(link);
}

Result<std::string> retriveDaisyCifNumberInformation(ReadWriteCloserConn &link) {
    return daisyRead(link, {DaisyCustomerCode, ""}, 0);
}

Result<std::string> retriveDaisyHeaderLineInformation(ReadWriteCloserConn &link,
                                                      std::string_view index) {
    return daisyRead(link, {DaisyHeaderLine, "R" + std::string(index)}, 0);
}

Result<std::string> retriveDaisySystemParameters(ReadWriteCloserConn &link,
                                                 std::string_view index) {
    // Field 0 repeats the parameter's number.
    return daisyRead(link, {DaisySystemParameter, "R" + std::string(index)}, 1);
}

Result<std::shared_ptr<FirmInformation>> RetriveFirmInformation(ReadWriteCloserConn &link) {
    return sequencesOf(link.family()).readFirmInformation(link);
}

// An empty list means a link failure, a refusal or a field count that differs from the family's
// layout. The count check comes before vatsFromFields because that function indexes without
// checking.
std::vector<Vat> RetrieveVatList(ReadWriteCloserConn &link) {
    const Family &family = link.family();
    auto answer = runCommand(link, family.vatRates());
    if (!answer.ok()) {
        link.log().error().err(answer.error()).msg("problema la extragere");
        return {};
    }
    if (!answer->IsValidCommand())
        return {};
    auto fields = answer->GetContent();
    VatLayout layout = family.vatLayout();
    if (fields.size() != layout.fields)
        return {};
    return vatsFromFields(fields, layout.first, layout.rates);
}

// Asks for slots "R1" to "R10". A link failure stops the loop but keeps the units already read,
// while a refused or malformed slot is skipped, so indexes can have gaps, such as 1 then 3.
std::vector<UnitOfMeasure> RetrieveUnitOfMeasureList(ReadWriteCloserConn &link) {
    std::vector<UnitOfMeasure> units;
    for (int slot = 1; slot <= 10; ++slot) {
        auto answer = runCommand(link, {DaisyUnit, "R" + std::to_string(slot)});
        if (!answer.ok()) {
            link.log().error().err(answer.error()).msg("problema intalnita");
            break;
        }
        auto fields = answer->GetContent();
        if (!answer->IsValidCommand() || fields.size() != 2)
            continue;
        // Keeps the text before the first TAB: "kg\t1" gives "kg". Without a TAB, find returns
        // npos and substr keeps it whole.
        units.push_back(UnitOfMeasure{slot, fields[1].substr(0, fields[1].find('\t'))});
    }
    return units;
}

// Logs refusals too, which readSetting returns without logging.
std::string getMacAddressSetting(ReadWriteCloserConn &link) {
    auto mac = trimmedSetting(link, "LanMAC");
    if (!mac.ok()) {
        link.log().error().err(mac.error()).msg("problema intalnita");
        return {};
    }
    return *mac;
}

// Empty text means the read failed; any value other than "1", even a blank one, gives "Nu".
std::string getDhcpSetting(ReadWriteCloserConn &link) {
    auto dhcp = trimmedSetting(link, "DHCPenable");
    if (!dhcp.ok())
        return {};
    return equalFold(*dhcp, "1") ? "Da" : "Nu";
}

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
