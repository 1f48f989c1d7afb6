/*
 * Opens the device link and sends commands over it, showing the answers to a watcher of the
 * device's counters. NewClient gives out a client only once the link is open, and both sendCommand
 * forms build their command with the link and end in SendCommandAndReceive.
 */
#include "morvane/device/conn.h"

#include "morvane/device/sequence.h"

namespace morvane::device {

ReadWriteCloserConn::ReadWriteCloserConn(SettingsSource settings, Logger log, LinkEnvironment env)
    : link_(std::move(settings), std::move(log), std::move(env)) {}

Result<std::shared_ptr<ReadWriteCloserConn>>
ReadWriteCloserConn::NewClient(SettingsSource settings, Logger log, LinkEnvironment env) {
    std::shared_ptr<ReadWriteCloserConn> link(
        new ReadWriteCloserConn(std::move(settings), std::move(log), std::move(env)));
    initializeSequenceNumber();
    TRY(link->link_.Open());
    return link;
}

Result<Response> ReadWriteCloserConn::SendCommandAndReceive(Command cmd) {
    // The id and the data are copied now because cmd is moved into the exchange below.
    std::optional<CommandId> id = cmd.id;
    // Only a report's data tell whether it moves the counters.
    std::string data = id == CommandId::DailyReport ? cmd.data.value_or("") : std::string();
    auto answer = exchange_.SendCommandAndReceive(std::move(cmd));
    // Failed results are passed on too; a command without an id is not observed.
    if (id)
        countersSeen_.observe(family(), *id, data, answer);
    return answer;
}

Result<Response> sendCommand(ReadWriteCloserConn &link, DeviceCommand number, std::string_view data,
                             bool internal) {
    return link.SendCommandAndReceive(link.NewCommand(number, data, internal));
}

Result<Response> sendCommand(ReadWriteCloserConn &link, const CommandRequest &request) {
    return link.SendCommandAndReceive(link.NewCommand(request));
}

} // namespace morvane::device
