// The notices of a full disk for the driver's files (the log file tells its own, log.cpp).
#include <fmt/format.h>

#include "morvane/core/text.h"
#include "morvane/log/log.h"
#include "morvane/util/disk_space.h"

namespace morvane {

namespace {

void tell(const Logger &log, const std::function<std::vector<std::string>()> &waitingReceipts,
          const util::SpaceChange &change) {
    if (!change.full) {
        log.warn()
            .str("folder", change.folder)
            .msg(fmt::format("Spatiul pe disc a revenit in folderul {}: fisierele driverului se "
                             "scriu din nou acolo",
                             change.folder));
        return;
    }
    std::vector<std::string> waiting;
    if (waitingReceipts)
        waiting = waitingReceipts();
    std::string text = fmt::format("Nu mai este loc pe disc in folderul {}: fisierele driverului "
                                   "nu se pot scrie acolo pana nu se elibereaza spatiu",
                                   change.folder);
    JsonArray names;
    for (const auto &name : waiting)
        names.emplace_back(name);
    if (!waiting.empty())
        text += "; bonuri tiparite care isi asteapta raspunsul: " + joinText(waiting, ", ");
    LogEvent record = log.error();
    record.err(Error(change.error)).str("folder", change.folder);
    if (!waiting.empty())
        record.json("bonuriInAsteptare", Json(std::move(names)));
    record.msg(text);
}

} // namespace

void TellFullDisks(const Logger &log, std::function<std::vector<std::string>()> waitingReceipts) {
    util::SetSpaceObserver([log, waiting = std::move(waitingReceipts)](
                               const util::SpaceChange &change) { tell(log, waiting, change); });
}

void StopTellingFullDisks() { util::SetSpaceObserver({}); }

} // namespace morvane
