// Small POSIX helpers shared by the file utilities.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "morvane/core/result.h"

namespace morvane::detail {

// Owns one file descriptor; closes it unless release() or close() took it first.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes the descriptor and reports a failing close ("close <path>: ...").
    Status close(const std::string& path);

private:
    int fd_ = -1;
};

// open(2) retried on EINTR; the error reads "open <path>: ...".
Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);
// Writes every byte, retrying short writes and EINTR ("write <path>: ...").
Status writeAll(int fd, std::string_view data, const std::string& path);
// read(2) retried on EINTR ("read <path>: ..."); 0 at the end of the file.
Result<size_t> readSome(int fd, char* buf, size_t size, const std::string& path);
// The folder part of a path ("." when it has none).
std::string dirName(const std::string& path);

} // namespace morvane::detail
