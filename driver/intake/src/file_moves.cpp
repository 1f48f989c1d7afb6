#include "file_moves.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace morvane::intake {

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
    while (clean.size() > 1 && clean.back() == '/')
        clean.pop_back();
    return clean;
}

Result<std::vector<std::string>> ListNames(const std::string &dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec)
        return systemError("open", dir, ec.value());
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec)
            return systemError("readdirent", dir, ec.value());
        names.push_back(it->path().filename().string());
    }
    if (ec)
        return systemError("readdirent", dir, ec.value());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace morvane::intake
