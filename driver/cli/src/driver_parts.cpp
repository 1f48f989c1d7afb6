// The one place where the driver's components are bound into the start-up.
#include "morvane/cli/driver_parts.h"

#include "morvane/device/anaf_sync_status.h"
#include "morvane/device/clock_cash.h"
#include "morvane/device/vat_programming.h"

namespace morvane::cli {

namespace {

DeviceOperations builtOperations() {
    DeviceOperations ops;
    ops.getReportZSyncStatus = [](Link &link) { return device::GetReportZSyncStatus(link); };
    ops.getDatetime = [](Link &link) { return device::GetDatetime(link); };
    ops.setDatetime = [](Link &link) { return device::SetDatetime(link); };
    ops.printBonNefiscal = [](Link &link) { return device::PrintBonNefiscal(link); };
    ops.printBonNefiscalMesajeClient = [](Link &link, const std::vector<std::string> &lines) {
        return device::PrintBonNefiscalMesajeClient(link, lines);
    };
    ops.depunereNumerar = [](Link &link, std::string_view amount) {
        return device::DepunereNumerar(link, amount);
    };
    ops.retragereNumerar = [](Link &link, std::string_view amount) {
        return device::RetragereNumerar(link, amount);
    };
    ops.deschidereSertar = [](Link &link) { return device::DeschidereSertar(link); };
    ops.changeVatRates = [](Link &link, std::string_view rates, std::ostream &out) {
        return device::ChangeVatRatesFromCommandLine(link, rates, out);
    };
    return ops;
}

} // namespace

DriverParts BuiltParts() {
    DriverParts parts;
    parts.operations = builtOperations();
    return parts;
}

} // namespace morvane::cli
