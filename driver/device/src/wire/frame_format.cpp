#include "morvane/device/frame_format.h"

#include "morvane/core/text.h"
#include "morvane/device/daisy_frame.h"
#include "morvane/device/datecs_frame.h"

namespace morvane::device {

namespace {

using enum CommandId;

// ---- Datecs: result code "0" for success, eight status bytes.

// Status byte 1 bit 2: a Z report is due.
bool datecsZReportDue(const Response &answer) {
    const std::string &status = answer.GetStatus();
    return status.size() >= 2 && (static_cast<uint8_t>(status[1]) >> 2 & 1) != 0;
}

bool datecsRefused(const Response &answer) { return answer.GetStatusCode() != "0"; }

// The operator password, the second field of the open command.
std::string datecsMaskSecrets(DeviceCommand cmd, std::string_view data) {
    if (cmd != commandInfo(OpenFiscalReceipt).number)
        return std::string(data);
    auto first = data.find('\t');
    if (first == std::string_view::npos)
        return std::string(data);
    auto second = data.find('\t', first + 1);
    std::string out(data.substr(0, first + 1));
    out += "****";
    if (second != std::string_view::npos)
        out += data.substr(second);
    return out;
}

constexpr FrameFormat kDatecsFrames{
    .family = DeviceFamily::Datecs,
    .encode = encode,
    .decode = [](std::string_view frame) { return decode(frame, DeviceFamily::Datecs); },
    .lenBytes = kDatecsLenBytes,
    .lenValue = nibbleValue16,
    .answerRest = datecsAnswerRest,
    .fields = parseResponseData,
    .refused = datecsRefused,
    .zReportDue = datecsZReportDue,
    .readsCoverAndLowPaper = true,
    .maskSecrets = datecsMaskSecrets,
};

// ---- Daisy: result code "F" for a failure, six status bytes with an error number.

uint16_t daisyLenValue(std::string_view lenField) {
    return lenField.empty() ? 0 : static_cast<uint8_t>(lenField[0]);
}

// "P": the device ran the command, whatever the status bytes say; "F", or an error number in
// status byte 3 otherwise, is a refusal.
bool daisyRefused(const Response &answer) {
    const std::string &code = answer.GetStatusCode();
    if (equalFold(code, "P"))
        return false;
    const std::string &status = answer.GetStatus();
    bool errorNumber = status.size() > 3 && (static_cast<uint8_t>(status[3]) & 0x7F) != 0;
    return equalFold(code, "F") || errorNumber;
}

// The operator password after the first comma of the open command, and the fixed first field
// of the VAT programming.
std::string daisyMaskSecrets(DeviceCommand cmd, std::string_view data) {
    auto comma = data.find(',');
    if (cmd == commandInfo(DaisyProgramVatRates).number)
        return "****" + std::string(comma == std::string_view::npos ? "" : data.substr(comma));
    if (cmd != commandInfo(OpenFiscalReceipt).number || comma == std::string_view::npos)
        return std::string(data);
    return std::string(data.substr(0, comma + 1)) + "****";
}

constexpr FrameFormat kDaisyFrames{
    .family = DeviceFamily::Daisy,
    .encode = encodeDaisy,
    .decode = decodeDaisy,
    .lenBytes = 1,
    .lenValue = daisyLenValue,
    .answerRest = [](uint16_t len) { return daisyAnswerRest(static_cast<uint8_t>(len)); },
    .fields = parseResponseDataDaisy,
    .refused = daisyRefused,
    .zReportDue = [](const Response &) { return false; },
    .readsCoverAndLowPaper = false,
    .maskSecrets = daisyMaskSecrets,
};

} // namespace

const FrameFormat &frameFormat(DeviceFamily family) {
    return family == DeviceFamily::Datecs ? kDatecsFrames : kDaisyFrames;
}

} // namespace morvane::device
