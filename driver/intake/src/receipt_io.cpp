/*
 * Reads receipt files up to a size limit and writes the result files and executed copies. A result
 * goes to a temporary in the same directory, gets its permission bits only once it is on disk, and
 * is then renamed. Recovery after a restart relies on that order and uses ResultFileOfTemporary to
 * get the final name back. Write outcomes are also passed to NoteWrite for the directory
 * concerned.
 */
#include "receipt_io.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "morvane/core/text.h"
#include "morvane/util/disk_space.h"
#include "morvane/util/files.h"
#include "morvane/util/posix.h"

namespace morvane::intake {

// Covers links as well as pipes, directories and devices, so a caller can tell them from a failed
// read.
const Error ErrNotRegularFile("nu este un fisier obisnuit");

namespace {

constexpr std::string_view kTempPrefix = ".morvane-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kReceiptReadChunk = 64 * 1024;

// Tries again when a signal interrupts the open; other errors are left in errno for the caller.
// The mode matters only together with O_CREAT.
int openRetrying(const std::string &path, int flags, mode_t mode = 0) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

std::string baseName(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string JoinPath(const std::string &dir, const std::string &name) {
    if (dir.empty() || dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

Result<ReceiptRead> ReadReceiptFile(const std::string &path, int64_t limit) {
    // O_NONBLOCK: opening a pipe without a writer must not wait for one.
    int raw = openRetrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (raw < 0) {
        // With O_NOFOLLOW, opening a symbolic link fails with ELOOP; it is reported in the same
        // way as other files that are not regular.
        if (errno == ELOOP)
            return Error::wrap(ErrNotRegularFile, "open " + path);
        return systemError("open", path, errno);
    }
    util::UniqueFd fd(raw);
    ReceiptRead read;
    // The type is checked on the open descriptor, so it is that of the very file read below, even
    // if the path is replaced meanwhile.
    if (::fstat(fd.get(), &read.st) != 0)
        return systemError("fstat", path, errno);
    if (!S_ISREG(read.st.st_mode))
        return Error::wrap(ErrNotRegularFile, "open " + path);
    // One byte above the limit is enough to notice an oversize file: with a limit of 10, a file of
    // 25 bytes gives 11 bytes in memory and a size of 25.
    auto wanted = static_cast<size_t>(limit) + 1;
    char chunk[kReceiptReadChunk];
    while (read.bytes.size() < wanted) {
        ssize_t n = ::read(fd.get(), chunk, std::min(sizeof chunk, wanted - read.bytes.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return systemError("read", path, errno);
        if (n == 0)
            break;
        read.bytes.append(chunk, static_cast<size_t>(n));
    }
    // The larger of the two counts, because a file may grow after the fstat: 8 bytes then and 11
    // read now give 11, over a limit of 10. When oversize is set, the bytes may be only the start
    // of the file.
    read.size = std::max<int64_t>(read.st.st_size, static_cast<int64_t>(read.bytes.size()));
    read.oversize = read.size > limit;
    return read;
}

// The reverse of the naming in writeResultFile: ".morvane-a.txt.tmp" gives "a.txt", and other
// names give an empty text. The prefix and suffix cannot overlap in a name, so the length computed
// below cannot wrap; keep that true if either is changed.
std::string ResultFileOfTemporary(std::string_view name) {
    if (!startsWith(name, kTempPrefix) || !endsWith(name, kTempSuffix))
        return {};
    std::string_view inner =
        name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
    // Only result files: the temporaries of other writers end in digits.
    if (!endsWith(inner, ".txt") && !endsWith(inner, ".nrb"))
        return {};
    return std::string(inner);
}

namespace {

Status writeResultFile(const std::string &path, std::string_view bytes, mode_t mode) {
    std::string name = baseName(path);
    // The prefix and suffix take 13 bytes, so with a NAME_MAX of 255 names longer than 242 bytes
    // go this other way.
    if (kTempPrefix.size() + name.size() + kTempSuffix.size() > NAME_MAX)
        return WriteFileAtomically(path, bytes, mode);
    std::string temp =
        JoinPath(util::DirName(path), std::string(kTempPrefix) + name + std::string(kTempSuffix));
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    // Mode 0 marks the file as unfinished; the descriptor already open can still write to it.
    int raw = openRetrying(temp, kFlags, 0);
    // A temporary left by an earlier run is removed and the creation tried once more. O_EXCL
    // ensures that the file written is a new one.
    if (raw < 0 && errno == EEXIST) {
        ::unlink(temp.c_str());
        raw = openRetrying(temp, kFlags, 0);
    }
    if (raw < 0)
        return systemError("open", temp, errno);
    util::UniqueFd fd(raw);
    // The error code is passed in by value, so the unlink cannot change what is reported.
    auto fail = [&](const char *op, int code) -> Status {
        Error err = systemError(op, temp, code);
        ::unlink(temp.c_str());
        return err;
    };
    if (int code = util::WriteEvery(fd.get(), bytes); code != 0)
        return fail("write", code);
    // Must stay before the fchmod, or a crash could leave a file with permission bits but without
    // all its content.
    if (::fsync(fd.get()) != 0)
        return fail("sync", errno);
    // Whole on disk: from here on a restart puts it in place.
    if (::fchmod(fd.get(), mode) != 0)
        return fail("chmod", errno);
    if (int code = fd.close(); code != 0)
        return fail("close", code);
    // Replaces an older result of the same name in one step, so a reader sees either the old file
    // or the whole new one.
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return fail("rename", errno);
    return okStatus();
}

} // namespace

Status WriteResultFile(const std::string &path, std::string_view bytes, mode_t mode) {
    Status done = writeResultFile(path, bytes, mode);
    util::NoteWrite(util::DirName(path), done);
    return done;
}

// Writes directly under the final name, replacing the content of a copy already there, and removes
// the file again if writing fails.
Status WriteExecutedCopy(std::string_view bytes, const std::string &executedDir,
                         const std::string &listedName, const std::string &stamp) {
    std::string copyPath = JoinPath(executedDir, listedName + "_" + stamp + ".txt");
    // Never through a link planted under the name the copy will have.
    int raw = openRetrying(copyPath, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    if (raw < 0) {
        Error failed = systemError("open", copyPath, errno);
        util::NoteWrite(executedDir, failed);
        return Error::wrap(failed, "creare copie in executate");
    }
    util::UniqueFd fd(raw);
    int code = util::WriteEvery(fd.get(), bytes);
    const char *op = "write";
    // The descriptor is closed in either case, but a write error is kept over a close error
    // because it came first.
    if (int closed = fd.close(); code == 0 && closed != 0) {
        code = closed;
        op = "close";
    }
    if (code != 0) {
        ::unlink(copyPath.c_str());
        Error failed = systemError(op, copyPath, code);
        util::NoteWrite(executedDir, failed);
        return Error::wrap(failed, "copiere in executate");
    }
    util::NoteWrite(executedDir, okStatus());
    return okStatus();
}

} // namespace morvane::intake
