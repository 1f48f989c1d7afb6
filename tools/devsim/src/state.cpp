/*
 * Builds the starting state of a simulated fiscal printer for one of two device families. Each
 * family has its own builder that fills the identity, printed texts, VAT table and parameters, and
 * whatever it does not set keeps the default of DeviceState. defaultState picks the builder and
 * then sizes the daily totals from the VAT table the builder chose.
 */
#include "devsim/state.h"

namespace devsim {
namespace {

DeviceState datecsDefaults() {
    DeviceState s;
    s.modelName = "FP-700";
    s.firmwareRevision = "1.00RO";
    s.firmwareDate = "15Jan25";
    s.firmwareTime = "1200";
    s.firmwareChecksum = "A1B2";
    s.switches = "00000000";
    s.serialNumber = "DT100001";
    s.fiscalNumber = "4000100001";
    s.cif = "RO12345678";
    s.headerLines = {"MAGAZIN DEMO SRL", "STR. PRINCIPALA 1", "BUCURESTI"};
    s.footerLines = {"VA MULTUMIM"};
    // Rates are in hundredths, so 2100 reads 21.00 in the JSON form. The disabled slots stay in
    // the list to keep all seven positions.
    s.vats = {2100, 1100, 0, kVatDisabled, kVatDisabled, kVatDisabled, kVatDisabled};
    s.params = {
        {"Fiscalized", "1"},
        {"FpComBaudRate", "9"},
        {"MainInterfaceType", "4"},
        {"LanMAC", "00:11:22:33:44:55"},
        {"DHCPenable", "0"},
        {"LAN_IP", "192.0.2.10"},
        {"LAN_NetMask", "255.255.255.0"},
        {"LAN_Gateway", "192.0.2.1"},
        {"LAN_PriDNS", "192.0.2.1"},
        {"LAN_SecDNS", "192.0.2.2"},
        {"LANport_fpCommands", "3999"},
        {"LastConnectionDate", "15-01-25 10:20:30"},
        {"LastConnectionZrepNum", "0"},
        {"LastConnectionState", "1"},
        {"LastConnectionErrorCode", "0"},
        {"UserIsVatRegistered", "1"},
        {"Block24h", "00-00-00 00:00:00"},
    };
    return s;
}

DeviceState daisyDefaults() {
    DeviceState s;
    s.modelName = "ExpertSX";
    s.firmwareRevision = "ExpertSX01";
    s.firmwareDate = "15Jan25";
    s.firmwareTime = "1200";
    s.firmwareChecksum = "C3D4";
    s.switches = "00000000";
    s.serialNumber = "DY200001";
    s.fiscalNumber = "4000200001";
    s.cif = "RO87654321";
    s.headerLines = {"MAGAZIN DEMO SRL", "STR. PRINCIPALA 1", "BUCURESTI"};
    s.footerLines = {"VA MULTUMIM"};
    s.vats = {2100, 1100, 0, kVatExempt};
    s.units = {"BUC", "KG", "L", "M", "", "", "", "", "", ""};
    s.systemParams = {{"13", "01"}};
    return s;
}

} // namespace

DeviceState defaultState(Family family) {
    DeviceState s = family == Family::Datecs ? datecsDefaults() : daisyDefaults();
    // Has to follow the choice of family: there is one total per VAT slot, seven for Datecs and
    // four for Daisy.
    s.dailyVatTotals.assign(s.vats.size(), 0);
    return s;
}

} // namespace devsim
