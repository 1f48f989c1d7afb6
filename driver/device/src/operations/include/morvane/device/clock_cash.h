// Small device operations apart from receipts and reports: the device clock, cash in and out,
// the cash drawer, the test non-fiscal receipt and a non-fiscal receipt of free text lines.
// The caller holds the device lock for the whole operation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/result.h"
#include "morvane/core/text.h"
#include "morvane/device/conn.h"

namespace morvane::device {

// The device's clock as it sends it; empty when the answer carries no data field.
Result<std::string> GetDatetime(ReadWriteCloserConn &link);
// Sets the device clock to the computer's local time (the link's clock).
Status SetDatetime(ReadWriteCloserConn &link);
// The clock text written to the device for a local time: Datecs "DD-MM-YY hh:mm:ss" with
// " DST" in summer time and a TAB; Daisy "," and "DD-MM-YY hh:mm:ss".
std::string deviceClockText(SysTime now, DeviceFamily family);

// The amount is sent as given; CashAmountText writes one with two decimals and a point.
Status DepunereNumerar(ReadWriteCloserConn &link, std::string_view amount);
Status RetragereNumerar(ReadWriteCloserConn &link, std::string_view amount);
std::string CashAmountText(double amount);

Status DeschidereSertar(ReadWriteCloserConn &link);

// Stops at the first refused line; a receipt refused in the middle stays open.
Status PrintBonNefiscal(ReadWriteCloserConn &link);
Status PrintBonNefiscalMesajeClient(ReadWriteCloserConn &link,
                                    const std::vector<std::string> &messages);

} // namespace morvane::device
