// How one command-line device action ended, for the exit code of the run that asked for it.
#pragma once

namespace morvane::device {

enum class ActionOutcome {
    Done,    // the device carried the action out
    Failed,  // the device or the link refused or failed it
    Refused, // its arguments were refused; nothing was sent
};

} // namespace morvane::device
