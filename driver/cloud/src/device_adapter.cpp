/*
 * Presents one fiscal device link to the cloud side: it reads the device and reshapes what it gets
 * into receipts, ANAF state, clock readings and files. ReadJournal leaves locking and batching to
 * ReadJournalDocuments, with failure_ carrying the count of failed attempts from one call to the
 * next. ReadAnafStatus and ReadDeviceClock take the journal lock themselves, once per call. The
 * ANAF file methods split a transfer into steps and pass each through anafStep, which locks per
 * step and waits out a busy device. ServeHTTP hands the link and configuration to dispatch_ when
 * one is set.
 */
#include "morvane/cloud/device_adapter.h"

#include <fmt/format.h>

#include <charconv>

#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/device/anaf_sync_status.h"
#include "morvane/device/clock_cash.h"
#include "morvane/device/command_trace.h"
#include "morvane/device/config_settings.h"
#include "morvane/device/device_settings.h"
#include "morvane/device/memory_document.h"
#include "morvane/device/xml_validate.h"

namespace morvane::cloud {

namespace {

constexpr size_t kAnafMessageLimit = 200;
constexpr size_t kAnafErrorCodeLimit = 20;

// Talks to the device directly, so the caller must already hold the journal lock, as
// ReadAnafStatus does.
Result<uint64_t> readCurrentZNumber(device::ReadWriteCloserConn &link) {
    auto text = TRY_WRAP(device::retrieveDeviceSetting(link, "nZreport"),
                         "problema la extragerea numarului curent Z");
    std::string_view t = trimSpace(text);
    uint64_t z = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), z);
    // The whole trimmed text must be one number: "12a" fails because parsing stops before the end,
    // and "-5" fails because z is unsigned. The INT64_MAX bound keeps the later cast in
    // cloudAnafSync from turning negative.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || z > INT64_MAX)
        return Error("numar Z curent invalid: " + quote(text));
    return z;
}

// Rounds down to whole seconds, so 23:59:59.900 stays 23:59:59 and does not spill into the next
// day. The result is UTC but carries no zone suffix.
std::string normalisedUtc(SysTime t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    auto day = std::chrono::floor<std::chrono::days>(secs);
    std::chrono::year_month_day ymd(day);
    std::chrono::hh_mm_ss hms(secs - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                       unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

AnafSync cloudAnafSync(const device::ZReportSyncStatus &s, uint64_t currentZ) {
    AnafSync a;
    // Without a connection date lastSyncAt keeps its initial value and no time is made up.
    if (s.LastConnectionDate)
        a.lastSyncAt = normalisedUtc(*s.LastConnectionDate);
    a.lastSyncZ = s.LastConnectionZNum;
    a.sent = s.LastConnectionState == device::kZReportSent;
    a.errorCode = printableASCII(s.LastConnectionErrorCode, kAnafErrorCodeLimit);
    a.currentZ = int64_t(currentZ);
    return a;
}

} // namespace

std::vector<VAT> cloudVats(const std::vector<device::Vat> &vats) {
    std::vector<VAT> out;
    out.reserve(vats.size());
    for (const auto &v : vats)
        out.push_back(VATFromValue(v.Index, v.Value));
    return out;
}

// Bytes outside 32 to 126 are dropped, not replaced, so a multi-byte UTF-8 letter disappears
// completely. The limit counts kept characters: with limit 2, "a\tbc" gives "ab".
std::string printableASCII(std::string_view text, size_t limit) {
    std::string out;
    for (char c : trimSpace(text)) {
        if (out.size() >= limit)
            break;
        if (c >= 32 && c <= 126)
            out.push_back(c);
    }
    return out;
}

Result<JournalRead> CloudDevice::ReadJournal(const Context &ctx, Cursor cursor, int limit) {
    auto batch =
        TRY(ReadJournalDocuments(ctx, link_, cfg_, failure_, cursor.documentNumber, limit, clock_));
    JournalRead out;
    for (auto &doc : batch.documents) {
        const device::MemoryDocument &d = doc.document;
        Receipt r;
        std::string_view number = d.DocumentNumber;
        auto [end, ec] =
            std::from_chars(number.data(), number.data() + number.size(), r.documentNumber);
        // One document number that is not fully numeric fails the whole batch, so no receipt is
        // returned with a wrong or zero number.
        if (number.empty() || ec != std::errc() || end != number.data() + number.size())
            return Error("cloud: invalid journal document number " + quote(number));
        r.protocolType = d.ProtocolType;
        r.documentKind = d.DocumentKind;
        r.zNumber = d.ZNumber;
        r.documentTimestamp = d.DocumentTimestamp;
        r.documentTimestampRaw = d.DocumentTimestampRaw;
        if (!d.Lines.empty())
            r.lines = d.Lines;
        r.structuredRecords = doc.StructuredRecords;
        r.encoding = d.Encoding;
        // Runs after the other fields are copied, so the placeholder is built from a receipt that
        // already has its number and times.
        if (!doc.ReadError.empty())
            r = r.Unreadable(doc.ReadError);
        out.documents.push_back(std::move(r));
    }
    out.vats = cloudVats(batch.vats);
    out.deviceTime = std::move(batch.deviceTime);
    return out;
}

// Has three outcomes: a state without error, an empty state with an error, or a state whose
// readFailure describes the error. syncCloudAnaf tells the last two apart to decide whether to
// store the state.
std::pair<AnafSync, std::optional<Error>> CloudDevice::ReadAnafStatus(const Context &ctx) {
    AnafSync state;
    // Both reads share one lock, so other lock holders cannot come between the sync status and the
    // current Z number it is sent with.
    auto read = withJournalLock(ctx, cfg_, true, [&]() -> Status {
        auto sync = TRY(device::GetReportZSyncStatus(link_));
        auto z = TRY(readCurrentZNumber(link_));
        state = cloudAnafSync(sync, z);
        return okStatus();
    });
    if (read.ok())
        return {state, std::nullopt};
    const Error &err = read.error();
    // Busy or cancelled says nothing about the ANAF state, so readFailure stays unset and
    // syncCloudAnaf keeps the state it stored before.
    if (err.is(ErrDeviceBusy) || ctx.done())
        return {AnafSync{}, err};
    AnafSync failed;
    failed.readFailure =
        AnafReadFailure{err.is(device::ErrCommandNotValid) ? "unsupported" : "failed",
                        printableASCII(err.text(), kAnafMessageLimit)};
    return {failed, err};
}

DeviceClockRead CloudDevice::ReadDeviceClock(const Context &ctx) {
    DeviceClockRead out;
    auto read = withJournalLock(ctx, cfg_, true, [&]() -> Status {
        out.raw = TRY(device::GetDatetime(link_));
        return okStatus();
    });
    if (!read.ok()) {
        out.raw.clear();
        out.error = read.error();
        return out;
    }
    // Parsing needs no device, so it runs after the lock is released. If it fails, raw is still
    // returned beside the error, whereas a failed read clears raw.
    auto normalized = device::memoryDocumentTime(out.raw);
    if (normalized.ok())
        out.normalized = *normalized;
    else
        out.error = normalized.error();
    return out;
}

// The deadline is tested only after an attempt, so a step runs at least once. Only ErrDeviceBusy
// is retried; other errors go straight back, and past the deadline the busy error itself is
// returned.
Status CloudDevice::anafStep(const Context &ctx, const device::XmlStep &step) {
    auto deadline = clock_.steadyNow() + kAnafStepPatience;
    while (true) {
        auto result = withJournalLock(ctx, cfg_, true, step);
        if (result.ok() || !result.error().sameAs(ErrDeviceBusy) || clock_.steadyNow() > deadline)
            return result;
        // Falls back to ErrCanceled when the sleep was cut short but the context holds no error of
        // its own.
        if (!clock_.sleepFor(kAnafStepRetry, &ctx) || ctx.done())
            return ctx.err().value_or(ErrCanceled);
    }
}

Result<std::vector<device::XmlFile>> CloudDevice::ReadAnafList(const Context &ctx,
                                                               const device::XmlSelection &s) {
    return device::ReadXmlFileList(
        ctx, link_, s, [&](const device::XmlStep &step) { return anafStep(ctx, step); });
}

Result<std::string> CloudDevice::ReadAnafFile(const Context &ctx, const device::XmlSelection &s,
                                              const std::string &deviceName) {
    auto content =
        TRY(device::ReadXmlFile(ctx, link_, s, deviceName, kAnafFileLimit,
                                [&](const device::XmlStep &step) { return anafStep(ctx, step); }));
    // Content that fails validation is turned into an error here and never reaches the caller.
    TRY(device::ValidateP7bXml(content));
    return content;
}

std::string CloudDevice::BusyReason(SysTime now) {
    return device::DeviceBusyReason(device::ScanSettingsFromConfig(cfg_), now);
}

void CloudDevice::ServeHTTP(http::ResponseWriter &w, http::Request &r) {
    if (dispatch_) {
        dispatch_(w, r, link_, info_, cfg_);
        return;
    }
    // A build without the in-process dispatch answers every command as not carried out.
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(501);
    Discard(w.Write("Not Implemented\n"),
            "the status already tells the command was not carried out");
}

} // namespace morvane::cloud
