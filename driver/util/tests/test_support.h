// Shared pieces of the utility tests: the shared temporary folder and log recorder, and the mode
// of a file.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <string>

#include "morvane/testing/log_recorder.h"
#include "morvane/testing/temp_dir.h"

namespace morvane::testing {

inline mode_t modeOf(const std::string &path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Files of this process cannot grow past `bytes` while it lives: a write that would is cut at the
// limit and the next one fails with EFBIG, as a full disk cuts and refuses them.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old);
        oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited{bytes, old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldSignal);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    rlimit old{};
    void (*oldSignal)(int) = nullptr;
};

} // namespace morvane::testing
