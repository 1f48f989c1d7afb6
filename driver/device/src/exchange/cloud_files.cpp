/*
 * Recognises command files by name and removes them from a folder, using the POSIX directory
 * calls. RemoveCommandFiles first collects the matching names, closes the folder, then unlinks in
 * sorted order through the caller's function. A folder that cannot be opened or fully listed ends
 * the call before anything is removed, while a failed unlink is recorded and the rest go on.
 */
#include "morvane/device/cloud_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "morvane/core/encoding.h"

namespace morvane::device {

namespace {

constexpr std::string_view kPrefix = "cloud_";
constexpr size_t kUuidLength = 36;

} // namespace

bool IsCommandFile(std::string_view name) {
    if (name.substr(0, kPrefix.size()) != kPrefix)
        return false;
    std::string_view rest = name.substr(kPrefix.size());
    if (!ValidUUID(rest.substr(0, kUuidLength)))
        return false;
    rest.remove_prefix(kUuidLength);
    if (!rest.empty() && rest.front() == '_') {
        if (!ValidUUID(rest.substr(1, kUuidLength)))
            return false;
        rest.remove_prefix(1 + kUuidLength);
    }
    // "cloud_<uuid>.x" passes; "cloud_<uuid>." does not, since a character must follow the dot.
    return rest.size() >= 2 && rest.front() == '.';
}

RemovedCommandFiles RemoveCommandFiles(const std::string &directory, UnlinkFunc unlinkFile) {
    RemovedCommandFiles result;
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Once fdopendir succeeds the stream owns fd, and closedir closes it; only when it fails must
    // fd be closed here.
    DIR *folder = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!folder) {
        // Saved before close, which may overwrite errno.
        int code = errno;
        if (fd >= 0)
            ::close(fd);
        result.error = systemError("open", directory, code);
        return result;
    }
    // The name first: a folder of many other files costs one look at each name, and only a
    // command file's entry is examined.
    std::vector<std::string> matched;
    const dirent *e = nullptr;
    // readdir returns null both at the end and on failure, so errno is cleared before each call to
    // tell them apart.
    for (errno = 0; (e = ::readdir(folder)) != nullptr; errno = 0) {
        std::string_view name(e->d_name);
        if (e->d_type == DT_DIR || !IsCommandFile(name))
            continue;
        struct stat st {};
        // Some file systems report no entry type, so those entries are examined without following
        // links.
        if (e->d_type == DT_UNKNOWN && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode))
            continue;
        matched.emplace_back(name);
    }
    int listError = errno;
    ::closedir(folder);
    if (listError != 0) {
        result.error = systemError("readdirent", directory, listError);
        return result;
    }
    std::sort(matched.begin(), matched.end());
    std::vector<Error> failures;
    for (auto &name : matched) {
        std::string path = directory + "/" + name;
        if (unlinkFile(path.c_str()) != 0) {
            failures.push_back(systemError("remove", path, errno));
            continue;
        }
        result.names.push_back(std::move(name));
    }
    if (!failures.empty())
        result.error = Error::join(std::move(failures));
    return result;
}

} // namespace morvane::device
