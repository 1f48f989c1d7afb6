// What the cloud service answers: the signature headers of an answer with its key id and
// timestamp window, the Date header that the window is judged by, the error body of a refusal
// and every record a body decodes into, down to the claimed commands and their content.
//
// The input is a first byte of switches, then fields each ended by a NUL byte: the status,
// the request path, the request UUID, Date, X-Morvane-Response-Timestamp,
// X-Morvane-Response-Key-Id, X-Morvane-Response-Signature; the rest is the body. With the
// first switch on, the answer is signed here with the test key, so that the verified road is
// reached too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fields.h"
#include "morvane/cloud/client.h"
#include "morvane/cloud/commands.h"
#include "morvane/cloud/messages.h"
#include "morvane/core/encoding.h"
#include "morvane/util/crypto.h"

using namespace morvane;
using namespace morvane::cloud;

namespace {

constexpr std::string_view kHost = "cloud.test";

const std::string &serviceKey() {
    static const std::string *key = [] {
        auto k =
            morvane::util::Ed25519KeyFromSeed(std::string(morvane::util::kEd25519SeedSize, '\x42'));
        if (!k.ok())
            std::abort();
        return new std::string(*k);
    }();
    return *key;
}

int statusOf(std::string_view text) {
    int v = 0;
    for (char c : text.substr(0, 4)) {
        if (c < '0' || c > '9')
            break;
        v = v * 10 + (c - '0');
    }
    return v;
}

template <class T> void decode(std::string_view body) { (void)DecodeRecord<T>(body); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto input = morvane::fuzzing::splitFields(data, size, 7);
    if (!input)
        return 0;
    uint8_t switches = input->switches;
    const std::vector<std::string> &fields = input->texts;
    std::string_view body = input->rest;
    int status = statusOf(fields[0]);
    const std::string &path = fields[1], &uuid = fields[2];

    util::HttpHeaders headers = {{"Date", fields[3]},
                                 {"X-Morvane-Response-Timestamp", fields[4]},
                                 {"X-Morvane-Response-Key-Id", fields[5]},
                                 {"X-Morvane-Response-Signature", fields[6]}};
    if (switches & 1) {
        std::string base = responseSignatureBase(status, kHost, path, uuid, fields[4], body);
        auto signature = morvane::util::Ed25519Sign(serviceKey(), base);
        if (!signature.ok())
            std::abort();
        headers[3].second = Base64Encode(*signature);
    }
    // The window is judged by the answer's Date when it reads, else by a fixed time.
    SysTime reference = std::chrono::system_clock::from_time_t(1767323046);
    if (auto date = ParseHttpDate(fields[3]))
        reference = *date;
    auto verified = verifyResponse(status, kHost, path, uuid, headers, body,
                                   morvane::util::Ed25519PublicKey(serviceKey()), reference);
    // An answer whose signature was not made here never verifies.
    if (verified.ok() && !(switches & 1))
        std::abort();

    (void)decodeHTTPError(status, body);
    decode<HeartbeatResponse>(body);
    decode<EnrollmentResponse>(body);
    decode<BatchAck>(body);
    decode<AnafStateResponse>(body);
    decode<AnafFileResponse>(body);
    decode<APIError>(body);
    if (auto claim = DecodeRecord<ClaimResponse>(body); claim.ok()) {
        for (const auto &command : claim->commands) {
            (void)ValidateCommand(command);
            (void)command.Window();
            (void)commandAmount(command.command_type, command.command_content);
            (void)ResidentCommandContent(command.command_type, command.command_content, 1);
        }
    }
    return 0;
}
