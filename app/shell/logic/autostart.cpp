/*
 * Finds, writes, removes and checks the desktop entry that starts the application at login.
 * Setting and checking both take the path from autostart_entry_path, so under the same environment
 * they look at the same file. No state is kept in memory; the file's presence is the setting.
 */
#include "autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "morvane/core/text.h"

namespace morvane::app {

// Unlike UserConfigDir, this does not fall back to the account's entry when HOME is missing.
// XDG_CONFIG_HOME "conf" with HOME "/home/u" gives "/home/u/.config/autostart/morvane.desktop".
Result<std::string> autostart_entry_path(const EnvLookup &env) {
    std::string base;
    if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
        base = *xdg;
    else if (auto home = env("HOME"); home && !home->empty())
        base = JoinPath(*home, ".config");
    else
        return Error(std::string(kNoConfigDir));
    return JoinPath(JoinPath(base, "autostart"), "morvane.desktop");
}

std::string QuoteExecArgument(std::string_view path) {
    std::string text = toValidUtf8(path, "\xEF\xBF\xBD");
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            // A raw line feed would end the Exec line and turn the rest of the path into a line of
            // its own.
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
        case '$':
        case '`':
            // Two layers of unescaping are undone by the reader: the file gets two backslashes
            // before the character, the string value turns them into one, and the quoting rule
            // then drops that one.
            out += "\\\\";
            out += c;
            break;
        case '%':
            // A single percent sign would start a field code in Exec.
            out += "%%";
            break;
        case '\\':
            // Four backslashes reach the file for one in the path, halved once by each layer.
            out += "\\\\\\\\";
            break;
        default:
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string AutostartEntryText(std::string_view program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Morvane\n"
           "Comment=Aplicația Morvane pentru casa de marcat\n"
           "Exec=" +
           QuoteExecArgument(program) +
           " --autostart\n"
           "X-GNOME-Autostart-enabled=true\n"
           "Terminal=false\n";
}

AutostartStatus autostart_status(const EnvLookup &env) {
    auto path = autostart_entry_path(env);
    // Only a path that cannot be worked out gives an error; a failing stat, as for a dangling
    // link, reads as not existing.
    if (!path.ok())
        return {false, path.error().text()};
    struct stat st {};
    return {::stat(path->c_str(), &st) == 0, std::nullopt};
}

Result<bool> autostart_set(const EnvLookup &env, bool enabled) {
    std::string path = TRY(autostart_entry_path(env));
    if (enabled) {
        auto made = CreateDirectories(ParentDir(path));
        if (!made.ok())
            return Error("Directorul autostart nu poate fi creat: " + made.error().text());
        std::string program;
        // Inside an AppImage the running executable lies in a mount that ends with the process, so
        // the entry must name the image file instead.
        if (auto appimage = env("APPIMAGE")) {
            program = *appimage;
        } else {
            auto exe = ExecutablePath();
            if (!exe.ok())
                return Error("Calea aplicației nu poate fi citită: " + exe.error().text());
            program = *exe;
        }
        if (auto failed = WriteReplacing(path, path + ".tmp", AutostartEntryText(program)))
            return Error("Pornirea cu sistemul nu poate fi activată: " + failed->text);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        // A missing file (ENOENT) does not get here, so turning autostart off twice succeeds.
        return Error("Pornirea cu sistemul nu poate fi oprită: " + SystemErrorText(errno));
    }
    // The answer is read back from the disk, not taken from the argument.
    auto status = autostart_status(env);
    if (status.error)
        return Error(*status.error);
    return status.exists;
}

} // namespace morvane::app
