// The device-lock handle and its release. A LockFile is one open handle on a lock file holding
// (or not) an exclusive advisory whole-file lock taken with flock(2): it excludes every other
// handle of the same file, in this process as in others, and never touches the file's content.
// Every user makes a fresh handle for each use, tries it (repeatedly, during one wait) and gives
// it to UnlockFile when done.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "morvane/core/logger.h"
#include "morvane/core/result.h"

namespace morvane {

class LockFile {
public:
    explicit LockFile(std::string path) : path_(std::move(path)) {}
    LockFile(LockFile &&other) noexcept;
    LockFile &operator=(LockFile &&other) noexcept;
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;
    // Closing the handle releases a lock it still holds.
    ~LockFile();

    // One exclusive, non-blocking try. The file is opened on the first try (read-only, created
    // with mode 0600 when missing). True when this handle holds the lock (also when it already
    // did), false when another handle holds it; an error when the file cannot be opened or
    // locked.
    Result<bool> tryLock();
    // Releases the lock and closes the file; nothing to do when the handle holds no lock.
    Status unlock();

    bool locked() const { return locked_; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    bool locked_ = false;
};

// Releases the device lock held by `lock` (the lock file stays on disk) and logs the outcome:
// info "Receipt file unlocked for the next printing...", or the error with
// "Eroare unlock fisier lock".
void UnlockFile(LockFile &lock, const Logger &logger);
// The same with the receipt id in the messages: "Receipt [<id>] - File unlocked for the next
// printing..." and "Receipt [<id>] - Eroare unlock fisier lock ".
void UnlockFileWithReceiptID(LockFile &lock, std::string_view receiptId, const Logger &logger);

} // namespace morvane
