// Folders and files of the fuzz targets whose parsers read from the disk. They are made under
// TMPDIR (scripts/fuzz points it at memory) and left for the end of the process.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace morvane::fuzzing {

// A new folder "morvane-fuzz-<name>-XXXXXX" in TMPDIR, else in /tmp.
inline std::string folder(std::string_view name) {
    const char *tmp = std::getenv("TMPDIR");
    std::string dir =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/morvane-fuzz-" + std::string(name) + "-XXXXXX";
    if (!::mkdtemp(dir.data()))
        std::abort();
    return dir;
}

// Replaces the file's content with `bytes` (mode 0600 when it is created).
inline void writeFile(const std::string &path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    ::close(fd);
}

} // namespace morvane::fuzzing
