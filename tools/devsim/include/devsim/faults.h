// Scripted faults: what a real device or cable does wrong, per command number and occurrence.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/clock.h"
#include "devsim/device.h"

namespace devsim {

enum class FaultKind {
    Nak,      // answer NAK instead of executing
    Syn,      // SYN every 60 ms for `ms` (or for ever), then the answer
    Silence,  // no answer (executed only with `execute`)
    Delay,    // the answer `ms` late
    StaleSeq, // an answer with the previous SEQ first, then the answer
    Truncate, // only the first `bytes` of the answer, the rest after `completeAfterMs` if set
    Corrupt,  // a corrupt answer (`how`)
    Drop,     // close the TCP connection (`mode` fin or rst) `when` before or after executing
    Refuse,   // refuse without executing: Datecs `code`, Daisy `error`, status `bits`
    PaperOut, // conditions from this command on, for `seconds` (0: until cleared)
    PaperLow,
    CoverOpen,
    ZDue, // a Z report becomes due
};

const char *faultKindName(FaultKind kind);

// The ways an answer can be corrupt.
inline const char *const kCorruptions[] = {"first_byte", "last_byte",  "bcc",
                                           "short_len",  "non_nibble", "no_04",
                                           "cmd_zero",   "data_byte",  "garbage"};

struct Fault {
    FaultKind kind = FaultKind::Nak;
    std::optional<int> cmd; // any command when absent
    int nth = 1;            // the first matching frame affected, counted from when it was queued
    int count = 1;          // how many matching frames

    int ms = 0;
    bool forever = false;
    bool execute = false;
    size_t bytes = 0; // 0: half of the answer
    int completeAfterMs = -1;
    std::string how = "bcc";
    std::string mode = "fin";
    std::string when = "before";
    std::string code;
    int error = 0;
    std::vector<std::pair<int, int>> bits;
    double seconds = 0;
    bool refuse = true;

    int id = 0;
    int seen = 0;
    int applied = 0;

    bool conditionKind() const;
    nlohmann::json toJson() const;
};

// Reads one fault; "plu_93" is a refusal of the next `count` article programmings (107) with
// error 93.
Result<Fault> parseFault(const nlohmann::json &j);

// What one received frame triggers: at most one fault that shapes the answer, and any faults
// that change the device's conditions.
struct Triggered {
    std::optional<Fault> answer;
    std::vector<Fault> conditions;
};

class FaultQueue {
public:
    int add(Fault fault);
    void clear() { faults_.clear(); }
    Triggered onFrame(uint16_t cmd);
    nlohmann::json toJson() const;
    bool empty() const { return faults_.empty(); }

private:
    std::vector<Fault> faults_;
    int nextId_ = 1;
};

// Printer conditions laid over the state for a while.
class ConditionSet {
public:
    void add(const Fault &fault, Clock::Steady now);
    Conditions current(Clock::Steady now);
    void clear() { active_.clear(); }
    nlohmann::json toJson(Clock::Steady now) const;

private:
    struct Active {
        FaultKind kind;
        bool forever;
        Clock::Steady until;
        bool refuse;
    };
    std::vector<Active> active_;
};

} // namespace devsim
