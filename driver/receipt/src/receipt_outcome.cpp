/*
 * Marks errors that leave the device's state in doubt and gives an optional recorder the facts of
 * an opened receipt. Doubt is carried as a typed detail, so callers test the type and not the
 * text. The counters read before the open come back through recordOpened, which completes them for
 * fiscal receipts once the number is known. With a null recorder, neither step touches the device.
 */
#include "morvane/receipt/receipt_outcome.h"

#include "morvane/core/text.h"

namespace morvane::receipt {

Error outcomeUnknown(const Error &linkFailure) {
    return Error::withDetail(linkFailure.text(), OutcomeUnknownDetail{}, linkFailure);
}

bool isOutcomeUnknown(const Error &err) { return err.as<OutcomeUnknownDetail>() != nullptr; }

device::ReceiptBasis basisBeforeOpen(const ReceiptOutcomeRecorder *recorder,
                                     device::ReadWriteCloserConn &link, const Logger &log) {
    if (!recorder)
        return {};
    auto basis = device::ReceiptBasisBeforeOpen(link);
    if (basis.ok())
        return *basis;
    log.warn()
        .err(basis.error())
        .msg("Contoarele de bonuri ale casei nu s-au putut citi inainte de deschiderea bonului; "
             "daca driverul se opreste in timpul bonului, rezultatul lui nu se poate stabili la "
             "pornirea urmatoare");
    return {};
}

void recordOpened(ReceiptOutcomeRecorder *recorder, device::ReadWriteCloserConn &link,
                  ReceiptOpened opened, const std::vector<std::string> &answerFields) {
    if (!recorder)
        return;
    // An answer without fields gives an empty receipt number.
    opened.receiptNumber = answerFields.empty() ? std::string() : trimSpaceCopy(answerFields[0]);
    if (opened.fiscal)
        opened.basis = device::ReceiptBasisOnceOpen(link, opened.basis, opened.receiptNumber);
    else
        opened.basis = {};
    recorder->opened(opened);
}

} // namespace morvane::receipt
