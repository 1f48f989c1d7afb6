/*
 * Keeps two numbered histories in memory, an event log and a ledger of executed operations, and
 * appends both to one file when one is open. New entries are stamped with an index, the elapsed
 * milliseconds and the UTC time before they are written and stored. The mutex covers stamping,
 * writing and storing together, so file order matches index order. Clearing a history moves its
 * base forward, which keeps the numbering continuous.
 */
#include "devsim/recorder.h"

#include <ctime>
#include <thread>

#include "devsim/state.h"

namespace devsim {

void RealClock::sleepUntil(Steady when) { std::this_thread::sleep_until(when); }

Clock &realClock() {
    static RealClock clock;
    return clock;
}

namespace {

// Whole seconds go through strftime and the remainder is added by hand, since strftime has no
// milliseconds: 1500 ms after the epoch gives second 1 and ".500Z".
std::string utcText(Clock::Wall wall) {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms % 1000));
    return out;
}

} // namespace

Recorder::Recorder(Clock &clock) : clock_(clock), start_(clock.now()) {}

Recorder::~Recorder() {
    if (file_)
        std::fclose(file_);
}

Status Recorder::openFile(const std::string &path) {
    std::lock_guard lock(m_);
    file_ = std::fopen(path.c_str(), "a");
    if (!file_)
        return morvane::systemError("open", path, errno);
    return {};
}

// Reads the log or ledger size through index, so the caller must hold m_ until the entry is
// stored.
void Recorder::stamp(nlohmann::json &entry, size_t index) {
    entry["i"] = index;
    entry["t"] = std::chrono::duration<double, std::milli>(clock_.now() - start_).count();
    entry["time"] = utcText(clock_.wallNow());
}

void Recorder::write(const nlohmann::json &entry) {
    if (!file_)
        return;
    // Invalid UTF-8 is replaced, because the default handler of dump would throw on it.
    auto line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fputs(line.c_str(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
}

void Recorder::event(nlohmann::json entry) {
    std::lock_guard lock(m_);
    stamp(entry, logBase_ + log_.size());
    write(entry);
    log_.push_back(std::move(entry));
}

void Recorder::frame(const char *direction, std::string_view bytes, nlohmann::json fields) {
    fields["ev"] = direction;
    fields["hex"] = toHex(bytes);
    event(std::move(fields));
}

void Recorder::ledger(nlohmann::json entry) {
    std::lock_guard lock(m_);
    stamp(entry, ledgerBase_ + ledger_.size());
    // Only the file copy is marked "exec", which tells it apart from events there; the stored
    // entry stays without it.
    nlohmann::json line = entry;
    line["ev"] = "exec";
    write(line);
    ledger_.push_back(std::move(entry));
}

nlohmann::json Recorder::log(size_t since) const {
    std::lock_guard lock(m_);
    nlohmann::json out = nlohmann::json::array();
    // Turns an absolute index into an offset: with logBase_ 100, since 105 starts at offset 5, and
    // since 30 starts at 0 because older entries are gone.
    for (size_t i = since > logBase_ ? since - logBase_ : 0; i < log_.size(); ++i)
        out.push_back(log_[i]);
    return out;
}

nlohmann::json Recorder::ledgerEntries(size_t since) const {
    std::lock_guard lock(m_);
    nlohmann::json out = nlohmann::json::array();
    for (size_t i = since > ledgerBase_ ? since - ledgerBase_ : 0; i < ledger_.size(); ++i)
        out.push_back(ledger_[i]);
    return out;
}

void Recorder::resetLog() {
    std::lock_guard lock(m_);
    logBase_ += log_.size();
    log_.clear();
}

void Recorder::resetLedger() {
    std::lock_guard lock(m_);
    ledgerBase_ += ledger_.size();
    ledger_.clear();
}

size_t Recorder::ledgerSize() const {
    std::lock_guard lock(m_);
    return ledgerBase_ + ledger_.size();
}

} // namespace devsim
