/*
 * Records which command the device has yet to answer and since when the cloud has held the lock,
 * and turns this into text explaining why the device is busy. The exchange reports the sending,
 * each received byte and the end of a command; CommandTraceState keeps that under one mutex.
 * DeviceBusyReason and DeviceActivity then read copies and combine them with the count of local
 * waiters.
 */
#include "morvane/device/command_trace.h"

#include <ctime>

#include <fmt/format.h>

#include "morvane/core/text.h"
#include "morvane/device/frame_format.h"

namespace morvane::device {

namespace {

constexpr size_t kParamsBytes = 40;

std::string clockText(SysTime t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&secs, &local);
    return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// One blank for every character outside 32..126 and for every byte that is not UTF-8.
std::string printableAscii(std::string_view s) {
    // A valid multi-byte character becomes one blank, so "ă" (two bytes) shrinks to one; a broken
    // byte is skipped singly, so decoding resumes at the next one.
    std::string out;
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<uint8_t>(s[i]);
        size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size() || !isValidUtf8(s.substr(i, len))) {
            out.push_back(' ');
            ++i;
            continue;
        }
        out.push_back(len == 1 && b >= 32 && b <= 126 ? static_cast<char>(b) : ' ');
        i += len;
    }
    return out;
}

std::string waiterReason(int32_t waiters) {
    return fmt::format("{} cereri locale (HTTP sau comenzi Cloud) asteapta casa", waiters);
}

// The two values are read under separate locks, so they may belong to slightly different moments.
std::vector<std::string> traceReasons(const CommandTraceState &trace, SysTime now) {
    auto current = trace.current();
    auto cloud = trace.cloudLockSince();
    std::vector<std::string> reasons;
    // The default SysTime stands for "not held"; traceCloudLock(false) stores it.
    if (cloud != SysTime{})
        reasons.push_back("lock-ul casei e tinut de Cloud din " + clockText(cloud));
    if (current)
        reasons.push_back("casa nu a raspuns la " + current->Describe(now));
    return reasons;
}

} // namespace

std::string MaskOperatorPassword(DeviceCommand cmd, std::string_view data, DeviceFamily family) {
    return frameFormat(family).maskSecrets(cmd, data);
}

// The age is rounded to whole seconds: 2.6 s shows as 3 s. The ending depends on what arrived: SYN
// bytes with their count, else the last byte's time, else nothing at all.
std::string CommandTrace::Describe(SysTime now) const {
    std::string text = fmt::format("CMD{} (seq {}", Command, Seq);
    if (!Params.empty())
        text += ", parametri " + quote(Params);
    text += fmt::format(") trimisa la {}, fara raspuns de {}", clockText(SentAt),
                        durationText(std::chrono::round<std::chrono::seconds>(now - SentAt)));
    if (Syn > 0)
        text += fmt::format(", {} SYN primite, ultimul la {}", Syn, clockText(LastSynAt));
    else if (LastByteAt != SysTime{})
        text += ", ultimul octet primit la " + clockText(LastByteAt);
    else
        text += ", niciun octet primit de la casa";
    return text;
}

void CommandTraceState::traceCommandSent(const Command &cmd, DeviceFamily family) {
    // Masking runs on the data as sent, before characters are replaced or cut, so the field layout
    // is still intact.
    std::string params =
        printableAscii(MaskOperatorPassword(cmd.cmdID, cmd.data.value_or(""), family));
    // The text is plain ASCII by now, so cutting at a byte cannot split a character. 55 bytes
    // become 40 plus "...".
    if (params.size() > kParamsBytes)
        params = params.substr(0, kParamsBytes) + "...";
    CommandTrace trace;
    trace.Command = cmd.cmdID;
    trace.Seq = cmd.seq;
    trace.Params = trimSpaceCopy(params);
    trace.SentAt = clock_->systemNow();
    // The trace is built before the lock is taken, and replaces the previous one whole, so the SYN
    // count starts again from zero.
    std::lock_guard lock(mu_);
    current_ = std::move(trace);
}

void CommandTraceState::traceResponseByte(bool isSyn) {
    auto now = clock_->systemNow();
    std::lock_guard lock(mu_);
    // A byte that arrives when no command is being traced is dropped.
    if (!current_)
        return;
    current_->LastByteAt = now;
    if (isSyn) {
        ++current_->Syn;
        current_->LastSynAt = now;
    }
}

void CommandTraceState::traceCommandDone() {
    std::lock_guard lock(mu_);
    current_.reset();
}

void CommandTraceState::traceCloudLock(bool held) {
    auto now = clock_->systemNow();
    std::lock_guard lock(mu_);
    cloudLockSince_ = held ? now : SysTime{};
}

// Returns a copy, so the caller can format it without holding the lock.
std::optional<CommandTrace> CommandTraceState::current() const {
    std::lock_guard lock(mu_);
    return current_;
}

SysTime CommandTraceState::cloudLockSince() const {
    std::lock_guard lock(mu_);
    return cloudLockSince_;
}

// One state shared by the whole process, created on first use.
CommandTraceState &ProcessCommandTrace() {
    static CommandTraceState state;
    return state;
}

// Lists the waiters first, then a pending receipt, then the trace. The receipt folder is scanned
// only when cfg.rezident is set.
std::string DeviceBusyReason(const ReceiptScanSettings &cfg, SysTime now,
                             const CommandTraceState &trace) {
    std::vector<std::string> reasons;
    if (int32_t waiters = DeviceWaiters(); waiters > 0)
        reasons.push_back(waiterReason(waiters));
    if (cfg.rezident && localJournalReceiptsPending(cfg))
        reasons.push_back("un bon asteapta in directorul de bonuri");
    for (auto &r : traceReasons(trace, now))
        reasons.push_back(std::move(r));
    // With no known reason, the text blames the lock file itself.
    if (reasons.empty())
        return "lock-ul morvane.lock e tinut de tiparirea locala sau de alt proces Morvane";
    return joinText(reasons, "; ");
}

// Unlike DeviceBusyReason, puts the trace before the waiters and does not look at the receipt
// folder.
std::string DeviceActivity(SysTime now, const CommandTraceState &trace) {
    auto reasons = traceReasons(trace, now);
    if (int32_t waiters = DeviceWaiters(); waiters > 0)
        reasons.push_back(waiterReason(waiters));
    if (reasons.empty())
        return "nicio comanda catre casa si niciun lock Cloud; Cloud asteapta reteaua, fisierul "
               "unei comenzi rezidente sau lock-ul altui proces";
    return joinText(reasons, "; ");
}

} // namespace morvane::device
