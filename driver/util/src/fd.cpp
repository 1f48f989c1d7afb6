/*
 * Wraps the POSIX file calls so that failures come back as errors carrying the call's name and
 * path, and opening, reading and writing carry on after a signal interrupts them.
 */
#include "fd.h"

#include <fcntl.h>

#include <cerrno>

namespace morvane::detail {

Status UniqueFd::close(const std::string& path) {
    // Emptied before closing, so a second call finds -1 and succeeds without touching a descriptor
    // number that may have been reused.
    int fd = std::exchange(fd_, -1);
    // The descriptor is gone after close(2) whatever it returns; EINTR is not retried.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return systemError("close", path, errno);
    return okStatus();
}

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return systemError("open", path, errno);
    }
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemError("write", path, errno);
        }
        // write may accept only part of the data; the loop goes on with the rest.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return okStatus();
}

Result<size_t> readSome(int fd, char* buf, size_t size, const std::string& path) {
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return systemError("read", path, errno);
    }
}

std::string dirName(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    size_t end = slash;
    while (end > 0 && path[end - 1] == '/') --end;
    // Reaching 0 means only slashes came before the name: "/a" gives "/", while "a//b" gives "a".
    return end == 0 ? "/" : path.substr(0, end);
}

} // namespace morvane::detail
