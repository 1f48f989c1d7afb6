// The sequences that differ as a whole between the families, one constant table per family of
// the functions that run them (family_sequences.cpp). Each caller holds the device lock.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "morvane/core/clock.h"
#include "morvane/core/result.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_information.h"
#include "morvane/device/device_settings.h"

namespace morvane::device {

struct FamilySequences {
    // The start-up reads (device_information.cpp).
    Result<std::shared_ptr<DeviceInformation>> (*readInformation)(ReadWriteCloserConn &link,
                                                                  int64_t logicalNumber,
                                                                  std::ostream &console);
    // The firm data and the fiscal state (device_settings.cpp).
    Result<std::shared_ptr<FirmInformation>> (*readFirmInformation)(ReadWriteCloserConn &link);
    Result<bool> (*readIsFiscalized)(ReadWriteCloserConn &link);
    // Closes a receipt left open (fiscal or not); true when the device confirmed it
    // (device_probes.cpp).
    bool (*closeReceiptLeftOpen)(ReadWriteCloserConn &link);
    // Writes the daily totals file of a report answer; gives the text written and leaves how
    // the write went in `written` (daily_totals.cpp).
    std::string (*writeDailyTotals)(const std::vector<std::string> &fields,
                                    const std::vector<Vat> &vats, const std::string &fileName,
                                    Clock &clock, Status *written);
};

const FamilySequences &sequencesOf(const Family &family);

// The start-up reads of each family (device_information.cpp).
Result<std::shared_ptr<DeviceInformation>> retriveDatecsDeviceInformation(ReadWriteCloserConn &link,
                                                                          int64_t logicalNumber,
                                                                          std::ostream &console);
Result<std::shared_ptr<DeviceInformation>> retriveDaisyDeviceInformation(ReadWriteCloserConn &link,
                                                                         int64_t logicalNumber);

// The firm data and the fiscal state of each family (device_settings.cpp).
Result<std::shared_ptr<FirmInformation>> datecsFirmInformation(ReadWriteCloserConn &link);
std::shared_ptr<FirmInformation> daisyFirmInformation(ReadWriteCloserConn &link);
Result<bool> datecsIsFiscalized(ReadWriteCloserConn &link);
Result<bool> daisyIsFiscalized(ReadWriteCloserConn &link);

// Cancels the fiscal receipt; when the device does not confirm it, closes the non-fiscal
// receipt instead (device_probes.cpp).
bool cancelOrCloseNonFiscal(ReadWriteCloserConn &link);

} // namespace morvane::device
