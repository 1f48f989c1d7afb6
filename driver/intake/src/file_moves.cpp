#include "file_moves.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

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

} // namespace morvane::intake
