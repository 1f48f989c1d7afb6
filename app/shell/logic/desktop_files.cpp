/*
 * Wraps the system calls for environment, folders and files, and turns errno values into texts.
 * WriteReplacing creates no folders, so its callers run CreateDirectories on the ParentDir first.
 * The per-user folders come from an XDG variable or else from HomeDirectory. Nothing is cached:
 * the environment and the mask are read anew on each call.
 */
#include "desktop_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "morvane/app/driver_process.h"
#include "morvane/core/discard.h"
#include "morvane/util/posix.h"

namespace morvane::app {

EnvLookup ProcessEnv() {
    // An unset variable gives nullopt and an empty one "", so callers can tell them apart. The
    // value is copied because a later change of the environment may invalidate getenv's pointer.
    return [](const char *name) -> std::optional<std::string> {
        const char *v = std::getenv(name);
        if (!v)
            return std::nullopt;
        return std::string(v);
    };
}

std::string SystemErrorText(int code) {
    return SystemText(code) + " (os error " + std::to_string(code) + ")";
}

// umask() can be read only by setting it, which would affect files other threads create meanwhile,
// hence /proc. "Umask: 0022" gives 0666 & ~0022 = 0644.
mode_t NewFileMode() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(0666 & ~std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    return 0644;
}

Result<void> CreateDirectories(const std::string &dir) {
    std::string path;
    size_t pos = 0;
    // For "/a/b" the prefixes are "" (skipped), "/a" and "/a/b". An empty dir creates nothing and
    // fails at the stat below, so callers must leave it out.
    while (pos <= dir.size()) {
        size_t next = dir.find('/', pos);
        if (next == std::string::npos)
            next = dir.size();
        path = dir.substr(0, next);
        pos = next + 1;
        if (path.empty())
            continue;
        if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
            return Error(SystemErrorText(errno));
    }
    // mkdir answers EEXIST for a plain file too, so the last component is checked to be a folder.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return Error(SystemErrorText(errno));
    if (!S_ISDIR(st.st_mode))
        return Error(SystemErrorText(ENOTDIR));
    return {};
}

std::optional<WriteFailure> WriteReplacing(const std::string &path, const std::string &temp,
                                           std::string_view data) {
    // The mode counts only when the file is created; a temp file left by an earlier failure is
    // emptied and keeps its own.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, NewFileMode());
    if (fd < 0)
        return WriteFailure{WriteFailure::Step::Write, SystemErrorText(errno)};
    int err = util::WriteEvery(fd, data);
    // Without the sync before the rename, a crash could leave the new name on incomplete data.
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    // The code was saved in err because close may overwrite errno. On failure the target is
    // untouched and the temp file stays.
    if (err != 0) {
        ::close(fd);
        return WriteFailure{WriteFailure::Step::Write, SystemErrorText(err)};
    }
    if (::close(fd) != 0)
        return WriteFailure{WriteFailure::Step::Write, SystemErrorText(errno)};
    // rename replaces the target in one step only within one file system, so temp must be on the
    // same one as path.
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return WriteFailure{WriteFailure::Step::Rename, SystemErrorText(errno)};
    Discard(util::SyncFolder(util::DirName(path)),
            "the file is in place; a folder whose entry cannot be synced changes nothing for the "
            "caller");
    return std::nullopt;
}

std::optional<std::string> HomeDirectory(const EnvLookup &env) {
    if (auto home = env("HOME"); home && !home->empty())
        return home;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd *found = nullptr;
    // getpwuid_r returns 0 with found null when the user has no entry. The strings live in buf, so
    // the folder is copied before returning.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return std::string(found->pw_dir);
    return std::nullopt;
}

namespace {

std::optional<std::string> xdgDir(const EnvLookup &env, const char *name, const char *fallback) {
    if (auto v = env(name); v && !v->empty() && (*v)[0] == '/')
        return v;
    auto home = HomeDirectory(env);
    if (!home)
        return std::nullopt;
    return JoinPath(*home, fallback);
}

} // namespace

std::optional<std::string> UserDataDir(const EnvLookup &env) {
    return xdgDir(env, "XDG_DATA_HOME", ".local/share");
}

std::optional<std::string> UserConfigDir(const EnvLookup &env) {
    return xdgDir(env, "XDG_CONFIG_HOME", ".config");
}

Result<std::string> ExecutablePath() {
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return Error(SystemErrorText(errno));
        // readlink cuts a long path without an error, so a full buffer may hold only part of it;
        // the size doubles (4096, 8192) until there is room to spare.
        if (static_cast<size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

// SettingsStore::write relies on "" for a bare file name to skip creating a folder.
std::string ParentDir(std::string_view path) {
    if (path.find('/') == std::string_view::npos)
        return "";
    return util::DirName(std::string(path));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
    std::string out(dir);
    // An empty dir adds no slash, which would make the name absolute: "" and "a" give "a", "/x/"
    // and "a" give "/x/a".
    if (!out.empty() && out.back() != '/')
        out += '/';
    out += name;
    return out;
}

} // namespace morvane::app
