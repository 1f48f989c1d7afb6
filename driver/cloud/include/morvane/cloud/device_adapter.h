// The cloud's view of the fiscal device. The cloud tasks never talk to the device directly:
// the adapter wraps the driver's one open link and offers what they need, each read under the
// journal lock (one non-blocking try of the device lock, given up at once to local users), so
// that printing in the shop always goes first. Commands that run in process pass through it as
// requests to the driver's own HTTP handlers, which wait for the device lock like local
// requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morvane/cloud/cloud_device.h"
#include "morvane/cloud/messages.h"
#include "morvane/core/clock.h"
#include "morvane/device/anaf_xml.h"
#include "morvane/http/request.h"

namespace morvane::cloud {

// The largest ANAF file the cloud reads from the device.
inline constexpr size_t kAnafFileLimit = 1536000;
// A step of an ANAF transfer that meets a busy device tries again this often, this long.
inline constexpr std::chrono::milliseconds kAnafStepRetry{300};
inline constexpr std::chrono::seconds kAnafStepPatience{120};

// The ANAF archive's device: the list of files of a selection and the content of one file.
class AnafArchiveDevice {
public:
    virtual ~AnafArchiveDevice() = default;
    virtual Result<std::vector<device::XmlFile>> ReadAnafList(const Context &ctx,
                                                              const device::XmlSelection &s) = 0;
    virtual Result<std::string> ReadAnafFile(const Context &ctx, const device::XmlSelection &s,
                                             const std::string &deviceName) = 0;
};

// What the journal read gives the journal task.
struct JournalRead {
    std::vector<Receipt> documents;
    std::vector<VAT> vats;
    std::string deviceTime;
};

// One read of the device clock: both texts empty on a failed read; a raw text that does not
// normalise comes with an empty normalised text and the error.
struct DeviceClockRead {
    std::string normalized, raw;
    std::optional<Error> error;
};

// Everything the cloud tasks ask of the device.
class CloudDeviceApi : public AnafArchiveDevice {
public:
    // The documents after `cursor`, at most `limit` (1 to 50; any other limit reads 50).
    virtual Result<JournalRead> ReadJournal(const Context &ctx, Cursor cursor, int limit) = 0;
    // The device's last ANAF transmission. A failure the adapter could describe comes with an
    // AnafSync carrying its readFailure; a busy device with an empty one.
    virtual std::pair<AnafSync, std::optional<Error>> ReadAnafStatus(const Context &ctx) = 0;
    // The device clock, normalised and as the device gave it.
    virtual DeviceClockRead ReadDeviceClock(const Context &ctx) = 0;
    // Why the device is busy, for the journal's busy warning.
    virtual std::string BusyReason(SysTime now) = 0;
    // A cloud command as a request to the driver's own HTTP handlers.
    virtual void ServeHTTP(http::ResponseWriter &w, http::Request &r) = 0;
};

// The in-process dispatch of the driver's HTTP handlers that commands run through: the reply
// writer, the request, the device link, the device information and the configuration.
using EmbeddedDispatch =
    std::function<void(http::ResponseWriter &, http::Request &, device::ReadWriteCloserConn &,
                       device::DeviceInformation &, const Config &)>;

class CloudDevice : public CloudDeviceApi {
public:
    // `clock` paces the pauses of the reads; `dispatch` serves the commands that run in process
    // (none: they are answered 501).
    CloudDevice(device::ReadWriteCloserConn &link, device::DeviceInformation &info,
                const Config &cfg, Clock &clock = RealClock(), EmbeddedDispatch dispatch = {})
        : link_(link), info_(info), cfg_(cfg), clock_(clock), dispatch_(std::move(dispatch)) {}

    Result<JournalRead> ReadJournal(const Context &ctx, Cursor cursor, int limit) override;
    std::pair<AnafSync, std::optional<Error>> ReadAnafStatus(const Context &ctx) override;
    DeviceClockRead ReadDeviceClock(const Context &ctx) override;
    Result<std::vector<device::XmlFile>> ReadAnafList(const Context &ctx,
                                                      const device::XmlSelection &s) override;
    Result<std::string> ReadAnafFile(const Context &ctx, const device::XmlSelection &s,
                                     const std::string &deviceName) override;
    std::string BusyReason(SysTime now) override;
    void ServeHTTP(http::ResponseWriter &w, http::Request &r) override;

private:
    // One step of an ANAF transfer under the journal lock; a busy device is tried again every
    // 300 ms for up to 120 s.
    Status anafStep(const Context &ctx, const device::XmlStep &step);

    device::ReadWriteCloserConn &link_;
    device::DeviceInformation &info_;
    const Config &cfg_;
    Clock &clock_;
    EmbeddedDispatch dispatch_;
    // Only the journal task reads the journal.
    journalFailure failure_;
};

// The device's VAT list as the cloud's VAT records, in order.
std::vector<VAT> cloudVats(const std::vector<device::Vat> &vats);

// The bytes 32 to 126 of the trimmed text, at most `limit` of them.
std::string printableASCII(std::string_view text, size_t limit);

} // namespace morvane::cloud
