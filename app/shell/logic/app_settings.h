// The application's own settings (settings.json in the application's configuration folder):
// their reading by exact keys, their file form, and the store that the page's commands and the
// event pump share.
#pragma once

#include "morvane/app/ranked_mutex.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "morvane/app/event_pump.h"
#include "morvane/core/json.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/result.h"

namespace morvane::app {

struct Notifications {
    bool paper = true;
    bool receipts = true;
    bool device = true;
    bool operator==(const Notifications &) const = default;
};

struct AppSettings {
    std::string theme = "system";
    bool start_minimized = true;
    bool autostart_driver = true;
    Notifications notifications;
    bool operator==(const AppSettings &) const = default;
};

AppSettings default_settings();
// `theme` becomes "system" unless it is exactly "light", "dark" or "system".
AppSettings normalize_settings(AppSettings settings);
// The settings of one JSON text: one value with only white space around it, an object whose
// known keys (exact, case included) have their types; unknown keys are skipped, a key given twice
// and a value of the wrong type (null included) are errors; missing keys take their defaults.
Result<AppSettings> read_settings(std::string_view text);
// The same rules over a parsed value (the argument of settings_set).
Result<AppSettings> read_settings_node(const JsonNode &node);
Result<Notifications> read_notification_toggles(const JsonNode &node);

// {"theme", "start_minimized", "autostart_driver", "notifications": {"paper", "receipts",
// "device"}} in this order.
Json SettingsJson(const AppSettings &settings);
// The file's text: two blanks a level, ": " between key and value, no final line feed.
std::string SettingsFileText(const AppSettings &settings);

// The settings of this run behind their mutex (held only to copy or replace), and the saves,
// which run one at a time in the order their calls arrived: each call takes its turn when it
// arrives (on the thread that receives the calls) and saves when the earlier turns are done.
class SettingsStore {
public:
    SettingsStore(std::string path, AppSettings initial);

    const std::string &path() const { return path_; }
    AppSettings get() const;
    NotificationSwitches switches() const;

    // A place in the order of saves; a turn given back unused lets the next one go.
    class Turn {
    public:
        Turn(Turn &&other) noexcept : store_(other.store_), n_(other.n_) { other.store_ = nullptr; }
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;
        Turn &operator=(Turn &&) = delete;
        ~Turn();

    private:
        friend class SettingsStore;
        Turn(SettingsStore *store, uint64_t n) : store_(store), n_(n) {}
        SettingsStore *store_;
        uint64_t n_;
    };
    Turn take_turn();

    // Normalises and saves the settings in the turn's order (folder, settings.json.tmp written
    // and synced, renamed over settings.json), then replaces the shared copy; answers the saved
    // settings or one of the three failure texts. Without a turn it takes one now.
    Result<AppSettings> save(Turn turn, AppSettings settings);
    Result<AppSettings> save(AppSettings settings) {
        return save(take_turn(), std::move(settings));
    }

private:
    void waitFor(uint64_t n);
    void finish(uint64_t n);
    Result<AppSettings> write(AppSettings settings);

    std::string path_;
    // Held only for short copy and replace steps; the rank makes any lock taken under it abort.
    mutable RankedMutex mu_{LockRank::Settings, "settings"};
    AppSettings current_;

    std::mutex turns_mu_;
    std::condition_variable turns_cv_;
    uint64_t next_turn_ = 0;
    uint64_t serving_ = 0;
    // Turns given back before they were served.
    std::vector<uint64_t> skipped_;
};

} // namespace morvane::app
