/*
 * File system helpers that rename without replacing, clean paths and walk folders, reporting
 * failures through return values.
 */
#include "file_moves.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace morvane::intake {

// Returns 0 when moved, 1 when `to` already exists, and -1 on another failure, with errno telling
// why.
int RenameNoReplace(const std::string &from, const std::string &to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno == EEXIST)
        return 1;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without the no-replace form: a plain rename after a look.
    if (::access(to.c_str(), F_OK) == 0)
        return 1;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

std::string AbsoluteCleanDir(const std::string &dir) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
    if (ec)
        return {};
    std::string clean = absolute.lexically_normal().string();
    // Normalising keeps a trailing slash: "/a/../b/" becomes "/b/", then "/b" here, while the root
    // "/" stays.
    while (clean.size() > 1 && clean.back() == '/')
        clean.pop_back();
    return clean;
}

Status ForEachName(const std::string &dir, const NameVisitor &visit) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return systemError("open", dir, errno);
    // From here the stream owns `fd` and closedir closes it; only a failed fdopendir leaves that
    // to us.
    DIR *folder = ::fdopendir(fd);
    if (!folder) {
        int code = errno;
        ::close(fd);
        return systemError("open", dir, code);
    }
    for (;;) {
        // A null from readdir means the end or an error, told apart only by errno, which `visit`
        // may have changed.
        errno = 0;
        const dirent *e = ::readdir(folder);
        if (!e)
            break;
        std::string_view name(e->d_name);
        if (name == "." || name == "..")
            continue;
        // The name lies in readdir's buffer, so a visitor that keeps it must copy it.
        visit(name, e->d_type, fd);
    }
    int code = errno;
    ::closedir(folder);
    if (code != 0)
        return systemError("readdirent", dir, code);
    return okStatus();
}

Result<std::vector<std::string>>
ListNames(const std::string &dir, const std::function<bool(std::string_view name)> &wanted) {
    std::vector<std::string> names;
    TRY(ForEachName(dir, [&](std::string_view name, unsigned char, int) {
        if (!wanted || wanted(name))
            names.emplace_back(name);
    }));
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace morvane::intake
