/*
 * Creates, copies, measures and reads files by path over the POSIX calls, and hands failures back
 * as errors instead of throwing. The copy pulls fixed-size chunks from one descriptor into another
 * until a read returns 0. The existence checks and the creation functions go through one stat
 * wrapper that yields the errno, because they treat a missing path differently from one that stat
 * cannot examine. Descriptors sit in owning objects, so an early return through TRY still closes
 * them.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "morvane/util/files.h"
#include "morvane/util/posix.h"

namespace morvane {

namespace {

constexpr size_t kCopyBuffer = 32 * 1024;

// stat(2): 0 when the path exists, else the errno.
int statPath(const std::string &path, struct stat *st) {
    return ::stat(path.c_str(), st) == 0 ? 0 : errno;
}

Status copyBytes(int from, const std::string &fromPath, int to, const std::string &toPath) {
    // A read may fill only part of the buffer, so only the n bytes it returned are written.
    char buf[kCopyBuffer];
    for (;;) {
        size_t n = TRY(util::ReadSome(from, buf, sizeof buf, fromPath));
        if (n == 0)
            return okStatus();
        TRY(util::WriteAll(to, std::string_view(buf, n), toPath));
    }
}

Status mkdirAll(const std::string &path, mode_t mode) {
    struct stat st;
    int code = statPath(path, &st);
    if (code == 0) {
        if (S_ISDIR(st.st_mode))
            return okStatus();
        return systemError("mkdir", path, ENOTDIR);
    }
    // Parents first, then this element.
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    // Trailing slashes are skipped first, or the parent of "/a/b/" would be "/a/b" itself. Here
    // end drops from 5 to 4, the last slash before it is at 2, and the recursion gets "/a".
    size_t slash = path.find_last_of('/', end - 1);
    if (slash != std::string::npos && slash > 0)
        TRY(mkdirAll(path.substr(0, slash), mode));
    if (::mkdir(path.c_str(), mode) != 0) {
        // Saved at once, because the stat call below can overwrite errno.
        int err = errno;
        // Someone else made it meanwhile, or the path ends in "/" or ".".
        if (statPath(path, &st) == 0 && S_ISDIR(st.st_mode))
            return okStatus();
        return systemError("mkdir", path, err);
    }
    return okStatus();
}

} // namespace

Result<int64_t> ReadFileSize(const std::string &path) {
    auto file = TRY(util::OpenFile(path, O_RDONLY));
    struct stat st;
    if (::fstat(file.get(), &st) != 0)
        return systemError("stat", path, errno);
    return static_cast<int64_t>(st.st_size);
}

Status CopyFile(const std::string &source, const std::string &destination) {
    // The source opens first, so a missing source leaves an existing destination untruncated.
    auto from = util::OpenFile(source, O_RDONLY);
    if (!from.ok())
        return wrap(from.error(), "Eroare deschidere fisier");
    auto to = util::OpenFile(destination, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!to.ok())
        return wrap(to.error(), "Problema creare fisier");
    Status copied = copyBytes(from->get(), source, to->get(), destination);
    // A failing close can mean the copy never reached the disk whole.
    if (copied.ok())
        copied = to->close(destination);
    if (!copied.ok())
        return wrap(copied.error(), "Problema copiere fisier executat");
    return okStatus();
}

Result<std::string> ReadContentFromFile(const std::string &path) {
    auto file = TRY(util::OpenFile(path, O_RDONLY));
    std::string content;
    char buf[kCopyBuffer];
    for (;;) {
        size_t n = TRY(util::ReadSome(file.get(), buf, sizeof buf, path));
        if (n == 0)
            return content;
        content.append(buf, n);
    }
}

bool FileOrDirectoryExists(const std::string &path) {
    struct stat st;
    // Other stat errors, such as EACCES, count as existing.
    return statPath(path, &st) != ENOENT;
}

Status CreateDirIfNotExist(const std::string &path) {
    struct stat st;
    int code = statPath(path, &st);
    if (code == 0)
        return okStatus();
    if (code != ENOENT)
        return systemError("stat", path, code);
    return mkdirAll(path, 0755);
}

Status CreateFileIfNotExists(const std::string &path) {
    struct stat st;
    if (statPath(path, &st) != ENOENT)
        return okStatus();
    // No O_TRUNC: a file that appears meanwhile keeps its content.
    auto file = TRY(util::OpenFile(path, O_WRONLY | O_CREAT, 0666));
    file.reset();
    return okStatus();
}

} // namespace morvane
