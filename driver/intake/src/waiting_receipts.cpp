/*
 * Keeps one process-wide list of receipt names, each tagged with what it waits for. Noting a
 * receipt adds or retags its name, forgetting removes it, and the queries filter by tag. All of
 * them take the same mutex, and queries return copies, so a result may be outdated once the lock
 * is released.
 */
#include "morvane/intake/waiting_receipts.h"

#include <algorithm>
#include <mutex>

#include "morvane/core/text.h"

namespace morvane::intake {

namespace {

struct Waiting {
    std::mutex lock;
    // Each name, and what it waits for.
    std::vector<std::pair<std::string, WaitingFor>> names;
};

Waiting &waiting() {
    static Waiting w;
    return w;
}

// The predicate runs with the lock held, so it must not call back into this list: std::mutex is
// not recursive.
template <typename Pred> std::vector<std::string> namesOf(Pred wanted) {
    Waiting &w = waiting();
    std::lock_guard guard(w.lock);
    std::vector<std::string> out;
    for (const auto &[name, what] : w.names)
        if (wanted(what))
            out.push_back(name);
    return out;
}

} // namespace

std::vector<std::string> ReceiptsWaitingForSpace() {
    return namesOf([](WaitingFor w) { return w != WaitingFor::ExecutedCopy; });
}

std::vector<std::string> PrintedReceiptsWaiting() {
    return namesOf([](WaitingFor w) { return w == WaitingFor::Answer; });
}

std::vector<std::string> ReceiptsWaitingForTheirCopy() {
    return namesOf([](WaitingFor w) { return w == WaitingFor::ExecutedCopy; });
}

void NoteWaitingForSpace(const std::string &receipt, WaitingFor what) {
    Waiting &w = waiting();
    std::lock_guard guard(w.lock);
    auto it = std::find_if(w.names.begin(), w.names.end(),
                           [&](const auto &n) { return n.first == receipt; });
    // Writing never replaces an earlier tag: Answer then Writing stays Answer, while Writing then
    // Answer becomes Answer. Names therefore stay unique.
    if (it == w.names.end())
        w.names.emplace_back(receipt, what);
    else if (what != WaitingFor::Writing)
        it->second = what;
}

void ForgetWaitingForSpace(const std::string &receipt) {
    Waiting &w = waiting();
    std::lock_guard guard(w.lock);
    // An unknown name leaves the list unchanged.
    std::erase_if(w.names, [&](const auto &n) { return n.first == receipt; });
}

std::string NotTakenWhileWaitingText(const std::vector<std::string> &waiting) {
    return "Bonul nu a fost preluat: raspunsul bonurilor tiparite " + joinText(waiting, ", ") +
           " nu a putut fi scris inca (disc plin); bonurile noi se preiau dupa ce se elibereaza "
           "spatiu si raspunsul lor este scris";
}

} // namespace morvane::intake
