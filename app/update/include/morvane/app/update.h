// The application's own update: the signed feed of the maker's download server, the check for a
// strictly newer version, the update kept from the last check (`PendingUpdate`), the verified
// download of the package into a stage folder beside the executable, its installation (the
// driver, then the application) that either replaces both files or leaves both as they were,
// the hand-over around it (the register claimed, the driver stopped and started again on a
// failure, the restart into the new version) and the background check. Nothing here knows the
// window: the restart and the page's event are functions the shell gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/app/blocking_pool.h"
#include "morvane/app/register_mark.h"
#include "morvane/app/supervisor.h"
#include "morvane/core/clock.h"
#include "morvane/core/context.h"
#include "morvane/core/json.h"
#include "morvane/core/result.h"
#include "morvane/updater/release.h"
#include "morvane/util/posix.h"

namespace morvane::app {

// Where updates come from: the feed's HTTPS address (its path "/downloads/latest.json") and the
// minisign public key (Base64 of the key file). Test builds name a loopback fake: the CA that
// issued its certificate and "HOST:443:127.0.0.1:PORT" entries that send the names there.
struct UpdateEndpoint {
    std::string feed_url;
    std::string public_key;
    std::string test_ca_file;
    std::vector<std::string> test_connect_to;
};

// The bounds of the feed and of the package.
struct UpdateLimits {
    std::chrono::milliseconds feed_time{60000};
    uint64_t feed_size = 65536;
    std::chrono::milliseconds package_time{300000};
    uint64_t package_size = 268435456;
};

struct UpdateSettings {
    UpdateEndpoint endpoint;
    // The running version ("2.0.1").
    std::string current_version;
    // The folder of the running executable, where "morvane-app" and "morvane-driver" are.
    std::string install_folder;
    UpdateLimits limits = {};
};

// The feed's key of this build's platform ("linux-x86_64", "linux-aarch64"); empty when the
// feed has none for it.
std::string_view FeedPlatform();

// One update the feed offers: what the page is told and what the download needs.
struct FoundUpdate {
    std::string current_version;
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    // The package's minisign signature file (the feed carries it in Base64).
    std::string signature;
};

// The answer of update_check and the payload of "update://available".
struct UpdateInfo {
    std::string current_version;
    bool available = false;
    std::optional<std::string> version, notes, date;
};

// {"current_version", "available", "version", "notes", "date"}, in this order.
Json UpdateInfoJson(const UpdateInfo &info);
// "notes" null when blank, "date" the year, month and day of "pub_date" in its own offset (null
// when it is absent or not RFC 3339).
UpdateInfo InfoOf(const FoundUpdate &update);
// The date part of an RFC 3339 time stamp; none when the text is not one.
std::optional<std::string> PublicationDate(std::string_view rfc3339);

// What a feed whose signature was checked offers: the update when its version is strictly newer
// than `current`, nothing when it is not. `trusted` is the signature's trusted comment, which must
// hold the word "version:" + the offered version.
Result<std::optional<FoundUpdate>> ReadFeed(std::string_view body, std::string_view trusted,
                                            const std::string &current);

// The update kept from the last successful check.
class PendingUpdate {
public:
    void replace(std::optional<FoundUpdate> update);
    std::optional<FoundUpdate> take();
    std::optional<FoundUpdate> peek() const;

private:
    mutable std::mutex mu_;
    std::optional<FoundUpdate> update_;
};

// A package downloaded, verified, inspected, extracted and probed in its stage folder (a private
// folder ".morvane-update-app-*" in the install folder, locked for as long as this process works
// in it); the stage goes with it.
class StagedPackage {
public:
    StagedPackage() = default;
    StagedPackage(StagedPackage &&) noexcept;
    StagedPackage &operator=(StagedPackage &&) noexcept;
    ~StagedPackage();

    struct File {
        std::string relative_path;
        unsigned mode = 0;
        std::chrono::system_clock::time_point modified;
    };
    std::string stage;
    // The stage folder open with an exclusive lock: a start that finds it locked leaves it alone.
    util::UniqueFd lock;
    std::string package;
    std::string payload;
    std::string signature;
    std::string version;
    // The files to install, the driver first and the application last.
    std::vector<File> files;
};

// The checker of the self-update facility: built from the settings, it reads the feed and
// downloads, stages and installs a package.
class UpdateChecker {
public:
    // Fails on a feed address that is not HTTPS or a key that is not a minisign public key.
    static Result<UpdateChecker> build(const UpdateSettings &settings);

    // The feed, its detached signature checked before anything of it is used, then its version:
    // the update when it is strictly newer, nothing when it is not.
    Result<std::optional<FoundUpdate>> check(const Context &ctx) const;
    // The package into the stage folder (Accept "application/octet-stream", mode 0600, within
    // the size and time limits), its signature, room for the rest of the install, its inspection
    // and extraction, and the staged driver's answer to "-v".
    Result<StagedPackage> download(const Context &ctx, const FoundUpdate &update) const;
    // The signature once more, then the driver and the application replaced; on any failure
    // both are as they were. The stage is removed either way, unless a file could not be put
    // back: the next start tries again from what it holds.
    Status install(StagedPackage &package) const;

    const UpdateSettings &settings() const { return settings_; }

private:
    // The HTTPS client of the feed's server: redirects only to https on its host or domain.
    updater::ReleaseClient client() const;

    UpdateSettings settings_;
    std::string host_, domain_, key_file_;
};

// The free room of the file system that holds a folder; tests replace it.
extern std::function<Result<uint64_t>(const std::string &folder)> freeSpaceFunc;
// Called at each step of the download and the install ("download", "staged", "backup <file>",
// "journal", "copied <file>" beside it, "replaced <file>", "committed") and of a start's
// recovery ("undo <file>", "complete <file>"); tests end the process there.
extern std::function<void(std::string_view step)> installStepFunc;

// What a start did with one stage folder that an earlier process left in the install folder.
struct RecoveredStage {
    enum class Outcome {
        Removed,   // nothing had been installed from it: it went
        Completed, // the application had been replaced: the other files are the package's now
        Undone,    // it had not: the files replaced before it are back from their copies
        Failed,    // a file could not be brought back: the stage stays for the next start
    };
    std::string stage;
    Outcome outcome = Outcome::Removed;
    // What happened, in a line for the application's standard error (empty for Removed).
    std::string text;
};

// Run at the start, before the driver is started: each stage folder of an earlier process that
// no live process holds is removed, after its install, when one was under way, has been
// completed or undone so that every file is of the installed application's version. A stage
// that another process holds is left as it is.
std::vector<RecoveredStage> RecoverInterruptedInstall(const std::string &install_folder);

// The application's update: the check, the install and the background check.
class AppUpdate {
public:
    explicit AppUpdate(UpdateSettings settings);

    // The checker built, the feed checked: `PendingUpdate` replaced on success (with the update
    // or with nothing), unchanged on a failure ("Actualizarea nu a reușit: " + the text).
    Result<UpdateInfo> check_for_update();

    // The nine steps. Never success: nothing when the restart into the installed version was
    // asked (`restart` with the installed "morvane-app"), else the failure text. The stop of
    // the driver and the install run on `blocking`.
    std::optional<Error> update_install(Supervisor &supervisor, RegisterMark &mark,
                                        BlockingPool &blocking,
                                        const std::function<void(const std::string &)> &restart);

    PendingUpdate &pending() { return pending_; }
    const UpdateSettings &settings() const { return settings_; }

private:
    Result<std::optional<FoundUpdate>> checkFeed() const;

    UpdateSettings settings_;
    PendingUpdate pending_;
    // The mark of an update that went on to its restart: it stays set until the process ends.
    std::mutex kept_mu_;
    std::vector<RegisterGuard> kept_;
};

// The waits of the background check.
inline constexpr std::chrono::seconds kFirstCheckDelay{20};
inline constexpr std::chrono::seconds kCheckInterval{21600};

// 20 s after its start, then 6 hours after each check has ended: check, and tell `available`
// when a newer version is offered. Failures are dropped. Returns when `life` ends.
void background_update_check(AppUpdate &update, Clock &clock, const Context &life,
                             const std::function<void(const UpdateInfo &)> &available);

} // namespace morvane::app
