// The journal sync task: copies the documents of the device's electronic journal to the cloud
// service in document-number order, in batches of at most 50. It starts from the server's
// journal cursor, reads the documents after it through the device adapter, uploads them and
// moves its cursor only when the server's acknowledgement matches the batch exactly; a batch
// that is not acknowledged goes again unchanged after a growing pause. It works only while the
// heartbeat outcome is usable, gives the device to local users whenever they need it, and
// tells the ANAF archive when a confirmed batch held a Z report.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "morvane/cloud/client.h"
#include "morvane/cloud/device_adapter.h"
#include "morvane/cloud/runtime.h"
#include "morvane/cloud/task_waits.h"

namespace morvane::cloud {

// A busy device is asked again after 15 s; after a confirmed batch the next read follows in
// 1 s, after a cursor conflict in 5 s.
inline constexpr std::chrono::seconds kJournalBusyWait{15};
inline constexpr std::chrono::seconds kJournalAfterBatch{1};
inline constexpr std::chrono::seconds kJournalAfterConflict{5};

// The one batch waiting for the server's acknowledgement; its body goes unchanged on every
// retry.
struct PendingBatch {
    Batch batch;
    std::string body;
    Clock::Duration retryDelay{};
};

// Takes a new heartbeat outcome: the cursor never goes back; the timer stops on an outcome
// that is not usable, fires at once when work resumes, restarts on a new journal interval.
HeartbeatResponse applyCloudJournalSettings(TaskTimer &timer, const HeartbeatResponse &current,
                                            HeartbeatResponse next);
// None when the cursor already covers the batch's last document.
std::optional<PendingBatch> reconcileCloudBatch(std::optional<PendingBatch> pending, Cursor cursor,
                                                const Logger &logger);
// A new batch of the documents after the cursor, or none when there is nothing new.
Result<std::optional<PendingBatch>> prepareCloudBatch(const Context &ctx, CloudDeviceApi &device,
                                                      Cursor cursor, const Logger &logger);
// A postponed read that is expected: logged at info level.
bool quietJournalDelay(const Error &err);

class cloudJournalSync {
public:
    cloudJournalSync(std::shared_ptr<Client> client, CloudDeviceApi &device, TaskTimer &timer,
                     Trigger &zReport, Logger logger, Clock &clock)
        : client_(std::move(client)), device_(device), timer_(timer), zReport_(zReport),
          busy_(logger, clock), logger_(std::move(logger)), clock_(clock) {}

    // One turn of the timer: reads or uploads, brings the cursor of `settings` forward and
    // re-arms the timer.
    std::optional<PendingBatch> tick(const Context &ctx, std::optional<PendingBatch> pending,
                                     HeartbeatResponse &settings);

    struct Uploaded {
        std::optional<PendingBatch> pending;
        std::optional<Cursor> cursor;
        Clock::Duration wait{};
    };
    Uploaded upload(const Context &ctx, PendingBatch pending, Clock::Duration interval);

private:
    std::shared_ptr<Client> client_;
    CloudDeviceApi &device_;
    TaskTimer &timer_;
    Trigger &zReport_;
    deviceBusyLog busy_;
    Logger logger_;
    Clock &clock_;
};

// The body of "CloudJournal"; returns when the cloud context ends.
void syncCloudJournal(const Context &cloud, std::shared_ptr<Client> client, CloudDeviceApi &device,
                      Mailbox<HeartbeatResponse> &outcomes, Trigger &zReport, const Logger &logger,
                      Clock &clock);

} // namespace morvane::cloud
