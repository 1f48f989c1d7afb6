/*
 * Sends the device's journal to the cloud in batches, driven by one loop that owns the settings,
 * the timer and the batch still awaiting confirmation. Heartbeat outcomes change the settings and
 * arm or stop the timer; when it fires, a tick keeps or drops the pending batch, reads a new one
 * if none is left, uploads it and arms the timer again. The sync cursor links the steps: a
 * confirmed upload sets it, and the next read starts from it. An unconfirmed batch stays in memory
 * with its UUID and body, so a resend is identical.
 */
#include "morvane/cloud/journal_sync.h"

#include "morvane/cloud/heartbeat.h"
#include "morvane/cloud/uploads.h"
#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/device/memory_document.h"

namespace morvane::cloud {

namespace {

constexpr int kQuietMissingAttempts = 3;

Clock::Duration journalInterval(const HeartbeatResponse &settings) {
    return std::chrono::seconds(settings.fiscalMemoryIntervalInSeconds);
}

// A busy device is retried early, but never later than the normal interval: a busy wait of 90 s
// under a 60 s interval becomes 60 s.
Clock::Duration journalRetryDelay(const Error &err, Clock::Duration interval) {
    if (err.is(ErrDeviceBusy))
        return std::min<Clock::Duration>(kJournalBusyWait, interval);
    return interval;
}

} // namespace

HeartbeatResponse applyCloudJournalSettings(TaskTimer &timer, const HeartbeatResponse &current,
                                            HeartbeatResponse next) {
    // A heartbeat must not move the cursor back, or documents already confirmed would be read
    // again: with 120 held and 100 received, 120 stays.
    if (next.lastSyncCursor.Compare(current.lastSyncCursor) < 0)
        next.lastSyncCursor = current.lastSyncCursor;
    // The timer is touched on a change only: unusable settings stop it, a return to usable ones
    // fires it at once, and a new interval restarts it. Otherwise the running wait, perhaps a
    // retry delay, goes on undisturbed.
    if (!usableOutcome(next))
        timer.stop();
    else if (!usableOutcome(current))
        timer.arm(Clock::Duration::zero());
    else if (journalInterval(next) != journalInterval(current))
        timer.arm(journalInterval(next));
    return next;
}

std::optional<PendingBatch> reconcileCloudBatch(std::optional<PendingBatch> pending, Cursor cursor,
                                                const Logger &logger) {
    if (!pending)
        return std::nullopt;
    // Needs at least one receipt. The last one decides for the whole batch: ending at 120, it is
    // dropped at cursor 120 but kept whole at 119.
    if (pending->batch.receipts.back().Compare(cursor) <= 0) {
        logger.info().msg("Cloud: lot " + pending->batch.batchUuid + " deja confirmat de server");
        return std::nullopt;
    }
    return pending;
}

Result<std::optional<PendingBatch>> prepareCloudBatch(const Context &ctx, CloudDeviceApi &device,
                                                      Cursor cursor, const Logger &logger) {
    auto read = TRY(device.ReadJournal(ctx, cursor, kJournalBatchLimit));
    auto prepared = TRY(PrepareBatch(cursor.documentNumber, std::move(read.documents),
                                     std::move(read.vats), std::move(read.deviceTime)));
    if (!prepared.body)
        return std::optional<PendingBatch>();
    // An unreadable document is logged but stays in the batch, so it does not hold up the ones
    // after it.
    for (const auto &r : prepared.batch.receipts)
        if (r.documentKind == DocumentKind::Unreadable)
            logger.error().msg(
                "Cloud: TD " + std::to_string(r.documentNumber) +
                " nu a putut fi citit si se trimite ca document necitit: " + r.readError);
    return std::optional<PendingBatch>(
        PendingBatch{std::move(prepared.batch), std::move(*prepared.body), {}});
}

bool quietJournalDelay(const Error &err) {
    if (err.is(ErrDeviceBusy))
        return true;
    // A missing memory document stays quiet on attempt 2 but not on attempt 3, unless the error is
    // marked Last.
    const JournalReadError *j = err.as<JournalReadError>();
    return j && (j->Last ||
                 (err.is(device::ErrMemoryDocumentMissing) && j->Attempt < kQuietMissingAttempts));
}

cloudJournalSync::Uploaded cloudJournalSync::upload(const Context &ctx, PendingBatch pending,
                                                    Clock::Duration interval) {
    const std::string uuid = pending.batch.batchUuid;
    auto ack = UploadJournal(ctx, *client_, pending.body);
    if (!ack.ok()) {
        logger_.info().msg("Cloud: lot " + uuid + " neconfirmat: " + ack.error().text());
        const HTTPError *e = AsHTTPError(ack.error());
        // Resending cannot settle a conflict, so the batch is dropped and the next tick reads from
        // the server's cursor. Without an acknowledgement the caller keeps its own.
        if (e && e->Code == "cursor_conflict") {
            std::optional<Cursor> cursor;
            if (e->Acknowledgement)
                cursor = e->Acknowledgement->lastSyncCursor;
            return {std::nullopt, cursor, kJournalAfterConflict};
        }
        // The delay travels with the batch, so each failure builds on the one before and a new
        // batch starts afresh.
        pending.retryDelay = nextCloudDelay(pending.retryDelay);
        Clock::Duration wait = pending.retryDelay;
        return {std::move(pending), std::nullopt, wait};
    }
    // An acknowledgement must name this UUID and the last document sent; 110 for a batch ending at
    // 120 keeps the batch for another try.
    if (ack->batchUuid != uuid ||
        ack->lastSyncCursor.documentNumber != pending.batch.receipts.back().documentNumber) {
        logger_.info().msg("Cloud: confirmare invalida pentru lot " + uuid);
        return {std::move(pending), std::nullopt, interval};
    }
    logger_.info().msg("Cloud: lot " + ack->batchUuid + " confirmat, " +
                       std::to_string(ack->insertedCount) + " bonuri noi, " +
                       std::to_string(ack->duplicateCount) + " duplicate");
    for (const auto &r : pending.batch.receipts)
        if (r.documentKind == DocumentKind::ZReport) {
            Discard(zReport_.offer(Signal{}), "a signal already pending covers this one");
            break;
        }
    return {std::nullopt, ack->lastSyncCursor, kJournalAfterBatch};
}

// Each way out arms the timer. Without that the loop would sit idle until a heartbeat changed the
// settings.
std::optional<PendingBatch> cloudJournalSync::tick(const Context &ctx,
                                                   std::optional<PendingBatch> pending,
                                                   HeartbeatResponse &settings) {
    Clock::Duration interval = journalInterval(settings);
    pending = reconcileCloudBatch(std::move(pending), settings.lastSyncCursor, logger_);
    if (!pending) {
        auto prepared = prepareCloudBatch(ctx, device_, settings.lastSyncCursor, logger_);
        bool busy = !prepared.ok() && prepared.error().is(ErrDeviceBusy);
        Clock::SteadyTime now = clock_.steadyNow();
        if (!busy)
            busy_.clear(now);
        if (!prepared.ok()) {
            const Error &err = prepared.error();
            Clock::Duration wait = journalRetryDelay(err, interval);
            bool ownRecord =
                !busy || busy_.record(now, [this](SysTime t) { return device_.BusyReason(t); });
            if (ownRecord) {
                LogLevel level = busy                                   ? LogLevel::Debug
                                 : quietJournalDelay(err) || ctx.done() ? LogLevel::Info
                                                                        : LogLevel::Warn;
                logger_.at(level).msg("Cloud: extragerea jurnalului a fost amanata cu " +
                                      durationText(wait) + ": " + err.text());
            }
            timer_.arm(wait);
            return std::nullopt;
        }
        if (!*prepared) {
            timer_.arm(interval);
            return std::nullopt;
        }
        pending = std::move(**prepared);
    }
    auto up = upload(ctx, std::move(*pending), interval);
    // Taken as given, even if lower than the present cursor: after a conflict the server's
    // position wins.
    if (up.cursor)
        settings.lastSyncCursor = *up.cursor;
    timer_.arm(up.wait);
    return std::move(up.pending);
}

void syncCloudJournal(const Context &cloud, std::shared_ptr<Client> client, CloudDeviceApi &device,
                      Mailbox<HeartbeatResponse> &outcomes, Trigger &zReport, const Logger &logger,
                      Clock &clock) {
    TaskTimer timer(clock);
    HeartbeatResponse settings;
    std::optional<PendingBatch> pending;
    cloudJournalSync sync(std::move(client), device, timer, zReport, logger, clock);
    while (!cloud.done()) {
        // Settings go before a fired timer, so a tick works with the latest cursor and interval.
        if (auto outcome = outcomes.take()) {
            settings = applyCloudJournalSettings(timer, settings, std::move(*outcome));
            continue;
        }
        if (timer.fired()) {
            if (cloud.done())
                return;
            if (usableOutcome(settings))
                pending = sync.tick(cloud, std::move(pending), settings);
            continue;
        }
        outcomes.receiver().wait(cloud, clock, timer.remaining());
    }
}

} // namespace morvane::cloud
