// What the intake needs of a receipt file's run on the fiscal device: the run itself, given the
// file's text, and the part of its result that the response files, the receipt-number file and
// the failure event are made of. The receipt-file code supplies the run; its result maps field
// by field onto ReceiptRunResult.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "morvane/core/logger.h"

namespace morvane::receipt {
class ReceiptOutcomeRecorder;
}

namespace morvane::intake {

// The numbers of a closed fiscal receipt (texts, empty when the device did not give them).
struct ReceiptNumbers {
    std::string NumarBonCurent;
    std::string NumarRaportZ;
    std::string NumarTotaleBonuriZ;
};

// The result of one receipt file's run.
struct ReceiptRunResult {
    // The response line of every kept command line of the file, in file order.
    std::vector<std::string> ListaComenzi;
    // The file held at least one valid sale line, so a fiscal receipt was opened.
    bool BonVanzare = false;
    // The run ended without error (printed and closed, or nothing needed printing).
    bool BonExecutatCuSucces = false;
    // The numbers of the closed fiscal receipt; present after a printed sale receipt.
    std::optional<ReceiptNumbers> InformatiiNumarBon;
    // Why the run stopped; empty when there is nothing to remark.
    std::string Observatii;
    // A command that may have printed got no answer: the outcome is known only once the device
    // is read again, and the other fields are not the receipt's outcome.
    bool RezultatNecunoscut = false;
    // The stop of the driver closed the device link for good under the run before it ended:
    // what the device did with the receipt is unknown, so nothing answers it now; its record
    // stays for the next start to settle from the device.
    bool interruptedByStop = false;
};

// Validates and runs one receipt file's text on the device; the caller holds the device lock.
// Never fails otherwise: every failure is in the result. A fiscal receipt tells `recorder` (when
// not null) how far it got.
using ReceiptExecutor = std::function<ReceiptRunResult(
    const std::string &text, const Logger &logger, receipt::ReceiptOutcomeRecorder *recorder)>;

} // namespace morvane::intake
