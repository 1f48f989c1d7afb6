#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "morvane/core/random.h"
#include "morvane/util/files.h"
#include "morvane/util/posix.h"

namespace morvane {

namespace {

constexpr int kTempNameTries = 10000;

struct TempFile {
    util::UniqueFd fd;
    std::string path;
};

// Step 1: a new file beside the target, created exclusively with mode 0600 before any byte is
// written; a name already taken is replaced by another.
Result<TempFile> createTemp(const std::string &target) {
    std::string prefix = util::DirName(target) + "/.morvane-";
    int lastErrno = EEXIST;
    for (int i = 0; i < kTempNameTries; ++i) {
        std::string name = prefix + std::to_string(RandomBelow(uint64_t{1} << 32)) + ".tmp";
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            return TempFile{util::UniqueFd(fd), std::move(name)};
        lastErrno = errno;
        if (lastErrno != EEXIST && lastErrno != EINTR)
            break;
    }
    return systemError("createtemp", prefix + "*.tmp", lastErrno);
}

// Steps 2 to 4: final mode, bytes, sync (when `sync`), close, rename.
Status fillAndRename(TempFile &temp, const std::string &target, std::string_view data, mode_t mode,
                     bool sync) {
    if (::fchmod(temp.fd.get(), mode) != 0)
        return systemError("chmod", temp.path, errno);
    TRY(util::WriteAll(temp.fd.get(), data, temp.path));
    if (sync && ::fsync(temp.fd.get()) != 0)
        return systemError("sync", temp.path, errno);
    TRY(temp.fd.close(temp.path));
    if (::rename(temp.path.c_str(), target.c_str()) != 0)
        return systemError("rename", temp.path + " " + target, errno);
    return okStatus();
}

Status writeAtomically(const std::string &path, std::string_view data, mode_t mode, bool sync) {
    auto temp = TRY(createTemp(path));
    Status done = fillAndRename(temp, path, data, mode, sync);
    if (!done.ok()) {
        temp.fd.reset();
        ::unlink(temp.path.c_str());
    }
    return done;
}

} // namespace

Status WriteFileAtomically(const std::string &path, std::string_view data, mode_t mode) {
    return writeAtomically(path, data, mode, true);
}

Status WriteFileAtomicallyUnsynced(const std::string &path, std::string_view data, mode_t mode) {
    return writeAtomically(path, data, mode, false);
}

Status SyncFileAndFolder(const std::string &path) {
    auto fd = TRY(util::OpenFile(path, O_RDONLY));
    if (::fsync(fd.get()) != 0)
        return systemError("sync", path, errno);
    return util::SyncFolder(util::DirName(path));
}

} // namespace morvane
