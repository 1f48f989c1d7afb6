#include "morvane/util/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace morvane {

LockFile::LockFile(LockFile &&other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)),
      locked_(std::exchange(other.locked_, false)) {}

LockFile &LockFile::operator=(LockFile &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

LockFile::~LockFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

namespace {

// Whether the open file `fd` is still the file at `path`: a holder that cleans up the lock file
// removes it while it still holds the lock, and a lock taken afterwards on the removed file
// excludes nobody who opens the path anew.
bool stillAtPath(int fd, const std::string &path) {
    struct stat held {
    }, current{};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &current) == 0 &&
           held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

// How often a try starts again on a lock file that was replaced under it.
constexpr int kReplacedFileRetries = 8;

} // namespace

Result<bool> LockFile::tryLock() {
    if (locked_)
        return true;
    for (int attempt = 0; attempt < kReplacedFileRetries; ++attempt) {
        while (fd_ < 0) {
            fd_ = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd_ < 0 && errno != EINTR)
                return systemError("open", path_, errno);
        }
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                return false;
            if (errno != EINTR)
                return systemError("flock", path_, errno);
        }
        if (stillAtPath(fd_, path_)) {
            locked_ = true;
            return true;
        }
        ::flock(fd_, LOCK_UN);
        ::close(std::exchange(fd_, -1));
    }
    return false;
}

Status LockFile::unlock() {
    if (!locked_)
        return okStatus();
    if (::flock(fd_, LOCK_UN) != 0)
        return systemError("flock", path_, errno);
    locked_ = false;
    ::close(std::exchange(fd_, -1));
    return okStatus();
}

namespace {
void unlockAndLog(LockFile &lock, const Logger &logger, std::string_view released,
                  std::string_view failed) {
    if (auto done = lock.unlock(); !done.ok()) {
        logger.error().err(done.error()).msg(failed);
        return;
    }
    logger.info().msg(released);
}
} // namespace

void UnlockFile(LockFile &lock, const Logger &logger) {
    unlockAndLog(lock, logger, "Receipt file unlocked for the next printing...",
                 "Eroare unlock fisier lock");
}

void UnlockFileWithReceiptID(LockFile &lock, std::string_view receiptId, const Logger &logger) {
    unlockAndLog(lock, logger,
                 fmt::format("Receipt [{}] - File unlocked for the next printing...", receiptId),
                 fmt::format("Receipt [{}] - Eroare unlock fisier lock ", receiptId));
}

} // namespace morvane
