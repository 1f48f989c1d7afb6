// The install plan: each file of the payload replaces its installed copy by a rename of a
// complete, flushed sibling, with a backup that brings the old file back when the replacement
// leaves it missing. The executable is replaced last.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "morvane/core/text.h"
#include "morvane/updater/archive.h"
#include "posix.h"

namespace morvane::updater {

// Turns archive entries into an ordered list of steps and carries them out one file at a time.
// buildInstallPlan checks sources and destinations and decides what is replaced; applyInstallPlan
// runs installOne on each step and stops at the first failure, leaving earlier steps in place. New
// content, backups and restored files all pass through prepareSibling, which builds a finished
// temporary file beside its destination. The final swap of an installed file goes through this
// variable, so that step can be substituted.
std::function<Status(const std::string &, const std::string &)> replaceFileFunc = replaceFile;

namespace {

// Copies the open source into the open temporary file.
Status copyContent(int from, const std::string &source, int to, const std::string &temporary) {
    return util::ReadAll(
        from, source, [&](std::string_view chunk) { return util::WriteAll(to, chunk, temporary); });
}

Status fillSibling(const std::string &source, int tmp, const std::string &tmpPath, mode_t mode) {
    util::UniqueFd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src.valid())
        return systemError("open", source, errno);
    // The check uses the open descriptor rather than the path, so it concerns the very file that
    // is copied.
    struct stat st {};
    if (::fstat(src.get(), &st) != 0)
        return systemError("stat", source, errno);
    if (!S_ISREG(st.st_mode))
        return Error("sursa nu este un fisier normal");
    // Mode 0 asks for the source's own permission bits, as backups and restores do.
    if (mode == 0)
        mode = st.st_mode & 0777;
    Status copied = copyContent(src.get(), source, tmp, tmpPath);
    // The source is closed before either status is examined, and a copy error takes precedence
    // over a close error.
    Status closed = src.close(source);
    TRY(copied);
    TRY(closed);
    // mkstemps creates the file readable by its owner alone, and fchmod, unlike a mode given to
    // open, is not narrowed by the umask.
    if (::fchmod(tmp, mode & 0777) != 0)
        return systemError("chmod", tmpPath, errno);
    // The data must reach the disk before the caller renames the file; otherwise a crash could
    // leave the final name on incomplete content.
    if (::fsync(tmp) != 0)
        return systemError("sync", tmpPath, errno);
    return okStatus();
}

} // namespace

// Creates missing parents first by recursion. For "/a/b/c" with only "/a" present, it makes "/a/b"
// and then "/a/b/c". The mode applies only to folders it creates, and existing ones keep theirs.
Status makeFolders(const std::string &path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return okStatus();
        return systemError("mkdir", path, ENOTDIR);
    }
    std::string parent = util::DirName(path);
    if (parent != path && parent != "/" && parent != ".")
        TRY(makeFolders(parent, mode));
    // EEXIST is accepted because another process may create the folder between the stat and this
    // call.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return systemError("mkdir", path, errno);
    return okStatus();
}

// On success the caller owns the returned temporary file and must rename or remove it; on failure
// after its creation it is removed here.
Result<std::string> prepareSibling(const std::string &source, const std::string &destination,
                                   mode_t mode, FileTime time) {
    std::string dir = util::DirName(destination);
    TRY(makeFolders(dir, 0755));
    // The temporary file lives in the destination's folder because rename cannot cross file
    // systems. The 4 passed to mkstemps is the length of ".tmp", which stays fixed while the X
    // characters are replaced.
    std::string tmpl = dir + "/.morvane-install-XXXXXX.tmp";
    util::UniqueFd tmp(::mkstemps(tmpl.data(), 4));
    if (!tmp.valid())
        return systemError("open", tmpl, errno);
    // A default time means that the caller has none to impose, so the copy takes the source's.
    if (time == FileTime{}) {
        struct stat st {};
        if (::stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            time = detail::modificationTime(st);
    }
    Status filled = fillSibling(source, tmp.get(), tmpl, mode);
    if (filled.ok())
        filled = tmp.close(tmpl);
    // The time is set after the last write and the close, since writing would move it forward
    // again.
    if (filled.ok())
        filled = detail::setFileTime(tmpl, time);
    if (!filled.ok()) {
        tmp.reset();
        ::unlink(tmpl.c_str());
        return filled.error();
    }
    return tmpl;
}

Status copyRegularFile(const std::string &source, const std::string &destination, mode_t mode,
                       FileTime time) {
    std::string tmp = TRY(prepareSibling(source, destination, mode, time));
    if (::rename(tmp.c_str(), destination.c_str()) != 0) {
        // The code is saved first because unlink may overwrite errno.
        int code = errno;
        ::unlink(tmp.c_str());
        return systemError("rename", tmp + " " + destination, code);
    }
    return okStatus();
}

Status replaceFile(const std::string &temporary, const std::string &destination) {
    if (::rename(temporary.c_str(), destination.c_str()) != 0)
        return systemError("rename", temporary + " " + destination, errno);
    return okStatus();
}

// Restores from a copy rather than by moving the backup, so the backup survives a failed attempt.
// Mode 0 and the default time keep the backup's own permissions and date.
Status restoreBackup(const std::string &backupPath, const std::string &destination) {
    std::string tmp = TRY(prepareSibling(backupPath, destination, 0, FileTime{}));
    if (auto replaced = replaceFileFunc(tmp, destination); !replaced.ok()) {
        ::unlink(tmp.c_str());
        return replaced.error();
    }
    return okStatus();
}

// Replaces one file and reports the replacement's failure even when the old file was brought back,
// so that the plan stops. The backup is deleted only after a successful replacement or restore.
Status installOne(const std::string &backupFolder, const installEntry &entry) {
    std::string backup;
    if (entry.existed) {
        backup = TRY(secureDestination(backupFolder, entry.relativePath));
        if (auto saved = copyRegularFile(entry.destination, backup, 0, FileTime{}); !saved.ok())
            return Error::wrap(saved.error(), "backup");
    }
    std::string tmp =
        TRY(prepareSibling(entry.source, entry.destination, entry.mode, entry.modified));
    Status replaced = replaceFileFunc(tmp, entry.destination);
    if (replaced.ok()) {
        if (!backup.empty())
            ::unlink(backup.c_str());
        return okStatus();
    }
    ::unlink(tmp.c_str());
    // A file that was not there before has nothing to restore.
    if (!entry.existed)
        return replaced;
    struct stat st {};
    if (::lstat(entry.destination.c_str(), &st) == 0)
        return replaced; // the old file is still there; its backup stays too
    // Only ENOENT proves that the destination is missing. With another error its state is unknown,
    // so nothing is overwritten and both errors are returned.
    if (errno != ENOENT)
        return Error::join(
            {replaced.error(), Error::wrap(systemError("lstat", entry.destination, errno),
                                           "verificare destinatie dupa esec")});
    if (auto restored = restoreBackup(backup, entry.destination); !restored.ok())
        return Error::join({replaced.error(), Error::wrap(restored.error(), "restaurare backup")});
    ::unlink(backup.c_str());
    return replaced;
}

Status applyInstallPlan(const std::vector<installEntry> &plan, const std::string &backupFolder) {
    // The backup folder, when created here, is open to its owner alone.
    TRY(makeFolders(backupFolder, 0700));
    for (const auto &entry : plan)
        if (auto done = installOne(backupFolder, entry); !done.ok())
            return Error::wrap(done.error(), "instalare " + quote(entry.relativePath));
    return okStatus();
}

Result<std::vector<installEntry>> buildInstallPlan(const std::string &installFolder,
                                                   const std::string &payloadFolder,
                                                   const std::vector<archiveEntry> &entries,
                                                   const archiveEntry &executable) {
    std::vector<installEntry> plan;
    for (const auto &e : entries) {
        std::string source = TRY(secureDestination(payloadFolder, e.relativePath));
        struct stat st {};
        // lstat does not follow links, so a symbolic link in the payload fails the regular file
        // test below.
        if (::lstat(source.c_str(), &st) != 0)
            return systemError("lstat", source, errno);
        if (!S_ISREG(st.st_mode))
            return Error("sursa " + quote(e.relativePath) + " nu este un fisier normal");
        std::string destination = TRY(secureDestination(installFolder, e.relativePath));
        bool isExecutable = e.relativePath == executable.relativePath;
        installEntry step{e.relativePath, source, destination, e.mode,
                          e.modified,     false,  isExecutable};
        if (::lstat(destination.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return systemError("lstat", destination, errno);
        } else if (!S_ISREG(st.st_mode)) {
            return Error("destinatia " + quote(e.relativePath) + " nu este un fisier normal");
        } else if (isExecutable || detail::modificationTime(st) <= e.modified) {
            step.existed = true;
        } else {
            continue; // the installed file is newer than its copy in the archive
        }
        plan.push_back(std::move(step));
    }
    // Moves the executable to the end and keeps the order of the rest: {exe, a, b} becomes {a, b,
    // exe}. As the plan stops at the first failure, a problem with another file leaves the old
    // executable in place.
    std::stable_partition(plan.begin(), plan.end(),
                          [](const installEntry &s) { return !s.executable; });
    return plan;
}

} // namespace morvane::updater
