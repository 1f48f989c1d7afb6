// Test stand-in for the util component until it joins the build.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "morvane/core/text.h"
#include "morvane/util/files.h"
#include "morvane/util/lock_file.h"
#include "morvane/util/receipt_checks.h"

namespace morvane {

Status WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
    std::string tmp = path + ".shim.tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return systemError("open", tmp, errno);
    ::fchmod(fd, mode);
    bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return Error("write failed");
    }
    return okStatus();
}

bool FileOrDirectoryExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Status CreateDirIfNotExist(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return okStatus();
    if (errno != ENOENT) return systemError("stat", path, errno);
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return Error(ec.message());
    return okStatus();
}

bool IsPermittedExtension(const std::vector<std::string>& extensions, std::string_view name) {
    auto slash = name.rfind('/');
    auto dot = name.rfind('.');
    std::string_view ext;
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
        ext = name.substr(dot);
    for (const auto& e : extensions)
        if (equalFold(e, ext)) return true;
    return false;
}

LockFile::~LockFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<bool> LockFile::tryLock() {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return systemError("open", path_, errno);
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return systemError("flock", path_, errno);
}

Status LockFile::unlock() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return okStatus();
}

} // namespace morvane
