// What differs between the families on the wire, as one constant table per family: the codec
// of its frames, how the length of an answer reads, how the data fields and the status bytes
// of an answer read, and which data a trace masks. The answers and the exchange ask it by the
// family's id; everything above the frames is asked of the Family (family.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/result.h"
#include "morvane/device/command.h"

namespace morvane::device {

// A LEN of at most this means that no answer follows.
inline constexpr uint16_t kNoAnswerLen = 0x20;

struct FrameFormat {
    DeviceFamily family;
    // The pure codecs.
    Result<std::string> (*encode)(const Command &cmd);
    Result<Response> (*decode)(std::string_view frame);
    // An answer is read by its length: the start byte, lenBytes bytes of LEN, then
    // answerRest(LEN) bytes. lenValue gives 0 for bytes that hold no length.
    size_t lenBytes;
    uint16_t (*lenValue)(std::string_view lenField);
    size_t (*answerRest)(uint16_t len);
    // The data fields without the result code.
    std::vector<std::string> (*fields)(std::string_view data);
    // Whether the device refused the command (paper and cover bits alone are no refusal).
    bool (*refused)(const Response &answer);
    bool (*zReportDue)(const Response &answer);
    // Whether the cover-open and paper-low bits of an answer mean anything: the exchange
    // waits for a closed cover and the paper events report both only when they do.
    bool readsCoverAndLowPaper;
    // The data as the command trace shows it, the built-in passwords masked.
    std::string (*maskSecrets)(DeviceCommand cmd, std::string_view data);
};

const FrameFormat &frameFormat(DeviceFamily family);

} // namespace morvane::device
