#include "morvane/receipt/receipt_outcome.h"

#include "morvane/core/text.h"

namespace morvane::receipt {

void recordBeforeOpen(ReceiptOutcomeRecorder *recorder, device::ReadWriteCloserConn &link,
                      ReceiptOpening opening, const Logger &log) {
    if (!recorder)
        return;
    auto counters = device::ReadReceiptCounters(link);
    if (!counters.ok()) {
        log.warn()
            .err(counters.error())
            .msg(
                "Contoarele de bonuri ale casei nu s-au putut citi inainte de deschiderea bonului; "
                "daca driverul se opreste in timpul bonului, rezultatul lui nu se poate stabili la "
                "pornirea urmatoare");
        return;
    }
    opening.counters = *counters;
    recorder->beforeOpen(opening);
}

void recordOpened(ReceiptOutcomeRecorder *recorder, const std::vector<std::string> &fields) {
    if (recorder)
        recorder->opened(fields.empty() ? std::string() : trimSpaceCopy(fields.front()));
}

} // namespace morvane::receipt
