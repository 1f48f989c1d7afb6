// The command dispatcher: its 22 names (exact, case-sensitive), app_version on the calling
// thread, argument errors that name argument and command, one answer per call; and the helper
// commands' folder rules, links and texts through a recording host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "app_testing.h"
#include "desktop_helpers.h"
#include "dispatcher.h"
#include "page_paths.h"

namespace morvane::app {
namespace {

using morvane::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives a real dispatcher with temporary folders for work and home and a host that records
// requests instead of touching the desktop. The fixture's call sends one command and blocks until
// its callback has answered; failure and value unwrap that answer, so a test can read the host's
// records right afterwards. The host is shared with pool threads, so its methods lock, and tests
// change its error and choice fields only between calls. The tests at the end need no fixture:
// they check the reply guard and the token, link, opener and page path helpers directly.
class RecordingHost : public DesktopHost {
public:
    // The texts are noted before notify_error is looked at, so a refused notification is counted
    // as well.
    Result<void> show_notification(std::string_view title, std::string_view body) override {
        std::lock_guard lock(mu);
        notes.emplace_back(std::string(title), std::string(body));
        if (notify_error)
            return Error("Notificarea nu a putut fi afișată: " + *notify_error);
        return {};
    }
    // An unset choice stands for a chooser closed without a pick. The thread id is kept so that a
    // test can tell where the chooser ran.
    std::optional<std::string> choose_directory(const std::string &start) override {
        std::lock_guard lock(mu);
        chooser_starts.push_back(start);
        chooser_thread = std::this_thread::get_id();
        return choice;
    }
    // The target is recorded even when the call then fails. The error goes back bare, so any
    // prefix or advice in the final text comes from the command.
    Result<void> open_with_system(const std::string &target) override {
        std::lock_guard lock(mu);
        opened.push_back(target);
        if (open_error)
            return Error(*open_error);
        return {};
    }
    // Each override holds this while it touches the fields below, because a command may reach the
    // host from a pool thread.
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> notes;
    std::vector<std::string> chooser_starts;
    std::vector<std::string> opened;
    // While an error is unset its method succeeds; once set, each later call of that method fails
    // with it.
    std::optional<std::string> notify_error, open_error, choice;
    std::thread::id chooser_thread;
};

// Every test gets its own pools, settings and folders, so shutting a pool down or saving settings
// does not reach another test.
class DispatcherTest : public ::testing::Test {
protected:
    // The driver path does not exist, so that driver_start has to fail, and the cloud address
    // carries a path, so that the links test can see it dropped. Calling env() this early works
    // because it reads only config_, which is built before dispatcher_.
    DispatcherTest()
        : core_(AppCoreOptions{"/nonexistent/morvane-driver", work_.path().string(),
                               std::string(64, 'a'), [](const SupervisorMessage &) {}}),
          store_((config_.path() / "settings.json").string(), default_settings()),
          runtime_(BlockingPool::Limits{.threads = 4}),
          dispatcher_(core_, store_, host_, runtime_, blocking_,
                      DispatcherOptions{"2.0.1", "suport@example.invalid",
                                        "https://cloud.example.invalid/some/path", env()}) {}

    // Only HOME has a value, the temporary folder, so the autostart entry does not land in the
    // home of whoever runs the tests. The path is captured by value, so the lookup does not depend
    // on the fixture.
    EnvLookup env() {
        std::string home = config_.path().string();
        return [home](const char *name) -> std::optional<std::string> {
            if (std::string_view(name) == "HOME")
                return home;
            return std::nullopt;
        };
    }

    // Calls a command and waits for its one answer; none when the name was not taken.
    std::optional<Result<Json>> call(std::string_view name, std::string args = "{}") {
        // The promise and the counter are shared with the callback, because after a timeout a late
        // answer may arrive when this function has already returned.
        auto answered = std::make_shared<std::promise<Result<Json>>>();
        auto count = std::make_shared<std::atomic<int>>(0);
        auto future = answered->get_future();
        bool taken =
            dispatcher_.invoke_dispatch(name, std::move(args), [answered, count](Result<Json> r) {
                // Only the first answer reaches the promise. A second set_value would throw on the
                // answering thread, so a repeat is merely counted and reported below.
                if (count->fetch_add(1) == 0)
                    answered->set_value(std::move(r));
            });
        if (!taken)
            return std::nullopt;
        // The limit turns a lost answer into a test failure instead of a run that hangs.
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer to " << name;
            return std::nullopt;
        }
        auto result = future.get();
        // A short pause gives a wrong second answer time to arrive before the count is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(count->load(), 1) << name << " answered more than once";
        return result;
    }
    // Returns the error text of a command that must fail. A success or a name not taken marks the
    // test as failed and gives an empty text, so the caller's comparison still runs.
    std::string failure(std::string_view name, std::string args = "{}") {
        auto r = call(name, std::move(args));
        if (!r || r->ok()) {
            ADD_FAILURE() << name << " did not fail";
            return "";
        }
        return r->error().text();
    }
    // The counterpart of failure: it unwraps a success, and otherwise reports the error text and
    // returns a null value.
    Json value(std::string_view name, std::string args = "{}") {
        auto r = call(name, std::move(args));
        if (!r || !r->ok()) {
            ADD_FAILURE() << name << ": " << (r ? r->error().text() : "not taken");
            return Json();
        }
        // The first star opens the optional, the second the Result.
        return **r;
    }

    // Declaration order matters here: the folders come first because the members after them take
    // their paths, and the dispatcher comes last because it uses all the others. Destruction runs
    // backwards, so the dispatcher and the pools go before the host, the store and the folders.
    TempDir work_{"morvane-app-work"};
    TempDir config_{"morvane-app-home"};
    AppCore core_;
    SettingsStore store_;
    RecordingHost host_;
    BlockingPool runtime_;
    BlockingPool blocking_;
    Dispatcher dispatcher_;
};

TEST_F(DispatcherTest, TakesExactlyTheTwentyTwoNames) {
    const auto &names = Dispatcher::CommandNames();
    EXPECT_EQ(names.size(), 22u);
    // Near misses: a space after or before, another case, a cut name and the empty one. A refused
    // name returns false and must leave the callback uncalled.
    for (const char *refused :
         {"settings_get ", "Settings_get", "settings_ge", " app_version", "APP_VERSION", ""}) {
        bool taken = dispatcher_.invoke_dispatch(
            refused, "{}", [](Result<Json>) { ADD_FAILURE() << "a refused name was answered"; });
        EXPECT_FALSE(taken) << "'" << refused << "'";
    }
    // The length 13 takes in the NUL after the 12 letters, so a comparison that stopped at the NUL
    // would wrongly accept the name.
    EXPECT_FALSE(dispatcher_.invoke_dispatch(std::string_view("settings_get\0", 13), "{}",
                                             [](Result<Json>) {}));
}

TEST_F(DispatcherTest, AppVersionAnswersAtOnceOnTheCallingThread) {
    std::thread::id answered_on;
    std::optional<Json> got;
    // The arguments are not JSON on purpose: this command answers without reading them. The
    // callback may capture locals by reference because it runs before invoke_dispatch returns.
    bool taken = dispatcher_.invoke_dispatch("app_version", "not even JSON", [&](Result<Json> r) {
        answered_on = std::this_thread::get_id();
        got = *r;
    });
    EXPECT_TRUE(taken);
    // Nothing waits before this check, so an answer handed to another thread could still be absent
    // here.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Json("2.0.1"));
    EXPECT_EQ(answered_on, std::this_thread::get_id());
}

TEST_F(DispatcherTest, ArgumentErrorsNameArgumentAndCommandAndRunNothing) {
    EXPECT_EQ(failure("autostart_set"), "Comanda autostart_set: argumentul enabled lipsește.");
    EXPECT_EQ(failure("autostart_set", R"({"enabled":"true"})"),
              "Comanda autostart_set: argumentul enabled trebuie să fie true sau false.");
    // Argument names are case-sensitive, so Enabled counts as a missing enabled.
    EXPECT_EQ(failure("autostart_set", R"({"Enabled":true})"),
              "Comanda autostart_set: argumentul enabled lipsește.");
    // Three refused calls must not have created even the folder for the autostart entry.
    EXPECT_FALSE(std::filesystem::exists(config_.path() / ".config" / "autostart"));
    // A theme of the wrong type is an error, while an unknown theme text is accepted and replaced,
    // as the next test shows.
    EXPECT_THAT(failure("settings_set", R"({"settings":{"theme":1}})"),
                StartsWith("Comanda settings_set: argumentul settings nu este valid ("));
    // A key given twice is refused, even with equal values, and the message names it.
    EXPECT_THAT(
        failure("settings_set", R"({"settings":{"notifications":{"paper":true,"paper":true}}})"),
        HasSubstr("paper"));
    EXPECT_EQ(failure("settings_set"), "Comanda settings_set: argumentul settings lipsește.");
    EXPECT_EQ(failure("pick_directory", R"({"start":5})"),
              "Comanda pick_directory: argumentul start trebuie să fie un text sau null.");
    // Valid JSON that is not an object is refused too, again with the command's name.
    EXPECT_THAT(failure("settings_get", "[1]"), HasSubstr("settings_get"));
    // The refused settings_set calls wrote no file, and the refused pick_directory never opened
    // the chooser.
    EXPECT_FALSE(std::filesystem::exists(config_.path() / "settings.json"));
    EXPECT_TRUE(host_.chooser_starts.empty());
}

TEST_F(DispatcherTest, SettingsGetAndSet) {
    Json got = value("settings_get");
    EXPECT_EQ(
        WriteJson(got).value(),
        R"({"settings":{"theme":"system","start_minimized":true,"autostart_driver":true,)"
        R"("notifications":{"paper":true,"receipts":true,"device":true}},"autostart":false,"autostart_error":null})");
    // The unknown theme blue becomes system, the missing fields take their defaults, and the
    // unknown keys later and extra are dropped. Only start_minimized changes.
    Json saved =
        value("settings_set",
              R"({"settings":{"theme":"blue","start_minimized":false,"later":[1]},"extra":1})");
    EXPECT_EQ(WriteJson(saved).value(),
              R"({"theme":"system","start_minimized":false,"autostart_driver":true,)"
              R"("notifications":{"paper":true,"receipts":true,"device":true}})");
    EXPECT_EQ(value("autostart_set", R"({"enabled":true})"), Json(true));
    Json after = value("settings_get");
    // A new settings_get sees both earlier changes: the autostart entry and the saved
    // start_minimized.
    EXPECT_EQ(*after.find("autostart"), Json(true));
    EXPECT_EQ(*after.find("settings")->find("start_minimized"), Json(false));
}

TEST_F(DispatcherTest, NotificationTestAndItsFailure) {
    EXPECT_EQ(value("notification_test"), Json());
    host_.notify_error = "no daemon";
    EXPECT_EQ(failure("notification_test"), "Notificarea nu a putut fi afișată: no daemon");
    // Two notes, because the host also records the one it refuses.
    ASSERT_EQ(host_.notes.size(), 2u);
    EXPECT_EQ(host_.notes[0].first, "Morvane");
    EXPECT_EQ(host_.notes[0].second, "Notificările Morvane funcționează.");
}

TEST_F(DispatcherTest, PickDirectoryStartFolders) {
    // One folder and one plain file inside the working directory, plus an absolute folder outside
    // it, cover the choices in the table.
    std::filesystem::create_directories(work_.path() / "bonuri");
    work_.write("fisier.txt", "x");
    std::filesystem::create_directories(config_.path() / "abs");
    std::string wd = work_.path().string();
    // The start folder expected for each argument. Missing, null, blank, nonexistent and
    // non-folder values fall back to the working directory; a relative name is trimmed and joined
    // to it, so "  bonuri  " gives wd + "/bonuri"; an existing absolute folder is kept.
    struct Case {
        std::string args;
        std::string start;
    } cases[] = {
        {"{}", wd},
        {R"({"start":null})", wd},
        {R"({"start":"   "})", wd},
        {R"({"start":"/does/not/exist"})", wd},
        {R"({"start":"fisier.txt"})", wd},
        {R"({"start":"  bonuri  "})", wd + "/bonuri"},
        {R"({"start":")" + (config_.path() / "abs").string() + "\"}",
         (config_.path() / "abs").string()},
    };
    // The host has no choice set, so each call answers null, as for a cancelled chooser.
    for (const auto &c : cases)
        EXPECT_EQ(value("pick_directory", c.args), Json()) << c.args;
    ASSERT_EQ(host_.chooser_starts.size(), std::size(cases));
    // Each call was answered before the next began, so the recorded starts are in the order of the
    // table.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(host_.chooser_starts[i], cases[i].start) << cases[i].args;
    // The chooser blocks until the user is done, so it must not run on the thread that dispatched
    // the command.
    EXPECT_NE(host_.chooser_thread, std::this_thread::get_id());
    // The byte 0xff is not valid UTF-8, so the answer carries U+FFFD, the bytes EF BF BD, in its
    // place.
    host_.choice = "/chosen/\xff";
    EXPECT_EQ(value("pick_directory"), Json("/chosen/\xEF\xBF\xBD"));
}

TEST_F(DispatcherTest, LinksAndTheirFailureTexts) {
    EXPECT_EQ(value("open_support_email"), Json());
    EXPECT_EQ(value("open_cloud_new_device"), Json());
    // The configured address ends in /some/path, yet the link keeps only scheme and host before
    // adding its own path.
    EXPECT_THAT(host_.opened,
                ::testing::ElementsAre("mailto:suport@example.invalid",
                                       "https://cloud.example.invalid/cloud/devices/new"));
    host_.open_error = "No such file or directory (os error 2)";
    // When opening fails, the message also gives the address or link, so the user can still go
    // there by hand.
    EXPECT_EQ(failure("open_support_email"),
              "Clientul de e-mail nu a putut fi deschis: No such file or directory (os error 2). "
              "Scrie-ne la suport@example.invalid.");
    EXPECT_EQ(failure("open_cloud_new_device"),
              "Browserul nu a putut fi deschis: No such file or directory (os error 2). Deschideți "
              "https://cloud.example.invalid/cloud/devices/new.");
}

TEST_F(DispatcherTest, DriverStateCommandsAndTheUpdate) {
    EXPECT_EQ(WriteJson(value("driver_status")).value(), R"({"state":"stopped","reason":null})");
    EXPECT_EQ(value("driver_logs"), Json::array());
    EXPECT_EQ(value("driver_working_directory"), Json(work_.path().string()));
    EXPECT_EQ(value("driver_stop"), Json());
    // The driver binary does not exist. Only the prefix is compared, as the rest is the reason
    // from the start attempt.
    EXPECT_THAT(failure("driver_start"), StartsWith("Driverul nu a putut porni: "));
    for (const char *name : {"update_check", "update_install"})
        EXPECT_EQ(failure(name), "Actualizarea nu a reușit: actualizarea nu este pregătită.");
}

TEST_F(DispatcherTest, TheDriverCommandsDecodeTheirArgumentsAndRunOnThePool) {
    // A number sent as text is refused, not converted; the message must name both command and
    // argument.
    EXPECT_THAT(
        failure("driver_verify", R"({"port":"COM1","equipmentType":"datecs","baudRate":"9600"})"),
        ::testing::AllOf(HasSubstr("driver_verify"), HasSubstr("baudRate")));
    // 70000 is above 65535, the highest TCP port.
    EXPECT_THAT(failure("driver_detect", R"({"connection":"tcp","tcpPort":70000})"),
                ::testing::AllOf(HasSubstr("driver_detect"), HasSubstr("tcpPort")));
    EXPECT_THAT(failure("device_request"),
                ::testing::AllOf(HasSubstr("device_request"), HasSubstr("request")));
    EXPECT_THAT(failure("driver_config_set"),
                ::testing::AllOf(HasSubstr("driver_config_set"), HasSubstr("config")));
    // A job the pool can no longer run fails with its command's prefix and the pool's text.
    blocking_.shutdown(std::chrono::milliseconds(0));
    EXPECT_EQ(failure("driver_config_get"), "Comanda nu a putut rula: aplicația se închide");
    EXPECT_EQ(failure("device_request", R"({"request":{"method":"GET","path":"/status"}})"),
              "Operația nu a putut rula: aplicația se închide");
    EXPECT_EQ(failure("pick_directory"),
              "Fereastra de alegere nu a putut fi deschisă: aplicația se închide");
    // The chooser was not reached: the failure comes from the pool, before the host is called.
    EXPECT_TRUE(host_.chooser_starts.empty());
}

TEST_F(DispatcherTest, EveryCallIsAnsweredOnceUnderManyAtOnce) {
    std::atomic<int> answers{0};
    std::atomic<int> calls{0};
    for (int i = 0; i < 200; ++i) {
        // The first six names take turns, so 200 calls mix commands that may finish in any order.
        std::string_view name = Dispatcher::CommandNames()[static_cast<size_t>(i) % 6];
        // Answers may come on other threads and even before calls is raised, hence the atomics and
        // the comparison only after the loop.
        if (dispatcher_.invoke_dispatch(name, "{}", [&](Result<Json>) { ++answers; }))
            ++calls;
    }
    EXPECT_TRUE(testing::eventually([&] { return answers.load() == calls.load(); }));
    // Equality can be reached and then passed, so a second look after a pause catches an extra
    // answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(answers.load(), calls.load());
}

TEST(OnceReply, AnsweredOnceAndAFailureWhenDroppedUnanswered) {
    // Declared outside the blocks because the guard's destructor may still add to it when a block
    // ends.
    std::vector<std::string> got;
    {
        OnceReply r([&](Result<Json> v) { got.push_back(v.ok() ? "ok" : v.error().text()); });
        r.answer(Json(1));
        // The second answer is ignored, so the first block adds only "ok".
        r.answer(Json(2));
    }
    {
        // No answer is given, so leaving the block makes the destructor send the failure text.
        OnceReply r([&](Result<Json> v) { got.push_back(v.ok() ? "ok" : v.error().text()); });
    }
    EXPECT_THAT(got, ::testing::ElementsAre("ok", "Comanda s-a încheiat fără răspuns."));
}

TEST(Helpers, TokenAndNewDevicePage) {
    std::array<uint8_t, 32> bytes{};
    // Byte values step by 9 from 0x0f and wrap past 255: i = 26 gives 0xf9 and i = 27 gives 258,
    // stored as 0x02. Small bytes show that leading zeros are kept.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 9 + 0x0f);
    EXPECT_EQ(encode_app_token(bytes),
              "0f18212a333c454e576069727b848d969fa8b1bac3ccd5dee7f0f9020b141d26");
    auto a = MakeAppToken(), b = MakeAppToken();
    ASSERT_TRUE(a.ok());
    EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{64}"));
    // Two tokens in a row must differ; 32 bytes give the 64 digits matched above.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(CloudNewDevicePage("https://cloud.morvane.invalid"),
              "https://cloud.morvane.invalid/cloud/devices/new");
    // The port belongs to the origin and stays, while the path /api/ is replaced.
    EXPECT_EQ(CloudNewDevicePage("https://cloud.morvane.invalid:8443/api/"),
              "https://cloud.morvane.invalid:8443/cloud/devices/new");
}

TEST(Helpers, SystemOpenerStartsThroughPathOrSaysWhy) {
    TempDir dir;
    std::string record = (dir.path() / "opened").string();
    dir.write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" > " + record + "\n");
    std::filesystem::permissions(dir.path() / "xdg-open", std::filesystem::perms::owner_all);
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir.path().string().c_str(), 1);
    auto pid = SpawnSystemOpener("mailto:a b@example.invalid");
    ::setenv("PATH", (dir.path() / "none").string().c_str(), 1);
    // PATH now names a folder that does not exist, so no opener can be found and the error has to
    // come back to the caller.
    auto missing = SpawnSystemOpener("mailto:x");
    ::setenv("PATH", old_path.c_str(), 1);
    // PATH was put back before the first ASSERT, which would leave the test early and keep the
    // changed value.
    ASSERT_TRUE(pid.ok()) << pid.error().text();
    int status = 0;
    // Waiting for the child ensures that the script has finished writing before the record is
    // read, and reaps the process.
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    // The count 1 shows that the space did not split the target into two arguments.
    EXPECT_EQ(testing::readText(record), "1:mailto:a b@example.invalid\n");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST(PagePaths, OnlyExactPathsAfterDecoding) {
    // Paths are judged after percent-decoding, and a query is cut off. Dot segments, plain or as
    // %2e%2e, are refused instead of resolved; so are encoded slashes, backslashes and NULs,
    // broken escapes such as %zz or %2, empty segments, and a path without its leading slash.
    struct Case {
        const char *raw;
        std::optional<std::string> path;
    } cases[] = {
        {"/index.html", "/index.html"},
        {"/assets/index-DhNbCqF4.js", "/assets/index-DhNbCqF4.js"},
        {"/assets/a%20b.png", "/assets/a b.png"},
        {"/index.html?x=1", "/index.html"},
        {"/../index.html", std::nullopt},
        {"/assets/../index.html", std::nullopt},
        {"/%2e%2e/index.html", std::nullopt},
        {"/assets%2findex.js", std::nullopt},
        {"/assets%2Findex.js", std::nullopt},
        {"/assets%5cindex.js", std::nullopt},
        {"/index.html%00.png", std::nullopt},
        {"/index%zz", std::nullopt},
        {"/index%2", std::nullopt},
        {"//index.html", std::nullopt},
        {"/./index.html", std::nullopt},
        {"index.html", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PageFilePath(c.raw), c.path) << c.raw;
    EXPECT_EQ(PageContentType("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(PageContentType("/assets/x.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(PageContentType("/assets/x.png"), "image/png");
    // Each line of the policy becomes one directive joined by "; ", and blank lines add nothing.
    EXPECT_EQ(PolicyHeader("a 'none'\nb 'self'\n\n"), "a 'none'; b 'self'");
}

} // namespace
} // namespace morvane::app
