#include "morvane/device/paper_events.h"

namespace morvane::device {

namespace {

constexpr const char *kPaperOut = "paper_out";
constexpr const char *kCoverOpen = "cover_open";

std::string conditionOf(const Response &r, const Family &family) {
    if (r.PaperIsNeeded())
        return kPaperOut;
    if (family.readsCoverAndLowPaper() && r.CoverIsOpen())
        return kCoverOpen;
    return {};
}

} // namespace

void PaperEventState::observe(const Response *answer, const Family &family,
                              const EventEmitter &emit) {
    if (answer == nullptr)
        return;
    std::string condition = conditionOf(*answer, family);
    bool lowNow = condition.empty() && family.readsCoverAndLowPaper() && answer->PaperIsLow();
    std::lock_guard lock(mu_);
    if (condition != current_ && emit) {
        if (condition == kPaperOut)
            emit("paper_out", "Lipsă hârtie. Schimbați rola; tipărirea continuă automat.", {});
        else if (condition == kCoverOpen)
            emit("cover_open",
                 "Capacul casei este deschis. Închideți-l; tipărirea continuă automat.", {});
        else
            emit("paper_ok", "Tipărirea a fost reluată.", {});
    }
    current_ = condition;
    if (lowNow && !low_ && emit)
        emit("paper_low", "Hârtia din casă se termină. Pregătiți o rolă nouă.", {});
    low_ = lowNow;
}

PaperEventState &ProcessPaperEvents() {
    static PaperEventState state;
    return state;
}

} // namespace morvane::device
