// The notices of a full disk for the driver's files (the log file tells its own, log.cpp).
#include <fmt/format.h>

#include "morvane/core/text.h"
#include "morvane/log/log.h"
#include "morvane/util/disk_space.h"

namespace morvane {

namespace {

JsonArray jsonNames(const std::vector<std::string> &names) {
    JsonArray out;
    for (const auto &name : names)
        out.emplace_back(name);
    return out;
}

// Turns one change of a folder's space into one log record: a warning when space is back,
// otherwise an error that names the receipts still waiting.
void tell(const Logger &log, const std::function<ReceiptsWaiting()> &waitingReceipts,
          const util::SpaceChange &change) {
    if (!change.full) {
        log.warn()
            .str("folder", change.folder)
            .msg(fmt::format("Spatiul pe disc a revenit in folderul {}: fisierele driverului se "
                             "scriu din nou acolo",
                             change.folder));
        return;
    }
    // Asked for only when a folder is full, so the names are those waiting at that moment. Calling
    // an empty std::function would throw; without a callback both lists stay empty and the notice
    // names the folder alone.
    ReceiptsWaiting waiting;
    if (waitingReceipts)
        waiting = waitingReceipts();
    std::string text = fmt::format("Nu mai este loc pe disc in folderul {}: fisierele driverului "
                                   "nu se pot scrie acolo pana nu se elibereaza spatiu",
                                   change.folder);
    if (!waiting.answers.empty())
        text += "; bonuri tiparite care isi asteapta raspunsul: " + joinText(waiting.answers, ", ");
    if (!waiting.executedCopies.empty())
        text += "; bonuri tiparite, cu raspunsul scris, care isi asteapta copia in executate: " +
                joinText(waiting.executedCopies, ", ");
    LogEvent record = log.error();
    record.err(Error(change.error)).str("folder", change.folder);
    // The names go out twice, joined in the message and as a JSON array in a field; an empty list
    // leaves its field out.
    if (!waiting.answers.empty())
        record.json("bonuriInAsteptare", Json(jsonNames(waiting.answers)));
    if (!waiting.executedCopies.empty())
        record.json("bonuriFaraCopie", Json(jsonNames(waiting.executedCopies)));
    record.msg(text);
}

} // namespace

// The observer keeps its own copy of the logger and the callback, so whatever the callback refers
// to must live until the observer is replaced.
void TellFullDisks(const Logger &log, std::function<ReceiptsWaiting()> waitingReceipts) {
    util::SetSpaceObserver([log, waiting = std::move(waitingReceipts)](
                               const util::SpaceChange &change) { tell(log, waiting, change); });
}

void StopTellingFullDisks() { util::SetSpaceObserver({}); }

} // namespace morvane
