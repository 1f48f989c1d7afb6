// Recording: the frame log (connections, pseudo-terminal opens and closes, every frame received
// and sent) and the ledger of what the device executed. Both are kept in memory for the control
// channel and, with a log file, written as JSON lines.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/clock.h"
#include "devsim/frame.h"

namespace devsim {

class Recorder {
public:
    explicit Recorder(Clock &clock);
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    Status openFile(const std::string &path);

    // Adds "i" (index), "t" (milliseconds since start) and "time" (UTC wall clock).
    void event(nlohmann::json entry);
    // A frame entry: "ev" rx or tx, "hex" and the given fields.
    void frame(const char *direction, std::string_view bytes, nlohmann::json fields);
    void ledger(nlohmann::json entry);

    nlohmann::json log(size_t since = 0) const;
    nlohmann::json ledgerEntries(size_t since = 0) const;
    void resetLog();
    void resetLedger();
    size_t ledgerSize() const;

private:
    void stamp(nlohmann::json &entry, size_t index);
    void write(const nlohmann::json &entry);

    Clock &clock_;
    Clock::Steady start_;
    mutable std::mutex m_;
    std::vector<nlohmann::json> log_;
    std::vector<nlohmann::json> ledger_;
    size_t logBase_ = 0;
    size_t ledgerBase_ = 0;
    std::FILE *file_ = nullptr;
};

} // namespace devsim
