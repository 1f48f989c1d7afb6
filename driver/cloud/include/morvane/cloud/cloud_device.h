// What the cloud needs of the fiscal device outside its tasks: whether the configuration can
// carry the cloud, the device description the cloud receives, the journal position and device
// time an enrollment starts from, and the journal lock under which every cloud read of the
// device runs (one non-blocking try of the device lock, given up at once to local users).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "morvane/cloud/messages.h"
#include "morvane/config/config.h"
#include "morvane/core/clock.h"
#include "morvane/core/context.h"
#include "morvane/core/result.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_information.h"
#include "morvane/device/device_settings.h"
#include "morvane/device/memory_document.h"

namespace morvane::cloud {

// "device: fiscal device is busy": a cloud read of the device gave way, or the lock is held.
extern const Error ErrDeviceBusy;

// A configured Datecs device and exactly one of resident and embedded mode.
Status validateCloudBasics(const Config &cfg);

// The description of the device and the driver; fails when the device clock read at start
// cannot be normalised.
Result<Device> CloudDeviceInfo(const device::DeviceInformation &info, const Config &cfg);

// Runs `fn` under the device lock taken with one try. With `giveWay`, a waiting local user of
// the device (or, in resident mode, a receipt file waiting in the scan directory) makes it
// ErrDeviceBusy without a try.
Status withJournalLock(const Context &ctx, const Config &cfg, bool giveWay,
                       const std::function<Status()> &fn);

// The number of the last document in the electronic journal: the device parameter "nBon"
// (1 to 100,000,000) minus one.
Result<uint64_t> readJournalPosition(device::ReadWriteCloserConn &link);

// One journal document as the cloud reads it.
struct JournalDocument {
    device::MemoryDocument document;
    // The structured records of a fiscal receipt.
    std::vector<std::string> StructuredRecords;
    std::string ReadError;
};
// Reads one journal document, with the structured records of a fiscal receipt. When the
// structured read fails after the text was read, `textRead` receives the text document.
Result<JournalDocument> readJournalDocument(const Context &ctx, device::ReadWriteCloserConn &link,
                                            uint64_t number, JournalDocument *textRead = nullptr);

// The document whose read keeps failing at the start of a journal batch.
struct journalFailure {
    uint64_t documentNumber = 0;
    int attempts = 0;

    // Counts one more failed batch on `number` (restarting the count on another document) and
    // gives the count.
    int record(uint64_t number);
    // Forgets the record when it is about `number`.
    void clear(uint64_t number);
};

// A journal document could not be read at the start of a batch; the cause is the error's.
// "TD <n>, ultimul de pe casa, nu este inca in jurnal: <cause>" for the newest document on the
// device (Last), else "TD <n>, incercarea <attempt>: <cause>".
struct JournalReadError {
    uint64_t DocumentNumber = 0;
    // The failure record's count after this failure; 0 when Last.
    int Attempt = 0;
    bool Last = false;
};

// At most this many documents and this many bytes of document weight (each line and structured
// record counts its length plus 24) make one batch; a heavier first document goes alone.
inline constexpr int kJournalBatchLimit = 50;
inline constexpr uint64_t kJournalBatchWeight = 1048576;

// What one read of the journal gave: the documents after the cursor, the device's VAT list and
// its normalised clock.
struct JournalBatch {
    std::vector<JournalDocument> documents;
    std::vector<device::Vat> vats;
    std::string deviceTime;
};

// The documents after `cursor`, each under a journal lock of its own that gives way to local
// users. A document that keeps failing at the start of a batch is counted in `failure` and,
// from its third failing batch on, sent as unreadable once a readable later document was
// written at least 15 minutes before the device clock. Outside resident mode the read pauses
// 300 ms between documents (on `clock`).
Result<JournalBatch> ReadJournalDocuments(const Context &ctx, device::ReadWriteCloserConn &link,
                                          const Config &cfg, journalFailure &failure,
                                          uint64_t cursor, int limit, Clock &clock);

// A failure that may pass by itself: the device busy, the context ended, the link failed.
bool transientJournalError(const Error &err);

// The journal position and the normalised device clock an enrollment starts from, under the
// journal lock without giving way; the document at the position must read.
struct JournalPosition {
    uint64_t position = 0;
    std::string deviceTime;
};
Result<JournalPosition>
initialJournalPosition(const Context &ctx, device::ReadWriteCloserConn &link, const Config &cfg);

} // namespace morvane::cloud
