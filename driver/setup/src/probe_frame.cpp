/*
 * Collects a device's answer to a serial identification command, chunk by chunk, until it is
 * complete, refused or out of time. readSerialProbeFrame runs the loop: it drops leading SYN
 * bytes, lets checkProbeFrameStart judge the first byte and asks probeFrameLength how long the
 * family's frame will be. Its outcomes carry the bytes gathered so far next to the status, so a
 * failed probe can still be shown as hex through formatSerialFrame.
 */
#include "morvane/setup/probe_frame.h"

#include <fmt/format.h>

#include "morvane/core/text.h"
#include "morvane/device/datecs_frame.h"
#include "morvane/device/family.h"

namespace morvane::setup {

namespace {

constexpr size_t kReadBuffer = 256;
constexpr size_t kShownBytes = 64;

std::string hexBytes(std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            out += ' ';
        out += fmt::format("{:02X}", static_cast<unsigned char>(bytes[i]));
    }
    return out;
}

} // namespace

const device::Family &familyOfType(std::string_view deviceType) {
    // A type that names no family is measured as Datecs, so the caller gets a family either way.
    return device::familyOf(device::familyNamed(deviceType).value_or(device::DeviceFamily::Datecs));
}

Result<size_t> readProbeChunk(ProbeFrameReader &reader, char *buf, size_t n, Duration limit) {
    TRY(reader.SetReadTimeout(limit));
    return reader.Read(buf, n);
}

Status checkProbeFrameStart(std::string_view frame) {
    // Only a NAK that stands alone is a refusal; one followed by more bytes falls through to the
    // unknown first byte below.
    if (frame.size() == 1 && frame[0] == device::kNak)
        return Error("echipamentul a respins comanda de identificare (NAK 0x15)");
    if (frame.empty() || frame[0] == device::kFrameStart)
        return okStatus();
    return Error(fmt::format("raspuns serial necunoscut: primul octet este 0x{:02X}, asteptat "
                             "0x{:02X}",
                             static_cast<unsigned char>(frame[0]), device::kFrameStart));
}

Result<ProbeFrameLength> probeFrameLength(std::string_view frame, std::string_view deviceType) {
    const device::Family &family = familyOfType(deviceType);
    size_t head = 1 + family.lenBytes();
    // Until LEN is whole this is no error, and the read loop goes on collecting.
    if (frame.size() < head)
        return ProbeFrameLength{};
    // A LEN that holds no length, or one too short for any answer, can never complete: it is
    // refused at once instead of waiting out the time limit.
    uint16_t len = family.lenValue(frame.substr(1, family.lenBytes()));
    if (len <= device::Family::kNoAnswerLen)
        return Error(fmt::format("lungimea raspunsului {} este invalida", family.title()));
    return ProbeFrameLength{head + family.answerRest(len), true};
}

ProbeFrame readSerialProbeFrame(ProbeFrameReader &reader, std::string_view deviceType,
                                Duration limit, Clock &clock) {
    // One deadline covers the whole answer and each read gets only what is left of it, so a device
    // that trickles bytes cannot stretch the wait.
    const auto deadline = clock.steadyNow() + limit;
    std::string frame;
    char buf[kReadBuffer];
    int syns = 0;
    while (clock.steadyNow() < deadline) {
        auto got = readProbeChunk(reader, buf, sizeof buf, deadline - clock.steadyNow());
        size_t n = got.ok() ? *got : 0;
        frame.append(buf, n);
        if (frame.size() > kMaxProbeFrame)
            return {frame, Error("raspunsul serial este prea mare")};
        if (!got.ok())
            return {frame, got.error()};
        // SYN bytes are dropped only ahead of the frame. Once another byte leads, this finds
        // position 0 and a 0x16-like value inside the frame stays.
        size_t leading = frame.find_first_not_of(device::kSyn);
        if (leading == std::string::npos)
            leading = frame.size();
        syns += static_cast<int>(leading);
        frame.erase(0, leading);
        if (frame.empty()) {
            if (n > 0)
                continue;
            break;
        }
        if (auto start = checkProbeFrameStart(frame); !start.ok())
            return {frame, start.error()};
        auto length = probeFrameLength(frame, deviceType);
        if (!length.ok())
            return {frame, length.error()};
        // Bytes that came after the end of the frame are cut off here.
        if (length->known && frame.size() >= length->length)
            return {frame.substr(0, length->length), okStatus()};
        // A read that brought nothing ends the wait, even when the deadline has not passed.
        if (n == 0)
            break;
    }
    if (syns > 0)
        return {frame, Error(fmt::format("echipamentul a transmis SYN de {} ori, dar nu a "
                                         "finalizat raspunsul",
                                         syns))};
    return {frame, Error("echipamentul nu a raspuns la comanda de identificare")};
}

std::string formatSerialFrame(std::string_view bytes) {
    if (bytes.empty())
        return "<gol>";
    if (bytes.size() <= kShownBytes)
        return hexBytes(bytes);
    return hexBytes(bytes.substr(0, kShownBytes)) +
           fmt::format(" ... ({} bytes total)", bytes.size());
}

} // namespace morvane::setup
