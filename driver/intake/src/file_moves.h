// Folder helpers of the intake: renames that never replace a file already there, the clean
// absolute form of a configured folder, and a folder's names.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/result.h"

namespace morvane::intake {

// Renames `from` to `to` unless `to` exists: 0 when renamed, 1 when `to` exists, -1 on another
// failure (errno tells which).
int RenameNoReplace(const std::string &from, const std::string &to);

// The absolute, cleaned form of `dir` without a trailing "/" ("" when the working directory
// cannot be determined).
std::string AbsoluteCleanDir(const std::string &dir);

// Reads a folder once: `visit` gets every name but "." and "..", in the folder's own order,
// with the entry's type as the folder tells it (DT_UNKNOWN when it does not) and the folder's
// open descriptor, relative to which an entry's information is read without building its path.
// The error of opening or reading the folder.
using NameVisitor = std::function<void(std::string_view name, unsigned char type, int dirFd)>;
Status ForEachName(const std::string &dir, const NameVisitor &visit);

// The information of the entry `name` itself (a link is not followed) in the open folder
// `dirFd`; the errno of the failure.
inline int StatEntryAt(int dirFd, const char *name, struct stat &st) {
    return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// The names in a folder, in name order; with `wanted`, only the names it accepts (a folder of
// many other files then sorts and keeps none of them).
Result<std::vector<std::string>>
ListNames(const std::string &dir,
          const std::function<bool(std::string_view name)> &wanted = nullptr);

} // namespace morvane::intake
