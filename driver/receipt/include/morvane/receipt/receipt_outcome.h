// How a fiscal receipt's run tells whoever answers for the receipt how far it got, so that a
// record of it survives a kill: just before the open, what the device's counters say then; once
// the open is accepted, the number the device gave the receipt. A start after a kill compares
// the counters again and so learns whether the receipt was closed. Non-fiscal receipts have no
// counter that tells, and tell nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/logger.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_work.h"
#include "morvane/device/receipt_counters.h"

namespace morvane::receipt {

// What the receipt code knows just before the open.
struct ReceiptOpening {
    device::ReceiptCounters counters;
    std::string serialNumber;
    // EcrMode 0: a closed receipt has its Z numbers on a Datecs device.
    bool normalMode = true;
    // A receipt file's response lines as validated (every line "Ok"); empty for a JSON receipt.
    std::vector<std::string> responseLines;
};

class ReceiptOutcomeRecorder {
public:
    virtual ~ReceiptOutcomeRecorder() = default;
    // A receipt file's run validated every line and sends its first command next (`start`
    // says whether it is a fiscal receipt, with its response lines). An error: the run sends
    // nothing and ends with the error's text as its remark.
    virtual Status beforeFirstCommand(device::ReadWriteCloserConn & /*link*/,
                                      const device::DeviceWorkStart & /*start*/) {
        return okStatus();
    }
    virtual void beforeOpen(const ReceiptOpening &opening) = 0;
    // The open was accepted; the first field of its answer (on a Datecs device the receipt's
    // number), empty when the answer has none.
    virtual void opened(std::string_view firstField) = 0;
};

// Reads the counters and hands them to `recorder` (nothing when it is null). Counters that
// cannot be read are logged and the receipt goes on as before, without a record.
void recordBeforeOpen(ReceiptOutcomeRecorder *recorder, device::ReadWriteCloserConn &link,
                      ReceiptOpening opening, const Logger &log);

// Tells `recorder` (when not null) that the open was accepted with these answer fields.
void recordOpened(ReceiptOutcomeRecorder *recorder, const std::vector<std::string> &fields);

} // namespace morvane::receipt
