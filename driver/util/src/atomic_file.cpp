#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "morvane/core/random.h"
#include "morvane/util/disk_space.h"
#include "morvane/util/files.h"
#include "morvane/util/posix.h"

namespace morvane {

namespace {

constexpr int kTempNameTries = 10000;

struct TempFile {
    util::UniqueFd fd;
    std::string path;
};

// Step 1: a new file beside the target, created exclusively with `mode` (before the
// file-creation mask) before any byte is written; a name already taken is replaced by another.
Result<TempFile> createTemp(const std::string &target, mode_t mode) {
    std::string prefix = util::DirName(target) + "/.morvane-";
    int lastErrno = EEXIST;
    for (int i = 0; i < kTempNameTries; ++i) {
        std::string name = prefix + std::to_string(RandomBelow(uint64_t{1} << 32)) + ".tmp";
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0)
            return TempFile{util::UniqueFd(fd), std::move(name)};
        lastErrno = errno;
        if (lastErrno != EEXIST && lastErrno != EINTR)
            break;
    }
    return systemError("createtemp", prefix + "*.tmp", lastErrno);
}

enum class Step { Mode, Write, Sync, Close, Rename };

// The bytes, synced when `sync`, the file closed and renamed over the target; `mode` is set
// first unless the temporary keeps the one it was created with. A failure removes the temporary
// and gives `failed`'s error for the step it stopped at.
Status fillAndRename(TempFile &temp, const std::string &target, std::string_view data,
                     std::optional<mode_t> mode, bool sync,
                     const std::function<Error(Step, Error)> &failed) {
    auto fail = [&](Step step, Error err) -> Status {
        temp.fd.reset();
        ::unlink(temp.path.c_str());
        return failed(step, std::move(err));
    };
    if (mode && ::fchmod(temp.fd.get(), *mode) != 0)
        return fail(Step::Mode, systemError("chmod", temp.path, errno));
    if (Status written = util::WriteAll(temp.fd.get(), data, temp.path); !written.ok())
        return fail(Step::Write, written.error());
    if (sync && ::fsync(temp.fd.get()) != 0)
        return fail(Step::Sync, systemError("sync", temp.path, errno));
    if (Status closed = temp.fd.close(temp.path); !closed.ok())
        return fail(Step::Close, closed.error());
    if (::rename(temp.path.c_str(), target.c_str()) != 0)
        return fail(Step::Rename, systemError("rename", temp.path + " " + target, errno));
    return okStatus();
}

// The outcome, told to the record of full folders.
Status noted(const std::string &path, Status outcome) {
    util::NoteWrite(util::DirName(path), outcome);
    return outcome;
}

Status writeAtomically(const std::string &path, std::string_view data, mode_t mode, bool sync) {
    auto temp = createTemp(path, 0600);
    if (!temp.ok())
        return noted(path, temp.error());
    return noted(path,
                 fillAndRename(*temp, path, data, mode, sync, [](Step, Error e) { return e; }));
}

} // namespace

Status WriteFileAtomically(const std::string &path, std::string_view data, mode_t mode) {
    return writeAtomically(path, data, mode, true);
}

Status WriteFileAtomicallyUnsynced(const std::string &path, std::string_view data, mode_t mode) {
    return writeAtomically(path, data, mode, false);
}

Status WriteContentOnFile(const std::string &path, std::string_view text) {
    // The mode a file created in place would get: 0666 before the file-creation mask.
    auto temp = createTemp(path, 0666);
    if (!temp.ok())
        return noted(path, Error("fisierul nu a putut fi creat", temp.error()));
    return noted(path, fillAndRename(*temp, path, text, std::nullopt, true, [](Step step, Error e) {
                     return wrap(e, step == Step::Write
                                        ? "problema la scriere fisier"
                                        : "problema la salvare informatii in fisier");
                 }));
}

Status SyncFileAndFolder(const std::string &path) {
    auto fd = TRY(util::OpenFile(path, O_RDONLY));
    if (::fsync(fd.get()) != 0)
        return systemError("sync", path, errno);
    return util::SyncFolder(util::DirName(path));
}

} // namespace morvane
