/*
 * Wraps the POSIX file calls so that interrupted opens, reads and writes are repeated and failures
 * come back as errno codes or as Status values naming the path. The functions that return int give
 * 0 or an errno value, which the Status versions turn into an error for the caller. ReadAll builds
 * its loop on ReadSome.
 */
#include "morvane/util/posix.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace morvane::util {

namespace {

constexpr size_t kReadAllChunk = 64 * 1024;

} // namespace

int UniqueFd::close() {
    // The descriptor is given up before ::close runs, so a second call finds -1 and does nothing.
    // EINTR counts as closed: Linux has already released the number, and a retry could close a
    // file another thread has just opened.
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        return errno;
    return 0;
}

Status UniqueFd::close(const std::string &path) {
    if (int code = close(); code != 0)
        return systemError("close", path, code);
    return okStatus();
}

Result<UniqueFd> OpenFile(const std::string &path, int flags, mode_t mode) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0)
            return UniqueFd(fd);
        if (errno != EINTR)
            return systemError("open", path, errno);
    }
}

int WriteEvery(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // A write that takes nothing without an error would otherwise repeat forever.
        if (n == 0)
            return EIO;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

int AppendWhole(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        int code = n < 0 ? errno : EIO;
        // The descriptor's offset is the end of what this call wrote; cut only when nobody
        // appended after it meanwhile, so another writer's line is never lost.
        off_t end = ::lseek(fd, 0, SEEK_CUR);
        struct stat st {};
        // For example, 4 of 9 bytes go onto a 10-byte file before the disk fills: end and st_size
        // are both 14, so the file is cut back to 10.
        bool ours = done > 0 && end >= static_cast<off_t>(done) && ::fstat(fd, &st) == 0 &&
                    st.st_size == end;
        if (ours) {
            // A cut that fails leaves the piece: nothing more can be done for it here.
            int cut = ::ftruncate(fd, end - static_cast<off_t>(done));
            (void)cut;
        }
        return code;
    }
    return 0;
}

Status WriteAll(int fd, std::string_view data, const std::string &path) {
    if (int code = WriteEvery(fd, data); code != 0)
        return systemError("write", path, code);
    return okStatus();
}

Result<size_t> ReadSome(int fd, char *buf, size_t size, const std::string &path) {
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno != EINTR)
            return systemError("read", path, errno);
    }
}

Status ReadAll(int fd, const std::string &path,
               const std::function<Status(std::string_view)> &sink) {
    std::string buf(kReadAllChunk, '\0');
    for (;;) {
        size_t n = TRY(ReadSome(fd, buf.data(), buf.size(), path));
        if (n == 0)
            return okStatus();
        // The view points into buf, which the next read overwrites, so the sink must copy what it
        // keeps.
        TRY(sink(std::string_view(buf.data(), n)));
    }
}

std::string DirName(const std::string &path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    // Runs of slashes before the last name go too: "a//b" gives "a", and "/b" leaves nothing and
    // so gives "/".
    size_t end = slash;
    while (end > 0 && path[end - 1] == '/')
        --end;
    return end == 0 ? "/" : path.substr(0, end);
}

Status SyncFolder(const std::string &folder) {
    auto fd = TRY(OpenFile(folder, O_RDONLY | O_DIRECTORY));
    // EINVAL means the file system cannot sync a folder; that counts as done.
    if (::fsync(fd.get()) != 0 && errno != EINVAL)
        return systemError("sync", folder, errno);
    return okStatus();
}

} // namespace morvane::util
