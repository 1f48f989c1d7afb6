/*
 * Reads settings from JSON, writes them back as text and keeps the current copy in a store. Text
 * passes through ParseJson into read_settings_node and its helpers, where the first error ends the
 * reading. A save draws a number, waits until serving_ reaches it, writes the file and only then
 * replaces current_. Two locks share the work and are not held together here: mu_ guards current_,
 * turns_mu_ the turn counters.
 */
#include "app_settings.h"

#include <algorithm>
#include <set>

#include "desktop_files.h"

namespace morvane::app {

AppSettings default_settings() { return AppSettings{}; }

// Reading accepts any string as theme, so "Dark" from a file stays as it is until it passes
// through here; save() does that before writing.
AppSettings normalize_settings(AppSettings settings) {
    if (settings.theme != "light" && settings.theme != "dark" && settings.theme != "system")
        settings.theme = "system";
    return settings;
}

namespace {

Error wrongType(std::string_view key, std::string_view expected, const JsonNode &value) {
    return Error("cheia „" + std::string(key) + "” trebuie să fie " + std::string(expected) +
                 ", nu " + JsonKindName(value.kind));
}

// Refuses a key given twice in one object.
Result<void> uniqueKeys(const JsonNode &object) {
    // The views point into the names held by the object, which outlives this local set. Both
    // readers call this before looking at a key, so a repeated unknown key is refused too.
    std::set<std::string_view> seen;
    for (const auto &m : object.members)
        if (!seen.insert(m.first).second)
            return Error("cheia „" + m.first + "” apare de două ori");
    return {};
}

Result<bool> readBool(const JsonMember &m) {
    if (m.second.kind != JsonKind::Bool)
        return wrongType(m.first, "true sau false", m.second);
    return m.second.boolean;
}

} // namespace

Result<Notifications> read_notification_toggles(const JsonNode &node) {
    if (node.kind != JsonKind::Object)
        return Error(std::string("notificările trebuie să fie un obiect, nu ") +
                     JsonKindName(node.kind));
    TRY(uniqueKeys(node));
    Notifications n;
    for (const auto &m : node.members) {
        // An unknown key leaves the pointer null, and its value is skipped whatever its type.
        bool *field = m.first == "paper"      ? &n.paper
                      : m.first == "receipts" ? &n.receipts
                      : m.first == "device"   ? &n.device
                                              : nullptr;
        if (field)
            *field = TRY(readBool(m));
    }
    return n;
}

Result<AppSettings> read_settings_node(const JsonNode &node) {
    if (node.kind != JsonKind::Object)
        return Error(std::string("setările trebuie să fie un obiect, nu ") +
                     JsonKindName(node.kind));
    TRY(uniqueKeys(node));
    AppSettings s;
    for (const auto &m : node.members) {
        if (m.first == "theme") {
            if (m.second.kind != JsonKind::String)
                return wrongType(m.first, "un text", m.second);
            s.theme = m.second.text;
        } else if (m.first == "start_minimized") {
            s.start_minimized = TRY(readBool(m));
        } else if (m.first == "autostart_driver") {
            s.autostart_driver = TRY(readBool(m));
        } else if (m.first == "notifications") {
            // The nested reader starts from fresh defaults: {"paper": false} turns paper off and
            // leaves receipts and device true.
            s.notifications = TRY(read_notification_toggles(m.second));
        }
    }
    return s;
}

Result<AppSettings> read_settings(std::string_view text) {
    auto node = TRY(ParseJson(text));
    return read_settings_node(node);
}

Json SettingsJson(const AppSettings &s) {
    return Json::object({
        {"theme", s.theme},
        {"start_minimized", s.start_minimized},
        {"autostart_driver", s.autostart_driver},
        {"notifications", Json::object({{"paper", s.notifications.paper},
                                        {"receipts", s.notifications.receipts},
                                        {"device", s.notifications.device}})},
    });
}

std::string SettingsFileText(const AppSettings &s) {
    // The writer fails only for floats without a JSON form; the settings hold none.
    return WriteJson(SettingsJson(s), {.indent = "  "}).valueOr("{}");
}

SettingsStore::SettingsStore(std::string path, AppSettings initial)
    : path_(std::move(path)), current_(std::move(initial)) {}

AppSettings SettingsStore::get() const {
    std::lock_guard lock(mu_);
    return current_;
}

// One lock covers the three flags, so they come from the same save. They are passed by position.
NotificationSwitches SettingsStore::switches() const {
    std::lock_guard lock(mu_);
    return {current_.notifications.paper, current_.notifications.receipts,
            current_.notifications.device};
}

// The Turn keeps a plain pointer to the store, so the store must outlive it. The first number is
// 0, which serving_ already equals.
SettingsStore::Turn SettingsStore::take_turn() {
    std::lock_guard lock(turns_mu_);
    return Turn(this, next_turn_++);
}

// A moved-from Turn has a null store_, so each number is finished once.
SettingsStore::Turn::~Turn() {
    if (store_)
        store_->finish(n_);
}

void SettingsStore::waitFor(uint64_t n) {
    std::unique_lock lock(turns_mu_);
    // Blocks the calling thread until all earlier turns have ended; a turn kept alive unused holds
    // up every later save.
    turns_cv_.wait(lock, [&] { return serving_ == n; });
}

void SettingsStore::finish(uint64_t n) {
    std::lock_guard lock(turns_mu_);
    // A turn dropped early is only noted, as earlier ones are still due. With serving_ at 3 and
    // turns 4 and 5 dropped, finishing 3 moves serving_ to 4, finds 4 and 5 in skipped_, and stops
    // at 6.
    if (n != serving_) {
        skipped_.push_back(n);
        return;
    }
    ++serving_;
    for (;;) {
        auto it = std::find(skipped_.begin(), skipped_.end(), serving_);
        if (it == skipped_.end())
            break;
        skipped_.erase(it);
        ++serving_;
    }
    // Waiters share one condition variable but want different numbers; waking just one could pick
    // the wrong thread and leave the right one asleep.
    turns_cv_.notify_all();
}

// The turn is held by value, so it ends after a failed write as well, and the next save can go on.
Result<AppSettings> SettingsStore::save(Turn turn, AppSettings settings) {
    waitFor(turn.n_);
    // The turn ends (and the next save may start) when this one has replaced the shared copy.
    return write(normalize_settings(std::move(settings)));
}

Result<AppSettings> SettingsStore::write(AppSettings settings) {
    std::string dir = ParentDir(path_);
    if (!dir.empty()) {
        auto made = CreateDirectories(dir);
        if (!made.ok())
            return Error("Directorul setărilor nu poate fi creat: " + made.error().text());
    }
    // "a/settings.json" gives "a/settings.json.tmp", and so does "a/settings". The name is the
    // same for each save; the turns keep two saves of this store from writing it at once.
    std::string temp = path_;
    if (temp.size() >= 5 && temp.compare(temp.size() - 5, 5, ".json") == 0)
        temp.resize(temp.size() - 5);
    temp += ".json.tmp";
    if (auto failed = WriteReplacing(path_, temp, SettingsFileText(settings))) {
        if (failed->step == WriteFailure::Step::Write)
            return Error("Setările nu pot fi scrise: " + failed->text);
        return Error("Setările nu pot fi salvate: " + failed->text);
    }
    // Reached only once the file is in place, so a failed save leaves current_ as it was, and
    // get() does not wait for the disk.
    std::lock_guard lock(mu_);
    current_ = settings;
    return settings;
}

} // namespace morvane::app
