// The application's settings (reading by exact keys, the file form, saves in order under eight
// threads, the texts of a folder that cannot be written), the autostart entry (its path by the
// environment, the Exec quoting, its lines) and the window's kept geometry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "app_settings.h"
#include "app_testing.h"
#include "autostart.h"
#include "window_state.h"

namespace morvane::app {
namespace {

using morvane::testing::TempDir;
using testing::readText;

// Tests the settings store, the autostart entry and the window placement by comparing returned
// values, whole texts and the real files left in a temporary folder. Failures come from real
// obstacles: a file where a folder belongs, a folder where a file belongs, or a read-only file
// system mounted in a forked child. A store under test keeps its own copy beside the file, so the
// tests check both, after good saves and after failed ones. The autostart tests hand in their
// environment as a lookup over a map, so a case is set up without changing the process's
// variables.
EnvLookup envOf(std::map<std::string, std::string> vars) {
    return [vars](const char *name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end())
            return std::nullopt;
        return it->second;
    };
}

// `autostart_driver`, `paper` and `device` are not set here, yet the "every key" case expects them
// true, so this value relies on their member defaults. The failure tests also start their stores
// from it: a refused save must leave exactly this copy in place.
AppSettings custom() {
    AppSettings s;
    s.theme = "dark";
    s.start_minimized = false;
    s.notifications.receipts = false;
    return s;
}

// A key that is left out keeps its default and an unknown key is skipped with its whole value, but
// a known key given twice, a null, a wrong type or text after the object makes the whole read an
// error. Whole structs are compared, so a value landing in the wrong field fails the case too.
TEST(Settings, ReadByExactKeysWithDefaultsAndErrors) {
    struct Case {
        const char *name;
        const char *text;
        std::optional<AppSettings> expected; // none: an error
    } cases[] = {
        {"empty object", "{}", default_settings()},
        {"only start_minimized", R"({"start_minimized": false})",
         [] {
             AppSettings s;
             s.start_minimized = false;
             return s;
         }()},
        {"every key", R"({"theme":"dark","start_minimized":false,"autostart_driver":true,
            "notifications":{"paper":true,"receipts":false,"device":true}})",
         custom()},
        {"unknown key holding an array skipped", R"({"extra":[1,{"a":null}],"theme":"light"})",
         [] {
             // The skipped array holds an object of its own; only if all of it is passed over can
             // the `theme` after it be read.
             AppSettings s;
             s.theme = "light";
             return s;
         }()},
        {"keys are case-sensitive", R"({"Theme":"dark","START_MINIMIZED":false})",
         default_settings()},
        {"white space around", " \n {\"theme\":\"dark\"} \t",
         [] {
             AppSettings s;
             s.theme = "dark";
             return s;
         }()},
        {"paper twice", R"({"notifications":{"paper":true,"paper":false}})", std::nullopt},
        {"theme twice", R"({"theme":"dark","theme":"light"})", std::nullopt},
        {"trailing text", R"({"theme":"dark"} x)", std::nullopt},
        {"two values", R"({} {})", std::nullopt},
        {"null theme", R"({"theme":null})", std::nullopt},
        {"boolean as text", R"({"start_minimized":"false"})", std::nullopt},
        {"notifications null", R"({"notifications":null})", std::nullopt},
        {"notification as number", R"({"notifications":{"device":1}})", std::nullopt},
        {"not an object", R"(["theme"])", std::nullopt},
        {"not JSON", "theme=dark", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto got = read_settings(c.text);
        // An assertion rather than an expectation, since the next step dereferences `got`. The
        // error's text is asked for only when there is an error.
        ASSERT_EQ(got.ok(), c.expected.has_value()) << (got.ok() ? "" : got.error().text());
        if (c.expected) {
            EXPECT_EQ(*got, *c.expected);
        }
    }
    // The theme is kept as written by the reader; normalising makes anything else "system".
    EXPECT_EQ(read_settings(R"({"theme":"Dark"})")->theme, "Dark");
    // Names are matched exactly: "Dark" fails by its case and " light" by its leading space, with
    // no trimming or folding before the comparison.
    for (const char *theme : {"Dark", "blue", "", " light"})
        EXPECT_EQ(normalize_settings(AppSettings{theme}).theme, "system") << theme;
    for (const char *theme : {"light", "dark", "system"})
        EXPECT_EQ(normalize_settings(AppSettings{theme}).theme, theme);
}

TEST(Settings, FileFormByteForByte) {
    // Besides the key order and the two-space indent, this fixes the end of the text: there is no
    // newline after the last brace.
    EXPECT_EQ(SettingsFileText(custom()), "{\n"
                                          "  \"theme\": \"dark\",\n"
                                          "  \"start_minimized\": false,\n"
                                          "  \"autostart_driver\": true,\n"
                                          "  \"notifications\": {\n"
                                          "    \"paper\": true,\n"
                                          "    \"receipts\": false,\n"
                                          "    \"device\": true\n"
                                          "  }\n"
                                          "}");
}

// Neither "cfg" nor "app.id" exists at the start, so the save has to make both folders. The
// unknown theme "blue" must come out as "system" in all three places: the returned value, the
// store's copy and the file.
TEST(Settings, SaveWritesTheFileThroughItsTemporaryAndNormalises) {
    TempDir dir;
    std::string path = (dir.path() / "cfg" / "app.id" / "settings.json").string();
    SettingsStore store(path, default_settings());
    AppSettings wanted = custom();
    wanted.theme = "blue";
    auto saved = store.save(wanted);
    ASSERT_TRUE(saved.ok()) << saved.error().text();
    EXPECT_EQ(saved->theme, "system");
    EXPECT_EQ(store.get(), *saved);
    std::string text = readText(path);
    EXPECT_EQ(text, SettingsFileText(*saved));
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(*read_settings(text), *saved);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "cfg" / "app.id" / "settings.json.tmp"));
}

// Eight threads make eight saves each, 64 in all. Which one comes last is not fixed, so the end
// state is checked by comparing the file with the store's copy and not with a named value.
TEST(Settings, SixtyFourSavesFromEightThreadsLeaveValidJsonEqualToTheCopy) {
    TempDir dir;
    std::string path = (dir.path() / "settings.json").string();
    SettingsStore store(path, default_settings());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                AppSettings s;
                // Over i = 0..7 this gives light for 0, 3 and 6, dark for 1, 4 and 7, and system
                // for 2 and 5. All three are valid names, so normalising leaves them as they are.
                s.theme = (i % 3 == 0) ? "light" : (i % 3 == 1) ? "dark" : "system";
                // The three bits of `t` go to three flags, so each thread writes its own
                // combination: t = 5 (binary 101) sets `start_minimized` and `device` and clears
                // `paper`.
                s.start_minimized = (t & 1) != 0;
                s.autostart_driver = (i & 1) != 0;
                s.notifications.paper = (t & 2) != 0;
                s.notifications.device = (t & 4) != 0;
                auto saved = store.save(s);
                EXPECT_TRUE(saved.ok()) << saved.error().text();
            }
        });
    // Every thread must have ended before the file is read, or a save still running could change
    // the file or the copy between the two looks.
    for (auto &t : threads)
        t.join();
    auto onDisk = read_settings(readText(path));
    ASSERT_TRUE(onDisk.ok()) << onDisk.error().text();
    // This holds only if the file and the copy are updated in the same order: were two saves to
    // interleave, the file could keep one and the copy the other.
    EXPECT_EQ(*onDisk, store.get());
}

// The three turns are taken here in a known order, and the saves are then called out of that
// order. The turns, not the calls, must decide which save runs first.
TEST(Settings, SavesRunInTheOrderTheirTurnsWereTaken) {
    TempDir dir;
    std::string path = (dir.path() / "settings.json").string();
    SettingsStore store(path, default_settings());
    auto first = store.take_turn();
    auto skipped = store.take_turn();
    auto third = store.take_turn();
    AppSettings a;
    a.theme = "light";
    AppSettings c;
    c.theme = "dark";
    // The third save waits for the first; the second is given back unused.
    std::thread late([&] { EXPECT_TRUE(store.save(std::move(third), c).ok()); });
    // Gives the other thread time to reach its save. A thread slower than this cannot fail the
    // check below, because the file is then missing all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(store.save(std::move(first), a).ok());
    { auto drop = std::move(skipped); }
    // The third save goes on only after the first turn is used up and the second is destroyed by
    // the block above, so joining any earlier would hang.
    late.join();
    // "dark" belongs to the third turn, whose save was called before the first one. The last turn
    // decides the end state.
    EXPECT_EQ(store.get().theme, "dark");
    EXPECT_EQ(read_settings(readText(path))->theme, "dark");
}

// Each store meets an obstacle at a different step of a save: making the folder, writing the
// temporary file, renaming it into place. Each step has its own text, and after each failure the
// store still returns the copy it was built with.
TEST(Settings, FailureTextsOfEachStep) {
    TempDir dir;
    // The folder's place is taken by a file: it cannot be created.
    dir.write("blocked", "x");
    SettingsStore blocked((dir.path() / "blocked" / "settings.json").string(), custom());
    auto r1 = blocked.save(default_settings());
    ASSERT_FALSE(r1.ok());
    EXPECT_THAT(r1.error().text(),
                ::testing::StartsWith("Directorul setărilor nu poate fi creat: "));
    // On Linux 20 is ENOTDIR: "blocked" exists but is not a folder.
    EXPECT_THAT(r1.error().text(), ::testing::HasSubstr("(os error 20)"));
    EXPECT_EQ(blocked.get(), custom());
    // The temporary file's place is a folder: it cannot be written.
    std::filesystem::create_directories(dir.path() / "a" / "settings.json.tmp");
    SettingsStore unwritable((dir.path() / "a" / "settings.json").string(), custom());
    auto r2 = unwritable.save(default_settings());
    ASSERT_FALSE(r2.ok());
    EXPECT_THAT(r2.error().text(), ::testing::StartsWith("Setările nu pot fi scrise: "));
    EXPECT_EQ(unwritable.get(), custom());
    // settings.json is a folder that is not empty: the rename fails, the temporary file stays.
    std::filesystem::create_directories(dir.path() / "b" / "settings.json" / "x");
    SettingsStore unrenamable((dir.path() / "b" / "settings.json").string(), custom());
    auto r3 = unrenamable.save(default_settings());
    ASSERT_FALSE(r3.ok());
    EXPECT_THAT(r3.error().text(), ::testing::StartsWith("Setările nu pot fi salvate: "));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "b" / "settings.json.tmp"));
    EXPECT_EQ(unrenamable.get(), custom());
}

// Runs `work` in a child of its own mount namespace where `dir` is a read-only file system (an
// empty one, or holding the folder `inside` when given); the child's texts come back whole.
std::vector<std::string> onReadOnlyFolder(const std::filesystem::path &dir,
                                          const std::string &inside,
                                          const std::function<std::vector<std::string>()> &work) {
    // After the fork the child works on its own copy of memory, so a vector it fills is not seen
    // here. The pipe carries the texts back.
    int fds[2];
    if (::pipe(fds) != 0)
        return {"pipe"};
    // The mounts are changed in the child only, and its namespace goes away with it, so nothing
    // has to be unmounted here.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        // The order matters. The new namespace comes first, then all mounts in it are made private
        // so that the tmpfs does not spread back to the parent's namespace, and only then is the
        // tmpfs mounted over `dir`. These calls need the CAP_SYS_ADMIN capability; without it the
        // caller gets the one line "no mount namespace" and its comparison fails.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
            out = "no mount namespace";
        } else {
            // Has to happen while the tmpfs is still writable; after the remount below no folder
            // could be made in it.
            if (!inside.empty())
                std::filesystem::create_directories(dir / inside);
            // A read-only mount stops root as well, which permission bits on the folder would not.
            if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                out = "no read-only remount";
            } else {
                // One text becomes one line, so a text with a newline in it would come back as two
                // elements.
                for (const auto &t : work())
                    out += t + "\n";
            }
        }
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[512];
    // The parent has closed its own write end, so the read returns 0 once the child has exited.
    // Reading comes before `waitpid`, as a child with more to write than the pipe holds would
    // otherwise block while the parent waits for it.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    std::vector<std::string> lines;
    std::istringstream in(got);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// An empty file system stops the save at making "app.id"; with that folder already there, the save
// gets as far as the temporary file. Both end with error 30, EROFS, so only the first words show
// which step failed.
TEST(Settings, TextsOnAReadOnlyFolder) {
    TempDir dir;
    auto created = onReadOnlyFolder(dir.path(), "", [&] {
        SettingsStore store((dir.path() / "app.id" / "settings.json").string(), custom());
        auto r = store.save(default_settings());
        // The outcome goes back as texts because an expectation failing inside the child would be
        // lost with it.
        return std::vector<std::string>{r.ok() ? "saved" : r.error().text(),
                                        store.get() == custom() ? "kept" : "replaced"};
    });
    EXPECT_THAT(
        created,
        ::testing::ElementsAre(
            "Directorul setărilor nu poate fi creat: Read-only file system (os error 30)", "kept"));
    auto written = onReadOnlyFolder(dir.path(), "app.id", [&] {
        SettingsStore store((dir.path() / "app.id" / "settings.json").string(), custom());
        auto r = store.save(default_settings());
        return std::vector<std::string>{r.ok() ? "saved" : r.error().text(),
                                        store.get() == custom() ? "kept" : "replaced"};
    });
    EXPECT_THAT(written,
                ::testing::ElementsAre(
                    "Setările nu pot fi scrise: Read-only file system (os error 30)", "kept"));
    // HOME is the read-only folder itself, so ".config/autostart" cannot be made below it.
    auto entry = onReadOnlyFolder(dir.path(), "", [&] {
        std::string home = dir.path().string();
        auto env = envOf({{"HOME", home}});
        auto on = autostart_set(env, true);
        return std::vector<std::string>{on.ok() ? "written" : on.error().text()};
    });
    EXPECT_THAT(entry,
                ::testing::ElementsAre(
                    "Directorul autostart nu poate fi creat: Read-only file system (os error 30)"));
}

// An absolute XDG_CONFIG_HOME wins over HOME; otherwise the path is built from HOME and ".config".
// With neither usable the result is an error, not a relative path.
TEST(Autostart, EntryPathByTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> path;
    } cases[] = {
        {{{"HOME", "/home/user"}}, "/home/user/.config/autostart/morvane.desktop"},
        {{{"HOME", "/home/user"}, {"XDG_CONFIG_HOME", "/x/cfg"}},
         "/x/cfg/autostart/morvane.desktop"},
        // An empty or relative value counts as unset.
        {{{"HOME", "/home/user"}, {"XDG_CONFIG_HOME", ""}},
         "/home/user/.config/autostart/morvane.desktop"},
        {{{"HOME", "/home/user"}, {"XDG_CONFIG_HOME", "rel"}},
         "/home/user/.config/autostart/morvane.desktop"},
        {{{"XDG_CONFIG_HOME", "rel"}}, std::nullopt},
        {{}, std::nullopt},
        {{{"HOME", ""}}, std::nullopt},
    };
    for (const auto &c : cases) {
        auto got = autostart_entry_path(envOf(c.env));
        ASSERT_EQ(got.ok(), c.path.has_value());
        if (c.path) {
            EXPECT_EQ(*got, *c.path);
        } else {
            EXPECT_EQ(got.error().text(), kNoConfigDir);
        }
    }
    // The status has no failure of its own: it answers that no entry exists and puts the text in
    // `error`. Setting the entry returns the same text as a failed result.
    auto status = autostart_status(envOf({}));
    EXPECT_FALSE(status.exists);
    EXPECT_EQ(status.error, std::string(kNoConfigDir));
    auto set = autostart_set(envOf({}), true);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().text(), kNoConfigDir);
}

// Two layers of escaping add up. Quoting puts a backslash before a double quote, a dollar, a
// backtick or a backslash, and the file's string form then doubles each backslash: $ ends up
// behind two, and a single backslash becomes four. A percent sign is doubled, since a single one
// starts a field code in Exec. Tab, newline and carriage return become a backslash and a letter,
// and a byte that is not UTF-8 becomes U+FFFD.
TEST(Autostart, ExecQuoting) {
    struct Case {
        const char *path;
        const char *quoted;
    } cases[] = {
        {"/opt/Morvane/morvane-app", R"("/opt/Morvane/morvane-app")"},
        {"/home/ana maria/Morvane.AppImage", R"("/home/ana maria/Morvane.AppImage")"},
        {"/a/100%/b", R"("/a/100%%/b")"},
        {"/a/$HOME/b", R"("/a/\\$HOME/b")"},
        {"/a/\"q\"/b", R"("/a/\\"q\\"/b")"},
        {"/a/`x`", R"("/a/\\`x\\`")"},
        {"/a\\b", R"("/a\\\\b")"},
        {"/a\tb\nc\rd", R"("/a\tb\nc\rd")"},
        {"/mărțișor/ș", R"("/mărțișor/ș")"},
        {"/a/\xff/b", "\"/a/\xEF\xBF\xBD/b\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QuoteExecArgument(c.path), c.quoted) << c.path;
}

TEST(Autostart, WritesTheSevenLinesAndRemovesThem) {
    TempDir dir;
    // The space and the dollar in APPIMAGE make the Exec line below show the quoting in the
    // written file too.
    auto env = envOf({{"HOME", dir.path().string()}, {"APPIMAGE", "/home/u/Mor vane$.AppImage"}});
    auto on = autostart_set(env, true);
    ASSERT_TRUE(on.ok()) << on.error().text();
    // The value inside the result is the state after the call: true once the entry is written,
    // false once it is gone.
    EXPECT_TRUE(*on);
    auto path = dir.path() / ".config" / "autostart" / "morvane.desktop";
    EXPECT_EQ(readText(path), "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Morvane\n"
                              "Comment=Aplicația Morvane pentru casa de marcat\n"
                              "Exec=\"/home/u/Mor vane\\\\$.AppImage\" --autostart\n"
                              "X-GNOME-Autostart-enabled=true\n"
                              "Terminal=false\n");
    EXPECT_THAT(morvane::testing::NamesIn(path.parent_path()),
                ::testing::ElementsAre("morvane.desktop"));
    EXPECT_TRUE(autostart_status(env).exists);
    auto off = autostart_set(env, false);
    ASSERT_TRUE(off.ok());
    EXPECT_FALSE(*off);
    EXPECT_FALSE(std::filesystem::exists(path));
    // Off again with no entry: false without an error.
    auto again = autostart_set(env, false);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
}

// With no APPIMAGE in the map, the command is the target of /proc/self/exe, here the test program
// itself. The expected line is built from the same link, so it holds wherever the build lies.
TEST(Autostart, WithoutAppImageTheEntryNamesTheRunningProgram) {
    TempDir dir;
    auto env = envOf({{"XDG_CONFIG_HOME", (dir.path() / "cfg").string()}});
    ASSERT_TRUE(autostart_set(env, true).ok());
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_THAT(readText(dir.path() / "cfg" / "autostart" / "morvane.desktop"),
                ::testing::HasSubstr("Exec=" + QuoteExecArgument(exe) + " --autostart\n"));
}

TEST(Autostart, FailureTexts) {
    TempDir dir;
    dir.write("cfg", "a file where the folder goes");
    auto env = envOf({{"XDG_CONFIG_HOME", (dir.path() / "cfg").string()}});
    auto on = autostart_set(env, true);
    ASSERT_FALSE(on.ok());
    EXPECT_THAT(on.error().text(),
                ::testing::StartsWith("Directorul autostart nu poate fi creat: "));
    // The entry's place is a folder that is not empty: it cannot be replaced or removed.
    auto env2 = envOf({{"XDG_CONFIG_HOME", (dir.path() / "cfg2").string()}});
    // The inner "x" matters: an empty folder could be taken away by a plain remove, and switching
    // off would then succeed.
    std::filesystem::create_directories(dir.path() / "cfg2" / "autostart" / "morvane.desktop" /
                                        "x");
    auto on2 = autostart_set(env2, true);
    ASSERT_FALSE(on2.ok());
    EXPECT_THAT(on2.error().text(),
                ::testing::StartsWith("Pornirea cu sistemul nu poate fi activată: "));
    auto off2 = autostart_set(env2, false);
    ASSERT_FALSE(off2.ok());
    EXPECT_THAT(off2.error().text(),
                ::testing::StartsWith("Pornirea cu sistemul nu poate fi oprită: "));
}

// In the `PlaceWindow` calls 1100 by 720 is the default size and 860 by 560 the smallest one
// allowed. An empty `x` and `y` in the answer mean that no position is given and the window is to
// be centred.
TEST(WindowState, KeptGeometryAndPlacement) {
    WindowGeometry g{40, 30, 1200, 800, false};
    auto back = ReadWindowState(WindowStateText(g));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, g);
    // Valid JSON with every key, refused for its width of 0.
    EXPECT_FALSE(ReadWindowState(R"({"x":1,"y":2,"width":0,"height":5,"maximized":false})"));
    EXPECT_FALSE(ReadWindowState("not json"));

    // Two monitors side by side: the second covers x from 1920 up to 3200, so the window at 2000
    // lies on it and the one at 4000 is off both.
    std::vector<Rect> screens = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    auto on = PlaceWindow(g, screens, 1100, 720, 860, 560);
    EXPECT_EQ(on.x, 40);
    EXPECT_EQ(on.width, 1200);
    // On the second monitor.
    EXPECT_EQ(
        PlaceWindow(WindowGeometry{2000, 100, 900, 600, false}, screens, 1100, 720, 860, 560).x,
        2000);
    // Off every monitor (a monitor that went away): centred, the size kept.
    auto off =
        PlaceWindow(WindowGeometry{4000, 3000, 900, 600, true}, screens, 1100, 720, 860, 560);
    EXPECT_FALSE(off.x);
    EXPECT_FALSE(off.y);
    EXPECT_EQ(off.width, 900);
    // Losing the position does not lose the maximized flag.
    EXPECT_TRUE(off.maximized);
    // Below the minimum: the minimum.
    auto small = PlaceWindow(WindowGeometry{0, 0, 200, 100, false}, screens, 1100, 720, 860, 560);
    // Each side is raised on its own limit: 200 to 860 and 100 to 560.
    EXPECT_EQ(small.width, 860);
    EXPECT_EQ(small.height, 560);
    // Nothing kept: the default size, centred.
    auto none = PlaceWindow(std::nullopt, screens, 1100, 720, 860, 560);
    EXPECT_EQ(none.width, 1100);
    EXPECT_FALSE(none.x);
}

} // namespace
} // namespace morvane::app
