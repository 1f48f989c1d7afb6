/*
 * Turns answers to printing commands into events by comparing each with the state left by the
 * previous one. conditionOf reduces an answer to one condition; observe emits on a change and then
 * stores it, all under one mutex. Emitters therefore run with the mutex held and must not call
 * observe on the same object.
 */
#include "morvane/device/paper_events.h"

#include "morvane/device/frame_format.h"

namespace morvane::device {

namespace {

constexpr const char *kPaperOut = "paper_out";
constexpr const char *kCoverOpen = "cover_open";

std::string conditionOf(const Response &r, const FrameFormat &format) {
    // Missing paper outranks an open cover: with both, only paper_out is reported.
    if (r.PaperIsNeeded())
        return kPaperOut;
    if (format.readsCoverAndLowPaper && r.CoverIsOpen())
        return kCoverOpen;
    return {};
}

} // namespace

void PaperEventState::observe(const Response *answer, DeviceFamily family,
                              const EventEmitter &emit) {
    if (answer == nullptr)
        return;
    const FrameFormat &format = frameFormat(family);
    std::string condition = conditionOf(*answer, format);
    // Missing paper or an open cover clears the low state, so paper_low can be emitted again
    // afterwards.
    bool lowNow = condition.empty() && format.readsCoverAndLowPaper && answer->PaperIsLow();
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
