// Changing the VAT rates of the device: groups A to E in order, each a rate or disabled. A
// Datecs device is programmed with command 83 (it answers how many changes it still allows),
// a Daisy device with command 96. Both commands print: the exchange waits for paper and cover.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/result.h"
#include "morvane/device/action_outcome.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_settings.h"

namespace morvane::device {

// "casa nu a confirmat comanda": command 83 was sent but its confirmation never came, so the
// device may or may not have taken the rates.
extern const Error ErrCommandNotConfirmed;

// The data of command 83: every rate with two decimals, each followed by a TAB.
std::string datecsVatParams(const std::vector<double> &rates);

// Exactly 5 rates; gives the remaining VAT changes when the device tells them.
Result<std::optional<int64_t>> programDatecsVatRates(ReadWriteCloserConn &link,
                                                     const std::vector<double> &rates);

// Programs the rates on either device type.
Status SaveVatRates(ReadWriteCloserConn &link, const std::vector<double> &rates);

// A firm not registered for VAT: at least 5 rates, rates 1 to 4 disabled and rate 5 zero.
bool FirmIsNotVatRegistered(const std::vector<Vat> &vats);

// The command-line VAT change of the option "tva": checks the comma-separated entries, fills
// the missing groups as disabled and programs them, printing every outcome on `out`.
ActionOutcome ChangeVatRatesFromCommandLine(ReadWriteCloserConn &link, std::string_view text,
                                            std::ostream &out);

} // namespace morvane::device
