// The driver's small POSIX toolkit: an owned descriptor, open, read and write loops that retry
// what the system interrupts, the folder of a path and the sync of a folder. Every component
// uses these instead of its own loop over write(2).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "morvane/core/result.h"

namespace morvane::util {

// Owns one file descriptor; closes it unless release() or close() took it first.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor up to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }
    // Closes it, for a holder to whom a failing close tells nothing.
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Closes it now: 0, or the errno of a failing close. The descriptor is gone after close(2)
    // whatever it returns, so EINTR counts as closed and is not retried.
    int close();
    // The same as an error ("close <path>: ...").
    Status close(const std::string &path);

private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC, retried on EINTR; the error reads "open <path>: ...".
Result<UniqueFd> OpenFile(const std::string &path, int flags, mode_t mode = 0);

// Writes every byte of `data`, retrying short writes and EINTR: 0, or the errno of the write
// that failed (EIO for one that wrote nothing).
int WriteEvery(int fd, std::string_view data);
// The same as an error ("write <path>: ...").
Status WriteAll(int fd, std::string_view data, const std::string &path);

// Appends `data` whole or not at all to a file opened with O_APPEND: when the writes stop short
// (a full disk), the part already written is cut off again, so the file never ends in a piece
// of it. 0, or the errno of the write that failed.
int AppendWhole(int fd, std::string_view data);

// read(2) retried on EINTR ("read <path>: ..."); 0 at the end of the file.
Result<size_t> ReadSome(int fd, char *buf, size_t size, const std::string &path);
// Reads the descriptor to its end in chunks handed to `sink`; the sink's error stops it.
Status ReadAll(int fd, const std::string &path,
               const std::function<Status(std::string_view)> &sink);

// The folder part of a path ("." when it has none, "/" for a file in the root).
std::string DirName(const std::string &path);

// Syncs a folder, so that an entry just created or renamed in it survives a power loss. A file
// system that cannot sync a folder (EINVAL) has nothing to sync. Errors: "open <folder>: ...",
// "sync <folder>: ...".
Status SyncFolder(const std::string &folder);

} // namespace morvane::util
