/*
 * Reads the identity, clock and journal of a fiscal device over an open link, and serialises
 * journal work through the device lock file. withJournalLock runs a caller's function with that
 * lock held; initialJournalPosition uses it to take the last document number, a trial read of that
 * document and the device clock as one exclusive step. readJournalPosition and readJournalDocument
 * take no lock themselves, so holding it is up to their caller. Errors travel up as Status or
 * Result values through TRY.
 */
#include "morvane/cloud/cloud_device.h"

#include <charconv>

#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/device/clock_cash.h"
#include "morvane/device/command_trace.h"
#include "morvane/device/config_settings.h"
#include "morvane/device/device_lock.h"
#include "morvane/device/device_settings.h"
#include "morvane/device/family.h"
#include "morvane/settings.h"
#include "morvane/util/lock_file.h"

namespace morvane::cloud {

// Stands both for giving way to local work and for a lock held elsewhere; a failure of the lock
// call itself is wrapped as a different error.
const Error ErrDeviceBusy("device: fiscal device is busy");

namespace {

constexpr uint64_t kMaxNextDocument = 100000000;

// An unsigned decimal without sign or blanks.
std::optional<uint64_t> unsignedDecimal(std::string_view text) {
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text has to be consumed: "12a" stops at the letter and gives nothing, and a value
    // beyond 64 bits fails through ec. Leading zeros pass, so "0012" reads as 12.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

Result<std::string> normalisedDeviceClock(device::ReadWriteCloserConn &link) {
    auto raw = TRY(device::GetDatetime(link));
    return device::memoryDocumentTime(raw);
}

} // namespace

Status validateCloudBasics(const Config &cfg) {
    if (!cfg.Echipament || !device::familyOf(cfg).servesCloud())
        return Error("Cloud necesita un echipament Datecs configurat");
    // Exactly one mode must be on: both set or both clear compare equal and are refused.
    if (!cfg.Rulare || cfg.Rulare->Rezident == cfg.Rulare->Embedded)
        return Error("Cloud necesita modul rezident sau embedded");
    return okStatus();
}

Result<Device> CloudDeviceInfo(const device::DeviceInformation &info, const Config &cfg) {
    auto clock = TRY(device::memoryDocumentTime(info.CurrentDateTime));
    Device d;
    d.serialNumber = info.SerialNumber;
    d.model = cfg.TipEchipamentFolosit() + " | " + info.Name;
    d.firmware = info.FirmwareRevision;
    d.firmwareDate = info.FirmwareDate;
    d.currentDateTime = clock;
    d.currentDateTimeRaw = info.CurrentDateTime;
    d.driverVersion = settings::kVersion;
    d.osName = "linux";
    d.runMode = cfg.Rulare && cfg.Rulare->Embedded ? "embedded" : "resident";
    return d;
}

// Tries the lock once, without waiting, and returns the status of fn. With giveWay set, other
// waiters for the device, or unprinted local receipts in resident mode, go first and the caller
// gets ErrDeviceBusy before the lock is touched.
Status withJournalLock(const Context &ctx, const Config &cfg, bool giveWay,
                       const std::function<Status()> &fn) {
    if (ctx.done())
        return ctx.err().value_or(ErrCanceled);
    if (!device::familyOf(cfg).servesCloud())
        return Error("cloud: only Datecs devices are supported");
    if (giveWay) {
        if (device::DeviceWaiters() >= 1)
            return ErrDeviceBusy;
        if (cfg.Rulare && cfg.Rulare->Rezident &&
            device::localJournalReceiptsPending(device::ScanSettingsFromConfig(cfg)))
            return ErrDeviceBusy;
    }
    LockFile lock(device::kDeviceLockFile);
    auto taken = lock.tryLock();
    if (!taken.ok())
        return Error::wrap(taken.error(), "cloud: lock fiscal device");
    if (!*taken)
        return ErrDeviceBusy;
    auto &trace = device::ProcessCommandTrace();
    trace.traceCloudLock(true);
    // Declared after lock, so it is destroyed first, however fn ends: the trace flag is cleared
    // while the lock is still held.
    struct Release {
        device::CommandTraceState &trace;
        LockFile &lock;
        ~Release() {
            trace.traceCloudLock(false);
            Discard(lock.unlock(), "a lock that does not release goes with its descriptor");
        }
    } release{trace, lock};
    return fn();
}

// The setting holds the number of the next document, so the last one written is one less: "57"
// gives 56, and "1" gives 0, an empty journal.
Result<uint64_t> readJournalPosition(device::ReadWriteCloserConn &link) {
    auto next = TRY(device::retrieveDeviceSetting(link, "nBon"));
    auto n = unsignedDecimal(next);
    if (!n || *n < 1 || *n > kMaxNextDocument)
        return Error("cloud: invalid next journal document number");
    return *n - 1;
}

// Reads the text form first and the structured records only for fiscal kinds. textRead is filled
// just when the text was good but the structured part failed, so the caller can still use the
// text; earlier errors and success leave it untouched.
Result<JournalDocument> readJournalDocument(const Context &ctx, device::ReadWriteCloserConn &link,
                                            uint64_t number, JournalDocument *textRead) {
    std::string numberText = std::to_string(number);
    auto text = TRY(device::ReadMemoryDocument(ctx, link, numberText, "0"));
    // An unparsable number is an empty optional, which also differs from the requested number.
    if (unsignedDecimal(text.DocumentNumber) != number)
        return Error("cloud: returned journal TD differs from requested document");
    if (text.ProtocolTypeRaw.empty())
        return Error("cloud: returned journal document has no protocol type");
    JournalDocument doc;
    doc.document = text;
    if (!IsFiscal(text.DocumentKind))
        return doc;
    auto keepText = [&](Error e) -> Result<JournalDocument> {
        if (textRead)
            *textRead = doc;
        return e;
    };
    auto data = device::ReadMemoryDocumentData(ctx, link, numberText, "0");
    if (!data.ok())
        return keepText(Error::wrap(data.error(), "cloud: read structured TD " + numberText));
    // The two forms come from separate reads, so they are joined only if number, type, Z number
    // and timestamp all agree.
    if (unsignedDecimal(data->DocumentNumber) != number ||
        data->ProtocolType != text.ProtocolType || data->ZNumber != text.ZNumber ||
        data->DocumentTimestamp != text.DocumentTimestamp)
        return keepText(Error("cloud: text and structured document identity differ"));
    if (data->Lines.empty())
        return keepText(Error("cloud: fiscal document has no structured records"));
    doc.StructuredRecords = std::move(data->Lines);
    return doc;
}

Result<JournalPosition>
initialJournalPosition(const Context &ctx, device::ReadWriteCloserConn &link, const Config &cfg) {
    JournalPosition out;
    // giveWay is false: waiters and pending receipts do not stop this read, but a lock held
    // elsewhere still does.
    TRY(withJournalLock(ctx, cfg, false, [&]() -> Status {
        out.position = TRY(readJournalPosition(link));
        if (out.position > 0)
            // Only that the document reads matters: its content is not needed here.
            (void)TRY_WRAP(readJournalDocument(ctx, link, out.position),
                           "cloud: validate enrollment boundary");
        out.deviceTime = TRY(normalisedDeviceClock(link));
        return okStatus();
    }));
    return out;
}

} // namespace morvane::cloud
