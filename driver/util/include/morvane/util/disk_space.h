// Which folders the driver could not write for lack of space. A shop is told once when a
// folder fills and once when it takes a file again, not at every failed write or retry: the
// writers of the driver's files report each outcome here, and the start-up's observer says it
// on the console and in the log.
#pragma once

#include <functional>
#include <string>

#include "morvane/core/result.h"

namespace morvane::util {

// No room on the file system (ENOSPC, or the user's quota: EDQUOT) anywhere in the chain.
bool IsNoSpace(const Error &e);

struct SpaceChange {
    std::string folder; // absolute
    bool full = false;  // true: a write failed for lack of space; false: it takes files again
    std::string error;  // the failure's text (when full)
};
using SpaceObserver = std::function<void(const SpaceChange &)>;

// The observer told of every change; none by default (an empty function removes it). It is
// called on the task whose write changed the state, outside every lock of this unit.
void SetSpaceObserver(SpaceObserver observer);

// A write into `folder` ended with `outcome`: a failure for lack of space marks the folder full
// (told once), a success marks a full folder writable again (told once); other failures change
// nothing.
void NoteWrite(const std::string &folder, const Status &outcome);

} // namespace morvane::util
