// One device command and one decoded answer, shared by the Datecs and Daisy frame codecs and
// by the command exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/json.h"
#include "morvane/device/commands.h"
#include "morvane/device/device_family.h"

namespace morvane::device {

// One error of a device answer: its text and its code.
struct Message {
    std::string message;
    std::string statusCode;

    bool operator==(const Message &) const = default;
};

// {"message": ..., "statusCode": ...}, each key left out when its text is empty.
Json MessageToJson(const Message &m);

// One request. `data` is absent for a command that has no data field at all (it cannot be
// encoded); an empty data field is present and encodes.
struct Command {
    uint8_t seq = 0;
    DeviceCommand cmdID = 0;
    std::optional<std::string> data;
    // Commands the driver sends for its own needs: no paper or cover wait, no paper events.
    bool isInternal = false;
    // The table entry the command was built from; none for a command built from its number
    // alone, which the exchange runs as a plain one.
    std::optional<CommandId> id = std::nullopt;

    // Replaces the first "{{PLU}}" in the data with `plu`.
    void AddPluToSaleParams(std::string_view plu);
};

// The parts of a decoded answer; only the decoders fill them.
struct ResponseFields {
    uint8_t seq = 0;
    uint16_t cmdID = 0;
    std::string data;
    std::string status;
    bool validCommand = false;
    std::vector<Message> errors;
    std::string statusCode;
    DeviceFamily family = DeviceFamily::Datecs;
};

// One decoded answer; never changed after decoding.
class Response {
public:
    explicit Response(ResponseFields f) : f_(std::move(f)) {}

    int GetSeqNumber() const { return f_.seq; }
    uint16_t GetCmdNumber() const { return f_.cmdID; }
    // The data fields without the result code (the family's own parser).
    std::vector<std::string> GetContent() const;
    const std::string &GetContentByte() const { return f_.data; }
    bool IsValidCommand() const { return f_.validCommand; }
    const std::vector<Message> &GetErrorList() const { return f_.errors; }
    // The non-empty message texts joined by ", ".
    std::string GetErrorListAsCommaDelimited() const;
    const std::string &GetStatusCode() const { return f_.statusCode; }
    const std::string &GetStatus() const { return f_.status; }
    DeviceFamily family() const { return f_.family; }

    // Whether the answer says a Z report is due (the family's status bit; never on a family
    // without one).
    bool ZReportRequired() const;
    // Byte 0 bit 6, whatever the family.
    bool CoverIsOpen() const;
    // Byte 2 bit 0, whatever the family.
    bool PaperIsNeeded() const;
    // Byte 2 bit 1, whatever the family.
    bool PaperIsLow() const;
    // Whether the device refused the command, by its family's rule. Paper and cover bits
    // alone do not make a refusal.
    bool DeviceRefused() const;

private:
    bool statusBit(size_t byte, int bit) const;
    ResponseFields f_;
};

} // namespace morvane::device
