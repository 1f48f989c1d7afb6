// The electronic journal as the cloud reads it: a bounded batch of documents after a cursor,
// each document under a journal lock of its own, and the rule that turns a document which
// keeps failing into an unreadable placeholder instead of holding up the journal for good.
#include <charconv>

#include "morvane/cloud/cloud_device.h"
#include "morvane/device/clock_cash.h"
#include "morvane/device/memory_document.h"

namespace morvane::cloud {

namespace {

// A later document must have been written this long before the device clock for a failing
// document to count as unreadable; it is looked for among this many later numbers.
constexpr int64_t kUnreadableAfterSeconds = 900;
constexpr uint64_t kUnreadableLookAhead = 10;
constexpr int kUnreadableAttempts = 3;
constexpr uint64_t kRecordOverhead = 24;
constexpr std::chrono::milliseconds kDocumentPause{300};

// Seconds of a "YYYY-MM-DDThh:mm:ss" time counted as UTC (only differences are used).
std::optional<int64_t> normalisedSeconds(std::string_view t) {
    if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
        t[16] != ':')
        return std::nullopt;
    auto num = [&](size_t at, size_t n) -> std::optional<int> {
        int v = 0;
        auto [end, ec] = std::from_chars(t.data() + at, t.data() + at + n, v);
        if (ec != std::errc() || end != t.data() + at + n)
            return std::nullopt;
        return v;
    };
    auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
         s = num(17, 2);
    if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 ||
        *mi > 59 || *s > 59)
        return std::nullopt;
    auto days = std::chrono::sys_days(std::chrono::year(*y) / std::chrono::month(*mo) /
                                      std::chrono::day(*d));
    return days.time_since_epoch().count() * 86400LL + *h * 3600 + *mi * 60 + *s;
}

uint64_t documentWeight(const JournalDocument &doc) {
    uint64_t w = 0;
    for (const auto &line : doc.document.Lines)
        w += line.size() + kRecordOverhead;
    for (const auto &record : doc.StructuredRecords)
        w += record.size() + kRecordOverhead;
    return w;
}

Error journalReadError(uint64_t number, int attempt, bool last, const Error &cause) {
    std::string text = last ? "TD " + std::to_string(number) +
                                  ", ultimul de pe casa, nu este inca in jurnal: " + cause.text()
                            : "TD " + std::to_string(number) + ", incercarea " +
                                  std::to_string(attempt) + ": " + cause.text();
    return Error::withDetail(std::move(text), JournalReadError{number, attempt, last}, cause);
}

// Outside resident mode the batch leaves the device to waiting API requests between documents;
// false when the context ended during the pause.
bool pauseBetweenDocuments(const Context &ctx, const Config &cfg, Clock &clock) {
    if (cfg.Rulare && cfg.Rulare->Rezident)
        return true;
    return clock.sleepFor(kDocumentPause, &ctx) && !ctx.done();
}

// Whether a document that failed `attempts` batches in a row counts as unreadable: a readable
// later document (among the next ten, up to the position) written at least 15 minutes before
// the device clock says the journal went on without it.
Result<bool> unreadableJournalTD(const Context &ctx, device::ReadWriteCloserConn &link,
                                 const Config &cfg, uint64_t number, int attempts,
                                 uint64_t position, const std::string &deviceTime) {
    if (attempts < kUnreadableAttempts)
        return false;
    auto now = normalisedSeconds(deviceTime);
    if (!now)
        return false;
    uint64_t last = std::min(position, number + kUnreadableLookAhead);
    for (uint64_t n = number + 1; n <= last; ++n) {
        device::MemoryDocument later;
        auto read = withJournalLock(ctx, cfg, true, [&]() -> Status {
            later = TRY(device::ReadMemoryDocument(ctx, link, std::to_string(n), "0"));
            return okStatus();
        });
        if (!read.ok()) {
            if (transientJournalError(read.error()))
                return read.error();
            continue;
        }
        auto written = normalisedSeconds(later.DocumentTimestamp);
        if (!written)
            return false;
        return *now - *written >= kUnreadableAfterSeconds;
    }
    return false;
}

JournalDocument unreadableJournalDocument(uint64_t number, const std::string &deviceTime,
                                          const Error &cause, const JournalDocument &failedRead) {
    JournalDocument doc;
    doc.document = failedRead.document;
    if (doc.document.DocumentNumber.empty() || doc.document.DocumentTimestamp.empty()) {
        doc.document = device::MemoryDocument{};
        doc.document.DocumentTimestamp = deviceTime;
        doc.document.Encoding = "utf-8";
    }
    doc.document.DocumentNumber = std::to_string(number);
    doc.document.DocumentKind = DocumentKind::Unreadable;
    doc.ReadError = cause.text();
    return doc;
}

struct BatchBounds {
    uint64_t cursor;
    uint64_t position;
    size_t size;
    const std::string &deviceTime;
};

Result<std::vector<JournalDocument>>
readJournalDocuments(const Context &ctx, device::ReadWriteCloserConn &link, const Config &cfg,
                     journalFailure &failure, const BatchBounds &b, Clock &clock) {
    std::vector<JournalDocument> collected;
    uint64_t weight = 0;
    for (uint64_t next = b.cursor + 1;
         next <= b.position && collected.size() < b.size && weight < kJournalBatchWeight;) {
        JournalDocument doc, failedRead;
        auto read = withJournalLock(ctx, cfg, true, [&]() -> Status {
            doc = TRY(readJournalDocument(ctx, link, next, &failedRead));
            return okStatus();
        });
        if (!read.ok()) {
            const Error &cause = read.error();
            // The failing document opens the next batch.
            if (!collected.empty())
                return collected;
            if (transientJournalError(cause))
                return cause;
            if (next >= b.position)
                return journalReadError(next, 0, true, cause);
            int attempts = failure.record(next);
            bool unreadable =
                TRY(unreadableJournalTD(ctx, link, cfg, next, attempts, b.position, b.deviceTime));
            if (!unreadable)
                return journalReadError(next, attempts, false, cause);
            doc = unreadableJournalDocument(next, b.deviceTime, cause, failedRead);
        }
        failure.clear(next);
        uint64_t w = documentWeight(doc);
        if (!collected.empty() && weight + w > kJournalBatchWeight)
            break;
        weight += w;
        collected.push_back(std::move(doc));
        ++next;
        if (next <= b.position && collected.size() < b.size &&
            !pauseBetweenDocuments(ctx, cfg, clock))
            break;
    }
    return collected;
}

} // namespace

int journalFailure::record(uint64_t number) {
    if (attempts == 0 || documentNumber != number) {
        documentNumber = number;
        attempts = 0;
    }
    return ++attempts;
}

void journalFailure::clear(uint64_t number) {
    if (documentNumber == number) {
        documentNumber = 0;
        attempts = 0;
    }
}

bool transientJournalError(const Error &err) {
    return err.is(ErrDeviceBusy) || err.is(ErrCanceled) || err.is(ErrDeadlineExceeded) ||
           device::IsMemoryTransportError(err);
}

Result<JournalBatch> ReadJournalDocuments(const Context &ctx, device::ReadWriteCloserConn &link,
                                          const Config &cfg, journalFailure &failure,
                                          uint64_t cursor, int limit, Clock &clock) {
    size_t size = limit >= 1 && limit <= kJournalBatchLimit ? size_t(limit) : kJournalBatchLimit;
    JournalBatch out;
    uint64_t position = 0;
    TRY(withJournalLock(ctx, cfg, true, [&]() -> Status {
        position = TRY(readJournalPosition(link));
        out.vats = device::RetrieveVatList(link);
        if (out.vats.size() != 7)
            return Error("cloud: incomplete VAT response");
        auto raw = TRY(device::GetDatetime(link));
        out.deviceTime = TRY(device::memoryDocumentTime(raw));
        return okStatus();
    }));
    if (position < cursor)
        return Error("cloud: fiscal counters moved backwards");
    out.documents = TRY(readJournalDocuments(
        ctx, link, cfg, failure, BatchBounds{cursor, position, size, out.deviceTime}, clock));
    return out;
}

} // namespace morvane::cloud
