// The device link as the driver uses it (`ReadWriteCloserConn`): the Link (link.h) and the
// Exchange on it (exchange.h) behind one face, with the family of the device the settings name.
// It is not safe for concurrent use: every user holds the device lock. Only Close and
// CloseForGood may come from another task, and they wake a read blocked on the link.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/core/clock.h"
#include "morvane/core/context.h"
#include "morvane/core/logger.h"
#include "morvane/core/result.h"
#include "morvane/device/command.h"
#include "morvane/device/command_trace.h"
#include "morvane/device/device_events.h"
#include "morvane/device/exchange.h"
#include "morvane/device/family.h"
#include "morvane/device/link.h"
#include "morvane/device/paper_events.h"
#include "morvane/device/receipt_counters_seen.h"
#include "morvane/device/stream.h"

namespace morvane::device {

class ReadWriteCloserConn {
public:
    // Seeds the frame sequence counter, then opens the transport.
    static Result<std::shared_ptr<ReadWriteCloserConn>>
    NewClient(SettingsSource settings, Logger log, LinkEnvironment env = {});
    ReadWriteCloserConn(const ReadWriteCloserConn &) = delete;
    ReadWriteCloserConn &operator=(const ReadWriteCloserConn &) = delete;

    // The connection-like surface.
    Result<size_t> Read(char *buf, size_t n) { return link_.Read(buf, n); }
    Result<size_t> Write(std::string_view bytes) { return link_.Write(bytes); }
    // Closes and forgets the open stream; safe from another task while a read blocks.
    Status Close() { return link_.Close(); }
    // The stop of the driver's close: nothing reaches the device through the link from now on,
    // and whoever still works on it gets ErrLinkClosedByStop (Link::CloseForGood).
    Status CloseForGood() { return link_.CloseForGood(); }
    bool ClosedForGood() const { return link_.closedForGood(); }
    std::string LocalAddr() const { return link_.LocalAddr(); }
    std::string RemoteAddr() const { return link_.RemoteAddr(); }
    Status SetDeadline(Clock::SteadyTime t) { return link_.SetDeadline(t); }
    Status SetReadDeadline(Clock::SteadyTime t) { return link_.SetReadDeadline(t); }
    Status SetWriteDeadline(Clock::SteadyTime t) { return link_.SetWriteDeadline(t); }

    // Link management.
    bool IsConnected() const { return link_.IsConnected(); }
    Status Reconnect() { return exchange_.Reconnect(); }
    Status reopenSerialPort() { return link_.reopenSerialPort(); }
    void markDisconnected() { link_.markDisconnected(); }
    void logReconnected() { link_.logReconnected(); }
    Status readFull(std::string &out, size_t n) { return link_.readFull(out, n); }

    // The command exchange. SendCommandAndReceive gives an answer whenever it gives no error;
    // what it tells of the fiscal receipt counters is kept (receiptCountersSeen).
    Result<Response> SendCommandAndReceive(Command cmd);
    Result<size_t> SendCommand(const Command &cmd,
                               std::optional<Clock::SteadyTime> pauseFrom = std::nullopt) {
        return exchange_.SendCommand(cmd, pauseFrom);
    }
    Result<Response> ReadResponse() { return exchange_.ReadResponse(); }
    Command NewCommand(DeviceCommand number, std::string_view data, bool internal) {
        return exchange_.NewCommand(number, data, internal);
    }
    Command NewCommand(const CommandRequest &request) { return exchange_.NewCommand(request); }
    void logSlowCommand(DeviceCommand command, Duration elapsed, bool timedOut, Duration paperWait,
                        const std::optional<Error> &err) const {
        exchange_.logSlowCommand(command, elapsed, timedOut, paperWait, err);
    }
    void SetStopContext(Context stop) { exchange_.SetStopContext(std::move(stop)); }
    bool StopRequested() const { return exchange_.StopRequested(); }
    void EndAttempt() { link_.EndAttempt(); }

    DeviceSettings settings() const { return link_.settings(); }
    // The family of the device the settings name.
    const Family &family() const { return familyOf(settings().family); }
    const Logger &log() const { return link_.log(); }
    const LinkEnvironment &environment() const { return link_.environment(); }
    // The fiscal receipt counters the commands on this link told (receipt_counters_seen.h).
    ReceiptCountersSeen &receiptCountersSeen() { return countersSeen_; }

private:
    ReadWriteCloserConn(SettingsSource settings, Logger log, LinkEnvironment env);

    Link link_;
    Exchange exchange_{link_};
    ReceiptCountersSeen countersSeen_;
};

// Builds a command with the next sequence number and runs it.
Result<Response> sendCommand(ReadWriteCloserConn &link, DeviceCommand number, std::string_view data,
                             bool internal);
Result<Response> sendCommand(ReadWriteCloserConn &link, const CommandRequest &request);

} // namespace morvane::device
