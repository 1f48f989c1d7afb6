/*
 * Settles a chooser's start folder, hands a target to the desktop's opener, draws the
 * application's token and builds the new-device page's address. The functions share no state. Only
 * the opener and the token can fail, and both report the system's error text.
 */
#include "desktop_helpers.h"

#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>

#include "desktop_files.h"
#include "morvane/core/encoding.h"
#include "morvane/core/text.h"

extern char **environ;

namespace morvane::app {

std::string PickStartFolder(const std::string &working_dir,
                            const std::optional<std::string> &start) {
    if (!start)
        return working_dir;
    std::string trimmed(trimSpace(*start));
    if (trimmed.empty())
        return working_dir;
    std::string candidate = trimmed[0] == '/' ? trimmed : JoinPath(working_dir, trimmed);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return candidate;
    return working_dir;
}

Result<pid_t> SpawnSystemOpener(const std::string &target) {
    pid_t pid = 0;
    std::string program = "xdg-open";
    char *argv[] = {program.data(), const_cast<char *>(target.c_str()), nullptr};
    // posix_spawnp returns the error number instead of setting errno, so rc itself is turned into
    // text.
    int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0)
        return Error(SystemErrorText(rc));
    return pid;
}

std::string encode_app_token(const std::array<uint8_t, 32> &bytes) {
    return HexLower(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

Result<std::string> MakeAppToken() {
    std::array<uint8_t, 32> bytes{};
    size_t got = 0;
    while (got < bytes.size()) {
        // A call may be interrupted or give fewer bytes than asked, so got advances by what came
        // and the next round asks for the rest.
        ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error("Secretul aplicației nu poate fi generat: " + SystemErrorText(errno));
        got += static_cast<size_t>(n);
    }
    return encode_app_token(bytes);
}

std::string CloudNewDevicePage(std::string_view site) {
    // The scheme and host of the site's address, without any path it may carry.
    std::string base(site);
    size_t scheme = base.find("://");
    // The search starts past the scheme's own slashes: with "https" the "://" is at index 5, so it
    // starts at 8.
    size_t path = base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (path != std::string::npos)
        base.resize(path);
    return base + "/cloud/devices/new";
}

} // namespace morvane::app
