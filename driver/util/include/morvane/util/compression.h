// Raw deflate streams and CRC-32, as ZIP entries hold them, on zlib opened at its first use.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "morvane/core/result.h"

namespace morvane::util {

// Whether zlib can be used; the error says why not ("zlib: ...").
Status CompressionAvailable();

// The CRC-32 of `bytes` continued from `crc` (0 to begin). zlib must be usable
// (CompressionAvailable); without it `crc` comes back unchanged.
uint32_t Crc32(uint32_t crc, std::string_view bytes);

// Inflates one raw deflate stream (no zlib or gzip header) given in pieces.
class RawInflater {
public:
    // Errors: the library's, or "zip: inflate init failed".
    static Result<RawInflater> Start();
    RawInflater(RawInflater &&) noexcept;
    RawInflater &operator=(RawInflater &&) noexcept;
    ~RawInflater();

    // The next compressed piece; it must stay in place until Hungry().
    void Give(std::string_view compressed);
    // Whether every byte given has been taken.
    bool Hungry() const;

    enum class Outcome {
        Progress, // bytes written to `out`, or more input wanted
        End,      // the stream ended; `produced` are its last bytes
        Fault,    // the compressed data is not a valid stream
    };
    // Inflates into `out` (up to `size` bytes); `produced` tells how many it wrote.
    Outcome Inflate(char *out, size_t size, size_t &produced);

private:
    struct State;
    explicit RawInflater(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace morvane::util
