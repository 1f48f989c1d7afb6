// The executables an end-to-end test program drives, given to it as its arguments after the
// GoogleTest flags: the driver, the device simulator, then any others the program names.
#pragma once

#include <string>
#include <vector>

namespace morvane::testing {

struct Programs {
    std::string morvane;
    std::string devsim;
    std::vector<std::string> more;
};

inline Programs &programs() {
    static Programs p;
    return p;
}

} // namespace morvane::testing
