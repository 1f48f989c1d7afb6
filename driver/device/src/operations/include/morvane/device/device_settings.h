// The reads through which the driver learns the device's data: named parameters of a Datecs
// device (command 255), its speed, interface and network settings, whether the device is
// fiscalized, the firm data, the VAT rates and the Daisy units of measure. Every read is an
// internal command; the caller holds the device link alone while it reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/json.h"
#include "morvane/core/result.h"
#include "morvane/device/conn.h"

namespace morvane::device {

// The marks that stand in the VAT list instead of a rate.
inline constexpr double kVatExempt = 100;
inline constexpr double kVatNotTaxable = 100.01;
inline constexpr double kVatDisabled = 100.02;

// One VAT rate of the device: the group's position counted from 1 (1 is group A) and the rate
// in percent, or one of the marks above.
struct Vat {
    int64_t Index = 0;
    double Value = 0;
};
// {"index": ..., "value": ...}
Json VatToJson(const Vat &v);

// One unit of measure of a Daisy device: its slot 1 to 10 and its name.
struct UnitOfMeasure {
    int64_t Index = 0;
    std::string Value;

    bool operator==(const UnitOfMeasure &) const = default;
};
Json UnitOfMeasureToJson(const UnitOfMeasure &u);

struct HeaderFooterText {
    int64_t Index = 0;
    std::string Text;

    bool operator==(const HeaderFooterText &) const = default;
};

// The firm data of the device.
struct FirmInformation {
    std::string SerialNumber; // Datecs only
    std::string FiscalNumber;
    std::string Cif;
    std::string Headerline1;
    std::string Headerline2;
    // Filled only by the firm data of the local API.
    std::vector<std::shared_ptr<HeaderFooterText>> HeaderLines;
    std::vector<std::shared_ptr<HeaderFooterText>> FooterLines;
};
// {"serialNumber", "fiscalNumber", "cif", "headerLineOne", "headerLineTwo", "headerLines",
// "footerLines"} in this order.
Json FirmInformationToJson(const FirmInformation &f);

// "comanda nu este valida": the device refused a read or answered it without its value.
extern const Error ErrCommandNotValid;

// Command 255: the value of a named parameter of a Datecs device. A link failure is logged and
// returned unchanged; a refusal and an answer without a value wrap ErrCommandNotValid.
Result<std::string> retrieveDeviceSetting(ReadWriteCloserConn &link, std::string_view name);
// The same, but an answer accepted without a value gives the empty text.
Result<std::string> retrieveDeviceSettingOrEmpty(ReadWriteCloserConn &link, std::string_view name);

// "FpComBaudRate" and "MainInterfaceType", trimmed.
Result<std::string> RetriveDeviceBaudRate(ReadWriteCloserConn &link);
Result<std::string> RetriveDeviceInterfaceType(ReadWriteCloserConn &link);
Result<bool> RetriveDeviceIsFiscalized(ReadWriteCloserConn &link);

// Daisy reads: the firm's fiscal code (99), one header line (149 "R<index>") and one system
// parameter (150 "R<index>"). A refusal or a missing field gives the empty text.
Result<std::string> retriveDaisyCifNumberInformation(ReadWriteCloserConn &link);
Result<std::string> retriveDaisyHeaderLineInformation(ReadWriteCloserConn &link,
                                                      std::string_view index);
Result<std::string> retriveDaisySystemParameters(ReadWriteCloserConn &link, std::string_view index);

// Datecs: command 123; Daisy: four reads whose failures leave their fields empty.
Result<std::shared_ptr<FirmInformation>> RetriveFirmInformation(ReadWriteCloserConn &link);

// Seven rates on a Datecs device, four on a Daisy device; empty when the read fails.
std::vector<Vat> RetrieveVatList(ReadWriteCloserConn &link);
// The units of slots 1 to 10 that the device has, in slot order; a link failure ends the
// reads and keeps what came.
std::vector<UnitOfMeasure> RetrieveUnitOfMeasureList(ReadWriteCloserConn &link);

// The network settings of a Datecs device; each is empty when its read fails.
std::string getMacAddressSetting(ReadWriteCloserConn &link);
std::string getDhcpSetting(ReadWriteCloserConn &link); // "Da" or "Nu"
std::string getIpAddressSetting(ReadWriteCloserConn &link);
std::string getNetmaskSetting(ReadWriteCloserConn &link);
std::string getGatewaySetting(ReadWriteCloserConn &link);
std::string getPrimaryDnsSetting(ReadWriteCloserConn &link);
std::string getSecondaryDnsSetting(ReadWriteCloserConn &link);
std::string getCommandPortSetting(ReadWriteCloserConn &link);

} // namespace morvane::device
