// Shared pieces of the utility tests: the shared temporary folder and log recorder, and the mode
// of a file.
#pragma once

#include <sys/stat.h>

#include <string>

#include "morvane/testing/log_recorder.h"
#include "morvane/testing/temp_dir.h"

namespace morvane::testing {

inline mode_t modeOf(const std::string &path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

} // namespace morvane::testing
