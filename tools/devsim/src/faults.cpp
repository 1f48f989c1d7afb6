/*
 * Turns JSON fault descriptions into misbehaviour of the simulated device. parseFault reads and
 * checks one fault, FaultQueue::add numbers it, and onFrame counts each matching frame against nth
 * and count, then hands back at most one fault for the answer plus the conditions that start with
 * this frame. ConditionSet keeps lasting conditions until their time is over and folds them into
 * one set of flags. Nothing here takes a lock, so callers that share a queue or a set between
 * threads must do their own locking.
 */
#include "devsim/faults.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace devsim {
namespace {

struct KindName {
    FaultKind kind;
    const char *name;
};

// Searched in both directions, by faultKindName and by parseFault, so a kind left out here prints
// as "?" and cannot be requested by name.
constexpr KindName kKinds[] = {
    {FaultKind::Nak, "nak"},
    {FaultKind::Syn, "syn"},
    {FaultKind::Silence, "silence"},
    {FaultKind::Delay, "delay"},
    {FaultKind::StaleSeq, "stale_seq"},
    {FaultKind::Truncate, "truncate"},
    {FaultKind::Corrupt, "corrupt"},
    {FaultKind::Drop, "drop"},
    {FaultKind::Refuse, "refuse"},
    {FaultKind::PaperOut, "paper_out"},
    {FaultKind::PaperLow, "paper_low"},
    {FaultKind::CoverOpen, "cover_open"},
    {FaultKind::ZDue, "z_due"},
};

// The keys are accepted for whatever kind is given. A key added to readParameters must be added
// here too, or parseFault refuses it as unknown.
const std::set<std::string> kKeys = {
    "kind", "cmd",  "nth",  "count", "ms",    "forever", "execute", "bytes", "completeAfterMs",
    "how",  "mode", "when", "code",  "error", "bits",    "seconds", "refuse"};

// A missing key is no error and leaves out untouched, so the defaults of Fault stay in force. A
// value that cannot be converted, such as a string for a number, makes get throw, and the
// exception ends here as a Status.
template <class T> Status read(const nlohmann::json &j, const char *key, T &out) {
    auto it = j.find(key);
    if (it == j.end())
        return {};
    try {
        out = it->get<T>();
    } catch (const nlohmann::json::exception &) {
        return Error(std::string("fault key ") + key + " has the wrong type");
    }
    return {};
}

Status readParameters(const nlohmann::json &j, Fault &f) {
    TRY(read(j, "nth", f.nth));
    TRY(read(j, "count", f.count));
    TRY(read(j, "ms", f.ms));
    TRY(read(j, "forever", f.forever));
    TRY(read(j, "execute", f.execute));
    TRY(read(j, "bytes", f.bytes));
    TRY(read(j, "completeAfterMs", f.completeAfterMs));
    TRY(read(j, "how", f.how));
    TRY(read(j, "mode", f.mode));
    TRY(read(j, "when", f.when));
    TRY(read(j, "code", f.code));
    TRY(read(j, "error", f.error));
    TRY(read(j, "bits", f.bits));
    TRY(read(j, "seconds", f.seconds));
    TRY(read(j, "refuse", f.refuse));
    // Without the key f.cmd stays empty, which onFrame takes as a match for every command.
    if (j.contains("cmd")) {
        int cmd = 0;
        TRY(read(j, "cmd", cmd));
        f.cmd = cmd;
    }
    return {};
}

Status checkParameters(const Fault &f) {
    // onFrame raises seen before it compares, so nth 1 means the very next matching frame. With a
    // count of 0 a fault would be spent before it did anything.
    if (f.nth < 1 || f.count < 1)
        return Error("fault nth and count start at 1");
    if (f.kind == FaultKind::Corrupt &&
        std::none_of(std::begin(kCorruptions), std::end(kCorruptions),
                     [&](const char *c) { return f.how == c; }))
        return Error("unknown corruption " + f.how);
    if (f.kind == FaultKind::Drop &&
        ((f.mode != "fin" && f.mode != "rst") || (f.when != "before" && f.when != "after")))
        return Error("drop needs mode fin or rst and when before or after");
    if (f.kind == FaultKind::Refuse && f.code.empty() && f.error == 0 && f.bits.empty())
        return Error("refuse needs a code, an error number or status bits");
    return {};
}

} // namespace

const char *faultKindName(FaultKind kind) {
    for (auto &k : kKinds)
        if (k.kind == kind)
            return k.name;
    return "?";
}

bool Fault::conditionKind() const {
    return kind == FaultKind::PaperOut || kind == FaultKind::PaperLow ||
           kind == FaultKind::CoverOpen || kind == FaultKind::ZDue;
}

Result<Fault> parseFault(const nlohmann::json &j) {
    // j is const, and operator[] on a const object is undefined for a missing key, so contains has
    // to come first.
    if (!j.is_object() || !j.contains("kind") || !j["kind"].is_string())
        return Error("a fault needs a kind");
    // Refusing unknown keys makes a misspelt one visible; otherwise the default would silently
    // apply.
    for (auto &[key, value] : j.items())
        if (!kKeys.count(key))
            return Error("unknown fault key " + key);
    Fault f;
    std::string kind = j["kind"].get<std::string>();
    // A shorthand for a refusal of command 107 with error 93. The kind stored is Refuse, so toJson
    // shows it as "refuse", and an "error" key in the JSON still replaces the 93.
    if (kind == "plu_93") {
        f.kind = FaultKind::Refuse;
        f.cmd = 107;
        f.error = 93;
    } else {
        auto it = std::find_if(std::begin(kKinds), std::end(kKinds),
                               [&](const KindName &k) { return kind == k.name; });
        if (it == std::end(kKinds))
            return Error("unknown fault kind " + kind);
        f.kind = it->kind;
    }
    TRY(readParameters(j, f));
    // readParameters may have taken another cmd from the JSON; the shorthand stays on 107
    // regardless.
    if (kind == "plu_93")
        f.cmd = 107;
    TRY(checkParameters(f));
    return f;
}

// Writes the counters and just the parameters that matter for the kind. The result is a report,
// not input: parseFault would refuse its id, seen and applied keys.
nlohmann::json Fault::toJson() const {
    nlohmann::json j = {{"id", id},     {"kind", faultKindName(kind)},
                        {"nth", nth},   {"count", count},
                        {"seen", seen}, {"applied", applied}};
    if (cmd)
        j["cmd"] = *cmd;
    switch (kind) {
    case FaultKind::Syn:
        j["ms"] = ms;
        j["forever"] = forever;
        break;
    case FaultKind::Silence:
        j["execute"] = execute;
        break;
    case FaultKind::Delay:
        j["ms"] = ms;
        break;
    case FaultKind::Truncate:
        j["bytes"] = bytes;
        j["completeAfterMs"] = completeAfterMs;
        break;
    case FaultKind::Corrupt:
        j["how"] = how;
        break;
    case FaultKind::Drop:
        j["mode"] = mode;
        j["when"] = when;
        break;
    case FaultKind::Refuse:
        j["code"] = code;
        j["error"] = error;
        j["bits"] = bits;
        break;
    case FaultKind::PaperOut:
    case FaultKind::PaperLow:
    case FaultKind::CoverOpen:
        j["seconds"] = seconds;
        j["refuse"] = refuse;
        break;
    default:
        break;
    }
    return j;
}

// The id and both counters are set here whatever the caller passed in. Faults stay in the order
// they were added, which gives earlier ones first claim on an answer.
int FaultQueue::add(Fault fault) {
    fault.id = nextId_++;
    fault.seen = 0;
    fault.applied = 0;
    faults_.push_back(fault);
    return fault.id;
}

// With nth 3 and count 2, matching frames 1 and 2 pass, 3 and 4 get the fault, and after 4 it is
// removed. If two faults are ready for the same frame, the first one answers; the other has
// counted the frame as seen but not as applied, so it is still ready for the next one.
Triggered FaultQueue::onFrame(uint16_t cmd) {
    Triggered t;
    for (auto &f : faults_) {
        if (f.cmd && *f.cmd != cmd)
            continue;
        f.seen += 1;
        if (f.seen < f.nth || f.applied >= f.count)
            continue;
        if (f.conditionKind()) {
            f.applied = f.count; // a condition starts once and then lasts
            t.conditions.push_back(f);
        } else if (!t.answer) {
            f.applied += 1;
            t.answer = f;
        }
    }
    // Spent faults go after the loop, because erasing inside it would invalidate the iteration.
    faults_.erase(std::remove_if(faults_.begin(), faults_.end(),
                                 [](const Fault &f) { return f.applied >= f.count; }),
                  faults_.end());
    return t;
}

nlohmann::json FaultQueue::toJson() const {
    nlohmann::json out = nlohmann::json::array();
    for (auto &f : faults_)
        out.push_back(f.toJson());
    return out;
}

// Going through a double keeps fractions, so 2.5 seconds end 2500 ms from now. Zero or less means
// no end, and until is then ignored.
void ConditionSet::add(const Fault &fault, Clock::Steady now) {
    auto duration = std::chrono::duration_cast<Clock::Steady::duration>(
        std::chrono::duration<double>(fault.seconds));
    active_.push_back({fault.kind, fault.seconds <= 0, now + duration, fault.refuse});
}

// Drops conditions whose time is up, including those that end exactly now, then merges the rest;
// several of the same kind simply set the same flag.
Conditions ConditionSet::current(Clock::Steady now) {
    active_.erase(std::remove_if(active_.begin(), active_.end(),
                                 [&](const Active &a) { return !a.forever && a.until <= now; }),
                  active_.end());
    Conditions c;
    c.refusePrinting = false;
    for (auto &a : active_) {
        if (a.kind == FaultKind::PaperOut)
            c.paperOut = true;
        if (a.kind == FaultKind::PaperLow)
            c.paperLow = true;
        if (a.kind == FaultKind::CoverOpen)
            c.coverOpen = true;
        // Low paper is reported but does not stop printing, even when its refuse flag is set.
        if (a.refuse && a.kind != FaultKind::PaperLow)
            c.refusePrinting = true;
    }
    return c;
}

// Being const, this removes nothing: a condition that ran out since the last call of current is
// still listed, with remainingMs at zero or below.
nlohmann::json ConditionSet::toJson(Clock::Steady now) const {
    nlohmann::json out = nlohmann::json::array();
    for (auto &a : active_) {
        nlohmann::json j = {{"kind", faultKindName(a.kind)}, {"refuse", a.refuse}};
        if (!a.forever)
            j["remainingMs"] =
                std::chrono::duration_cast<std::chrono::milliseconds>(a.until - now).count();
        out.push_back(j);
    }
    return out;
}

} // namespace devsim
