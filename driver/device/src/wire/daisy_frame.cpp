/*
 * Builds Daisy request frames and takes Daisy answers apart. LEN is one byte that counts from
 * itself to the data end mark, plus 32, and an answer's fields are found by counting back from it.
 * decodeDaisy checks length and checksum before it reads a field, then derives the result code,
 * the error list and the accepted flag. The result code outranks the status bytes, so an accepted
 * answer can still carry messages.
 */
#include "morvane/device/daisy_frame.h"

#include <string>

#include "morvane/core/text.h"
#include "morvane/device/datecs_frame.h"
#include "morvane/device/error_tables.h"

namespace morvane::device {

const Error ErrDaisyDataTooLong(
    "datele comenzii depasesc 219 octeti, comanda nu poate fi trimisa casei Daisy");

namespace {

// For an answer whose data is just "P", LEN is 44: the separator sits at index 44 - 39 = 5, the
// status at 6 to 11, the checksum at 13, and the frame takes 44 - 26 = 18 bytes. With no data LEN
// is 43, the minimum.
constexpr size_t kDaisyMinAnswerLen = 43;
constexpr size_t kDaisyAnswerLenToBytes = 26;
constexpr size_t kDaisyBccFromLen = 31;
constexpr size_t kDaisySeparatorFromLen = 39;
constexpr size_t kDaisyStatusFromLen = 38;
constexpr size_t kDaisyStatusBytes = 6;
constexpr size_t kDaisyDataOffset = 4;
constexpr size_t kErrorNumberByte = 3;

// Status bits of a condition, not of a failure: a Z report is due (10), paper out (16), paper
// low (17), control tape low (18), journal paper low (20).
constexpr int kConditionBits[] = {10, 16, 17, 18, 20};

// Keeps paper and Z report notices from turning an answer into a refusal; the bits still produce
// messages.
bool conditionBit(int bit) {
    for (int b : kConditionBits)
        if (b == bit)
            return true;
    return false;
}

// The cast to uint8_t matters where char is signed: bytes from 0x80 up would otherwise subtract
// from the sum.
uint16_t daisyByteSum(std::string_view bytes) {
    unsigned sum = 0;
    for (char c : bytes)
        sum += static_cast<uint8_t>(c);
    return static_cast<uint16_t>(sum);
}

bool allowedDataByte(char c) {
    return static_cast<uint8_t>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

// An absent data field is an error, while an empty one encodes to a 10 byte frame with LEN 36.
Result<std::string> encodeDaisy(const Command &cmd) {
    if (!cmd.data)
        return ErrRawDataNull;
    const std::string &data = *cmd.data;
    // LEN has to fit one byte: 219 data bytes give 219 + 36 = 255, and one more would wrap to 0.
    if (data.size() > kDaisyMaxData)
        return ErrDaisyDataTooLong;
    std::string frame;
    frame.reserve(data.size() + 10);
    frame.push_back(kFrameStart);
    frame.push_back(static_cast<char>(data.size() + 36));
    frame.push_back(static_cast<char>(cmd.seq % kSequenceModulus + kSequenceOffset));
    frame.push_back(static_cast<char>(cmd.cmdID & 0xFF));
    frame += data;
    frame.push_back(kDataEnd);
    // The sum skips the start byte but takes in the data end mark, so it must be computed after
    // that mark is appended and before the checksum digits are.
    putNibbles16(frame, daisyByteSum(std::string_view(frame).substr(1)));
    frame.push_back(kFrameEnd);
    return frame;
}

Result<Response> decodeDaisy(std::string_view frame) {
    if (frame.empty())
        return Error("continutul primit nu contine nimic");
    if (frame.front() != kFrameStart || frame.back() != kFrameEnd)
        return Error("continutul primit nu contine byte-ul corect de inceput, posibil s-a primit "
                     "FYN sau NAK");
    size_t len = frame.size() >= 2 ? static_cast<uint8_t>(frame[1]) : 0;
    // The minimum is tested first so that the unsigned subtractions from len, here and below,
    // cannot wrap.
    if (len < kDaisyMinAnswerLen || frame.size() < len - kDaisyAnswerLenToBytes)
        return Error("marime necorespunzatoare a raspunsului");
    // A malformed checksum digit makes nibbleValue16 return 0. That cannot match, because the sum
    // includes LEN, which is at least 43 here.
    if (nibbleValue16(frame.substr(len - kDaisyBccFromLen, 4)) !=
        daisyByteSum(frame.substr(1, len - kDaisyBccFromLen - 1)))
        return Error("checksum la response incorect");
    auto seq = static_cast<uint8_t>(frame[2]);
    auto cmdID = static_cast<uint8_t>(frame[3]);
    if (cmdID == 0)
        return Error("command number byte incorect");
    std::string_view data = frame.substr(kDaisyDataOffset, len - kDaisyMinAnswerLen);
    for (char c : data)
        if (!allowedDataByte(c))
            return Error("DATA field incorect");
    if (frame[len - kDaisySeparatorFromLen] != kStatusSeparator)
        return Error("0x04 byte incorrect");

    ResponseFields f;
    f.seq = static_cast<uint8_t>(seq - kSequenceOffset);
    f.cmdID = cmdID;
    f.data = std::string(data);
    f.status = std::string(frame.substr(len - kDaisyStatusFromLen, kDaisyStatusBytes));
    // The code and the error list must be filled before validCommand, which is worked out from the
    // code and the status together.
    f.statusCode = getErrorCodeFromResponseDaisy(data);
    f.errors = checkStatusForErrorsInDaisy(f.status);
    f.validCommand = daisyAnswerAccepted(f.statusCode, f.status);
    f.family = DeviceFamily::Daisy;
    return Response(std::move(f));
}

// Keeps only the first character of the first comma field: "P,12" gives "P", and ",12" gives an
// empty code, which leaves the verdict to the status bytes.
std::string getErrorCodeFromResponseDaisy(std::string_view data) {
    if (data.empty())
        return {};
    std::string_view first = data.substr(0, data.find(','));
    return std::string(first.substr(0, 1));
}

namespace {

// Byte 3 holds a number, not flags, in its low seven bits: 0x93 means error 19. A status too short
// to have the byte counts as no error.
unsigned errorNumber(std::string_view status) {
    return status.size() > kErrorNumberByte ? static_cast<uint8_t>(status[kErrorNumberByte]) & 0x7Fu
                                            : 0u;
}

// The status bits of bytes 0, 1, 2, 4 and 5 that are set, not ignored and have a text, in
// order, with their table entries.
template <class Fn> void forEachReportedBit(std::string_view status, Fn fn) {
    for (size_t byte = 0; byte < status.size(); ++byte) {
        if (byte == kErrorNumberByte)
            continue;
        auto value = static_cast<uint8_t>(status[byte]);
        for (int bit = 0; bit < 8; ++bit) {
            // Tables number the bits across the whole status, so byte 2 bit 1 is 17.
            int number = static_cast<int>(byte) * 8 + bit;
            if ((value >> bit & 1) == 0 || IsIgnoredDaisyStatusBit(number))
                continue;
            if (const auto *entry = DaisyStatusLookup(number))
                fn(number, *entry);
        }
    }
}

} // namespace

std::vector<Message> checkStatusForErrorsInDaisy(std::string_view status) {
    std::vector<Message> messages;
    if (unsigned number = errorNumber(status); number != 0) {
        // value_or evaluates its argument even when the number is known, so entry 0 must stay in
        // the table. An unknown number gets that entry's text but keeps its own code.
        auto text = DaisyErrorText(number).value_or(*DaisyErrorText(0));
        messages.push_back({std::string(text), std::to_string(number)});
    }
    forEachReportedBit(status, [&](int, const DaisyStatusEntry &entry) {
        messages.push_back({std::string(entry.message), std::string(entry.statusCode)});
    });
    return messages;
}

// A status with only bits 16 and 17 set does not refuse, while bit 32 or a nonzero error number
// does.
bool daisyStatusRefuses(std::string_view status) {
    bool refuses = errorNumber(status) != 0;
    forEachReportedBit(status,
                       [&](int bit, const DaisyStatusEntry &) { refuses |= !conditionBit(bit); });
    return refuses;
}

// "P" wins even over an error number, and "F" refuses even with clear status bytes. Only other
// codes, the empty one included, depend on the status.
bool daisyAnswerAccepted(std::string_view resultCode, std::string_view status) {
    if (equalFold(resultCode, "P"))
        return true;
    return !equalFold(resultCode, "F") && !daisyStatusRefuses(status);
}

std::vector<std::string> parseResponseDataDaisy(std::string_view data) {
    std::vector<std::string> fields;
    if (data.empty())
        return fields;
    for (const auto &f : split(data, ",")) {
        // Result codes are dropped at any position, not just the first, and are compared before
        // trimming: "P,12, 5" gives "12" and "5".
        if (equalFold(f, "F") || equalFold(f, "P"))
            continue;
        fields.push_back(trimSpaceCopy(f));
    }
    return fields;
}

} // namespace morvane::device
