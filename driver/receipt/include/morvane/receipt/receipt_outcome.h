// How a receipt's run tells whoever answers for the receipt how far it got, so that a record of
// it survives a kill or a device that stops answering: once the open is accepted, what the
// receipt is, the number the device gave it and what the device's counters were before it
// (device::ReceiptBasis); that the run decided the receipt failed and ends it without printing
// (a refusal: the receipt is cancelled, or a non-fiscal one closed); that a non-fiscal receipt
// sends its last line next, and that it sent every line and closes next (its lines leave no
// counter to read); and, for a file of stand-alone operations, that its first command goes
// out. A settling then reads the device
// again and learns the receipt's outcome.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/logger.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_work.h"
#include "morvane/device/receipt_counters.h"

namespace morvane::receipt {

// What the receipt code knows once the device accepted the open.
struct ReceiptOpened {
    // A fiscal receipt (else non-fiscal).
    bool fiscal = true;
    // The open answer's first field (on a Datecs device the receipt's number), trimmed.
    std::string receiptNumber;
    // The device's counters before the receipt (fiscal receipts only).
    device::ReceiptBasis basis;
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
    // A receipt file of stand-alone operations (reports, cash, display) sends its first
    // command next; `responseLines` as validated.
    virtual void standAloneStarts(const std::vector<std::string> & /*responseLines*/) {}
    virtual void opened(const ReceiptOpened &opened) = 0;
    // A non-fiscal receipt sends its last line next: from then on the device may have printed
    // every line.
    virtual void lastLine() {}
    // A non-fiscal receipt sent every line: its close goes out next.
    virtual void closing() {}
    // The receipt failed (the device refused a command): the run ends it without printing it.
    virtual void failing() = 0;
    // The receipt's open or its close goes out next: what was told so far must be where a
    // settling after a power loss finds it.
    virtual void beforeOpenOrClose() {}
};

// A link failure of a command that may have printed (the open and everything after it): the
// device may have run it, so the receipt's outcome is unknown until the device is read again.
// The error keeps the link failure's text.
struct OutcomeUnknownDetail {};
Error outcomeUnknown(const Error &linkFailure);
bool isOutcomeUnknown(const Error &err);

// The basis of a fiscal receipt about to open, when someone records it (nothing is read for a
// null `recorder`). A basis that cannot be read is logged; the receipt goes on without it.
device::ReceiptBasis basisBeforeOpen(const ReceiptOutcomeRecorder *recorder,
                                     device::ReadWriteCloserConn &link, const Logger &log);

// Tells `recorder` (when not null) that the open was accepted with these answer fields;
// `opened.receiptNumber` and, for a fiscal receipt, its basis once open are filled here.
void recordOpened(ReceiptOutcomeRecorder *recorder, device::ReadWriteCloserConn &link,
                  ReceiptOpened opened, const std::vector<std::string> &answerFields);

inline void recordFailing(ReceiptOutcomeRecorder *recorder) {
    if (recorder)
        recorder->failing();
}
inline void recordBeforeOpenOrClose(ReceiptOutcomeRecorder *recorder) {
    if (recorder)
        recorder->beforeOpenOrClose();
}
inline void recordLastLine(ReceiptOutcomeRecorder *recorder) {
    if (recorder)
        recorder->lastLine();
}
inline void recordClosing(ReceiptOutcomeRecorder *recorder) {
    if (recorder)
        recorder->closing();
}

} // namespace morvane::receipt
