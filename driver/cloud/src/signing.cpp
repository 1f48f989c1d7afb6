// The canonical texts of request and answer signatures, request signing, answer verification
// and the small identity helpers they rely on.
#include <time.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#include "morvane/cloud/client.h"
#include "morvane/core/encoding.h"
#include "morvane/core/text.h"
#include "morvane/util/crypto.h"

namespace morvane::cloud {

namespace {

// The two tags differ, so the text signed for a request can never equal the text signed for an
// answer.
constexpr std::string_view kRequestBaseTag = "morvane-cloud-v1";
constexpr std::string_view kResponseBaseTag = "morvane-cloud-response-v1";

// The first value of a header, names compared without regard to letter case; empty when absent.
std::string headerValue(const util::HttpHeaders &headers, std::string_view name) {
    for (const auto &[k, v] : headers)
        if (equalFold(k, name))
            return v;
    return {};
}

void setHeader(util::HttpHeaders &headers, std::string_view name, std::string value) {
    // Removes every spelling of the name first; headerValue returns the first match and would
    // otherwise still find the old value.
    std::erase_if(headers, [&](const auto &h) { return equalFold(h.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

// A character below 32 or 127 in a signed field would let two different requests share a text.
bool hasControlCharacter(std::string_view field) {
    // The unsigned type matters: where char is signed, the bytes of UTF-8 letters would be
    // negative and count as below 32.
    for (unsigned char c : field)
        if (c < 32 || c == 127)
            return true;
    return false;
}

int64_t unixSeconds(SysTime t) {
    // Rounds down also before 1970: half a second before the epoch gives -1, where a plain cast
    // would give 0.
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A signed 64-bit decimal that reads back to the same text: no sign, no leading zeros, no
// blanks.
std::optional<int64_t> canonicalInteger(std::string_view text) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // "12a" stops before the end, "007" reads back as "7", and an empty text or one too large for
    // 64 bits sets an error; all of them are refused.
    if (ec != std::errc() || end != text.data() + text.size() || std::to_string(v) != text)
        return std::nullopt;
    return v;
}

} // namespace

Result<std::string> UUID() {
    auto b = TRY(util::RandomBytes(16));
    // Marks the UUID as version 4, and the next line sets the standard variant; the remaining 122
    // bits stay random. A byte 0xff becomes 0x4f here and 0xbf there.
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
    std::string_view v = b;
    return HexLower(v.substr(0, 4)) + '-' + HexLower(v.substr(4, 2)) + '-' +
           HexLower(v.substr(6, 2)) + '-' + HexLower(v.substr(8, 2)) + '-' + HexLower(v.substr(10));
}

// Builds the nine lines that get signed, in a fixed order. Most identity values are read from the
// headers, so Sign must set them before it calls this.
Result<std::string> SignatureBase(const util::HttpsRequest &request, std::string_view host,
                                  std::string_view body) {
    auto url = util::ParseUrl(request.url);
    // Only the path enters the signed text, so a query or fragment would travel unsigned; such
    // targets are refused.
    if (request.method != "POST" || !url.ok() || url->hasQuery || url->hasFragment)
        return Error("unsupported cloud request target");
    std::string requestUuid = headerValue(request.headers, "X-Morvane-Request-UUID");
    if (!ValidUUID(requestUuid))
        return Error("invalid request UUID");
    std::string device = headerValue(request.headers, "X-Morvane-Device-UUID");
    // A missing device UUID is allowed and leaves an empty line, which keeps the later fields in
    // their places.
    if (!device.empty() && !ValidUUID(device))
        return Error("invalid device UUID");
    // The body takes part through its hash, so it may hold line breaks and still fill just one
    // line.
    std::vector<std::string> fields = {std::string(kRequestBaseTag),
                                       request.method,
                                       toLowerAscii(host),
                                       url->path,
                                       device,
                                       headerValue(request.headers, "X-Morvane-Device-Serial"),
                                       requestUuid,
                                       headerValue(request.headers, "X-Morvane-Timestamp"),
                                       util::Sha256Hex(body)};
    for (const auto &f : fields)
        if (hasControlCharacter(f))
            return Error("control character in signed field");
    return joinText(fields, "\n");
}

// Each call draws a new request UUID and replaces the headers of an earlier signing. If a later
// step fails, the request may already carry the new headers but not a signature that matches them.
Status Sign(util::HttpsRequest &request, std::string_view host, std::string_view enrollmentUuid,
            std::string_view serial, std::string_view body, std::string_view privateKey,
            SysTime time) {
    if (privateKey.size() != util::kEd25519PrivateKeySize)
        return Error("invalid signing key");
    auto requestUuid = TRY(UUID());
    setHeader(request.headers, "X-Morvane-Device-UUID", std::string(enrollmentUuid));
    setHeader(request.headers, "X-Morvane-Device-Serial", std::string(serial));
    setHeader(request.headers, "X-Morvane-Request-UUID", requestUuid);
    setHeader(request.headers, "X-Morvane-Timestamp", std::to_string(unixSeconds(time)));
    auto base = TRY(SignatureBase(request, host, body));
    auto signature = TRY(util::Ed25519Sign(privateKey, base));
    // Set last, since the signature covers the values of the other four headers and is not part of
    // its own text.
    setHeader(request.headers, "X-Morvane-Signature", Base64Encode(signature));
    return okStatus();
}

// Host, path and request UUID tie the answer to one request, so a genuine answer to another
// request does not verify. The order of the lines must match what the server signs.
std::string responseSignatureBase(int status, std::string_view host, std::string_view path,
                                  std::string_view requestUuid, std::string_view timestamp,
                                  std::string_view body) {
    return joinText({std::string(kResponseBaseTag), std::to_string(status), toLowerAscii(host),
                     std::string(path), std::string(requestUuid), kResponseKeyId,
                     std::string(timestamp), util::Sha256Hex(body)},
                    "\n");
}

// Host, path and request UUID must come from the request that was sent, not from the answer.
// Nothing from the body should be used unless this returns success.
Status verifyResponse(int status, std::string_view host, std::string_view path,
                      std::string_view requestUuid, const util::HttpHeaders &headers,
                      std::string_view body, std::string_view publicKey, SysTime reference) {
    if (headerValue(headers, "X-Morvane-Response-Key-Id") != kResponseKeyId)
        return Error::wrap(ErrUnsignedResponse, "unknown cloud response signing key");
    std::string timestamp = headerValue(headers, "X-Morvane-Response-Timestamp");
    auto t = canonicalInteger(timestamp);
    if (!t)
        return Error("invalid cloud response timestamp");
    int64_t r = unixSeconds(reference);
    // Both ends of the window are included. This runs before the signature check, so the error
    // says only what the header claims; callers can tell it from the errors about signatures.
    if (*t < r - kResponseWindowBefore || *t > r + kResponseWindowAfter)
        return ErrResponseOutsideWindow;
    std::string base = responseSignatureBase(status, host, path, requestUuid, timestamp, body);
    // The text is checked line by line because its own separators are control characters.
    for (const auto &line : split(base, "\n"))
        if (hasControlCharacter(line))
            return Error::wrap(ErrUnsignedResponse,
                               "control character in cloud response signature");
    auto signature = Base64Decode(headerValue(headers, "X-Morvane-Response-Signature"));
    // Text that is not Base64 and a signature that does not match end in the same error.
    if (!signature.ok() || !util::Ed25519Verify(publicKey, base, *signature))
        return Error::wrap(ErrUnsignedResponse, "invalid cloud response signature");
    return okStatus();
}

std::optional<SysTime> ParseHttpDate(std::string_view text) {
    // The fixed form of RFC 7231, the obsolete RFC 850 form, the asctime form.
    static constexpr const char *kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S",
                                             "%a %b %e %H:%M:%S %Y"};
    std::string s(text);
    for (const char *form : kForms) {
        // A fresh structure for each form, because a failed attempt may have filled some fields
        // already.
        struct tm tm = {};
        const char *end = strptime(s.c_str(), form, &tm);
        if (!end)
            continue;
        std::string_view rest = trimSpace(end);
        // RFC 850 names its zone; every other form ends with the date.
        bool zoned = form == kForms[1];
        // For the RFC 850 form a rest of "GMT" passes, while an empty one or two words do not. For
        // the other forms any text left over rejects the match.
        if (zoned ? rest.empty() || rest.find(' ') != std::string_view::npos : !rest.empty())
            continue;
        errno = 0;
        time_t secs = timegm(&tm);
        // The value -1 is also a real time, one second before the epoch, so only errno tells a
        // failure from that date.
        if (secs == time_t(-1) && errno != 0)
            return std::nullopt;
        // The clock counts nanoseconds in 64 bits: dates before 1677 or after 2262 do not fit
        // and are not dates of a real server.
        using namespace std::chrono;
        // One second is given up at each end because the cast drops the fraction. In nanoseconds
        // the range becomes -9223372035 to 9223372035 seconds, and the conversion below cannot
        // overflow.
        constexpr auto kFirst = duration_cast<seconds>(system_clock::duration::min()).count() + 1;
        constexpr auto kLast = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
        if (secs < kFirst || secs > kLast)
            return std::nullopt;
        return system_clock::from_time_t(secs);
    }
    return std::nullopt;
}

// Below 60 seconds the result is empty; at exactly 60 there is a message. A negative offset means
// the computer is ahead of the server: -90.5 seconds is reported as 91 seconds ahead, since halves
// round away from zero.
std::string ClockSkewMessage(std::chrono::nanoseconds offset) {
    using namespace std::chrono;
    if (std::abs(offset.count()) < duration_cast<nanoseconds>(seconds(60)).count())
        return {};
    double secs = std::abs(duration<double>(offset).count());
    auto rounded = seconds(static_cast<int64_t>(std::llround(secs)));
    return "Ceasul calculatorului este cu " + durationText(rounded) + " " +
           (offset.count() < 0 ? "înainte" : "în urmă") +
           " față de ora serverului Morvane. Cloud folosește ora serverului, dar reglați data și "
           "ora calculatorului.";
}

} // namespace morvane::cloud
