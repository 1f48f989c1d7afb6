#include "morvane/util/disk_space.h"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

namespace morvane::util {

namespace {

struct SpaceState {
    std::mutex mu;
    std::set<std::string> full;
    std::shared_ptr<const SpaceObserver> observer;
};

// Never destroyed: a write late in the process's exit still finds it.
SpaceState &state() {
    static SpaceState *s = new SpaceState;
    return *s;
}

std::string absoluteFolder(const std::string &folder) {
    std::error_code ec;
    auto path = std::filesystem::absolute(folder.empty() ? "." : folder, ec).lexically_normal();
    // "/a/b/." reads "/a/b/": the folder without its last separator.
    if (!ec && path.has_relative_path() && !path.has_filename())
        path = path.parent_path();
    return ec ? folder : path.string();
}

} // namespace

bool IsNoSpace(const Error &e) {
    const auto *sys = e.as<SystemDetail>();
    return sys && (sys->code == ENOSPC || sys->code == EDQUOT);
}

void SetSpaceObserver(SpaceObserver observer) {
    auto &s = state();
    std::lock_guard lock(s.mu);
    s.observer = observer ? std::make_shared<const SpaceObserver>(std::move(observer)) : nullptr;
}

void NoteWrite(const std::string &folder, const Status &outcome) {
    bool noSpace = !outcome.ok() && IsNoSpace(outcome.error());
    if (!outcome.ok() && !noSpace)
        return;
    auto &s = state();
    if (!noSpace) {
        // The usual case, kept cheap: nothing is full and the write went well.
        std::lock_guard lock(s.mu);
        if (s.full.empty())
            return;
    }
    SpaceChange change{absoluteFolder(folder), noSpace, noSpace ? outcome.error().text() : ""};
    std::shared_ptr<const SpaceObserver> observer;
    {
        std::lock_guard lock(s.mu);
        bool changed = noSpace ? s.full.insert(change.folder).second : s.full.erase(change.folder);
        if (!changed)
            return;
        observer = s.observer;
    }
    if (observer)
        (*observer)(change);
}

} // namespace morvane::util
