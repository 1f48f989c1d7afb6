/*
 * Encodes requests and decodes answers in the Datecs format, where LEN, the command number and the
 * checksum are each four characters carrying one hex digit apiece. The decoder finds the parts
 * behind the data by counting back from LEN, so the length check has to come before the others.
 * Success rests on the result code in the first tab field alone; the status bytes are stored but
 * not judged here.
 */
#include "morvane/device/datecs_frame.h"

#include "morvane/core/text.h"
#include "morvane/device/error_tables.h"

namespace morvane::device {

// Returned by both the Datecs and the Daisy encoder when the command has no data field, as opposed
// to an empty one.
const Error ErrRawDataNull("raw data is null, nu s-a putut encoda");

namespace {

// Offsets of the answer frame counted back from LEN.
constexpr size_t kMinAnswerLen = 51;
// An answer with one data byte has LEN 52 and is 26 bytes long: the separator is at 52 - 41 = 11,
// the status at 12 to 19 and the checksum at 21.
constexpr size_t kAnswerLenToBytes = 26; // a whole answer is LEN - 26 bytes
constexpr size_t kBccFromLen = 31;       // BCC starts at LEN - 31
constexpr size_t kSeparatorFromLen = 41; // 0x04 at LEN - 41
constexpr size_t kStatusFromLen = 40;    // status at LEN - 40 .. LEN - 33
constexpr size_t kStatusBytes = 8;
constexpr size_t kDataOffset = 10;

uint16_t byteSum(std::string_view bytes) {
    unsigned sum = 0;
    for (char c : bytes)
        sum += static_cast<uint8_t>(c);
    return static_cast<uint16_t>(sum);
}

} // namespace

// Sends the highest digit first, each added to 0x30, so digits above 9 become 0x3A to 0x3F rather
// than letters: 0x01AF goes out as 30 31 3A 3F.
void putNibbles16(std::string &out, uint16_t v) {
    for (int shift = 12; shift >= 0; shift -= 4)
        out.push_back(static_cast<char>(0x30 + (v >> shift & 0xF)));
}

// Zero doubles as the answer for a malformed digit. As LEN or as a command number it is rejected
// by decode, so neither needs a separate check.
uint16_t nibbleValue16(std::string_view four) {
    uint16_t v = 0;
    for (char c : four.substr(0, 4)) {
        auto b = static_cast<uint8_t>(c);
        if (b < 0x30 || b > 0x3F)
            return 0;
        v = static_cast<uint16_t>(v << 4 | (b & 0xF));
    }
    return v;
}

Result<std::string> encode(const Command &cmd) {
    if (!cmd.data)
        return ErrRawDataNull;
    const std::string &data = *cmd.data;
    std::string frame;
    frame.reserve(data.size() + 16);
    frame.push_back(kFrameStart);
    // The 42 is the ten bytes from LEN to the data end mark without the data, plus 32.
    putNibbles16(frame, static_cast<uint16_t>(data.size() + 42));
    // decode takes only the offset back off, so a sequence number reads back reduced by
    // kSequenceModulus and has to be compared in that form.
    frame.push_back(static_cast<char>(cmd.seq % kSequenceModulus + kSequenceOffset));
    putNibbles16(frame, cmd.cmdID);
    frame += data;
    frame.push_back(kDataEnd);
    putNibbles16(frame, byteSum(std::string_view(frame).substr(1)));
    frame.push_back(kFrameEnd);
    return frame;
}

Result<Response> decode(std::string_view frame, DeviceFamily family) {
    if (frame.empty())
        return Error("continutul primit nu contine nimic");
    if (frame.front() != kFrameStart || frame.back() != kFrameEnd)
        return Error("continutul primit nu contine byte-ul corect de inceput, posibil s-a primit "
                     "FYN sau NAK");
    size_t len = frame.size() >= 5 ? nibbleValue16(frame.substr(1, 4)) : 0;
    // Comparing with the minimum first keeps len - 26 and the later unsigned offsets from
    // wrapping.
    if (len < kMinAnswerLen || frame.size() < len - kAnswerLenToBytes)
        return Error("marime necorespunzatoare a raspunsului");
    if (nibbleValue16(frame.substr(len - kBccFromLen, 4)) !=
        byteSum(frame.substr(1, len - kBccFromLen - 1)))
        return Error("checksum la response incorect");
    auto seq = static_cast<uint8_t>(frame[5]);
    uint16_t cmdID = nibbleValue16(frame.substr(6, 4));
    if (cmdID == 0)
        return Error("command number byte incorect");
    std::string_view data = frame.substr(kDataOffset, len - kMinAnswerLen);
    // Tab is let through because it separates the fields; the cast keeps bytes from 0x80 up from
    // counting as negative and being refused.
    for (char c : data)
        if (static_cast<uint8_t>(c) < 0x20 && c != '\t')
            return Error("DATA field incorect");
    if (frame[len - kSeparatorFromLen] != kStatusSeparator)
        return Error("0x04 byte incorrect");

    ResponseFields f;
    f.seq = static_cast<uint8_t>(seq - kSequenceOffset);
    f.cmdID = cmdID;
    f.data = std::string(data);
    f.status = std::string(frame.substr(len - kStatusFromLen, kStatusBytes));
    f.statusCode = data.empty() ? std::string() : getErrorCodeFromResponse(data);
    f.validCommand = f.statusCode == "0";
    // An unknown or empty code adds no message, so an invalid answer may have an empty error list.
    if (!f.validCommand) {
        if (auto text = DeviceErrorText(f.statusCode); !text.empty())
            f.errors.push_back({std::string(text), f.statusCode});
    }
    f.family = family;
    return Response(std::move(f));
}

// Without a tab the whole data is the code, since find then returns npos: both "0" and "0\t15"
// give "0".
std::string getErrorCodeFromResponse(std::string_view data) {
    if (data.empty())
        return {};
    return std::string(data.substr(0, data.find('\t')));
}

std::vector<std::string> parseResponseData(std::string_view data) {
    std::vector<std::string> fields;
    if (data.empty())
        return fields;
    auto parts = split(data, "\t");
    // Starts at 1 to leave out the result code. Blank fields are dropped, which moves later ones
    // down: "0\tA\t\tB" gives "A" and "B", so positions are not fixed.
    for (size_t i = 1; i < parts.size(); ++i) {
        if (trimSpace(parts[i]).empty())
            continue;
        std::string_view f = parts[i];
        // Strips spaces only, although the blank test above uses trimSpace.
        while (!f.empty() && f.front() == ' ')
            f.remove_prefix(1);
        while (!f.empty() && f.back() == ' ')
            f.remove_suffix(1);
        fields.emplace_back(f);
    }
    return fields;
}

} // namespace morvane::device
