/*
 * Raw deflate decompression and CRC-32 checksums, run through the zlib that OpenZlib opens on
 * first use. RawInflater::Start prepares one stream; the caller then lends it compressed bytes
 * with Give, calls Inflate for output, and gives the next piece when Hungry says the last one is
 * used up.
 */
#include "morvane/util/compression.h"

#include "zlib_library.h"

namespace morvane::util {

Status CompressionAvailable() {
    TRY(OpenZlib());
    return okStatus();
}

// Continues a running checksum: the result for one piece goes in as `crc` with the next. When zlib
// cannot be opened, `crc` comes back unchanged; CompressionAvailable reports that case as an
// error.
uint32_t Crc32(uint32_t crc, std::string_view bytes) {
    auto zlib = OpenZlib();
    if (!zlib.ok())
        return crc;
    return static_cast<uint32_t>((*zlib)->crc32(crc, reinterpret_cast<const Bytef *>(bytes.data()),
                                                static_cast<uInt>(bytes.size())));
}

struct RawInflater::State {
    const ZlibLibrary *zlib = nullptr;
    z_stream z{};
    // Set only after zlib accepted the stream, so a failed start is not passed to inflateEnd.
    bool started = false;
    ~State() {
        if (started)
            zlib->inflateEnd(&z);
    }
};

RawInflater::RawInflater(std::unique_ptr<State> state) : state_(std::move(state)) {}
RawInflater::RawInflater(RawInflater &&) noexcept = default;
RawInflater &RawInflater::operator=(RawInflater &&) noexcept = default;
RawInflater::~RawInflater() = default;

Result<RawInflater> RawInflater::Start() {
    const ZlibLibrary *zlib = TRY(OpenZlib());
    // The stream's address is fixed from here on: zlib keeps a pointer back to it.
    auto state = std::make_unique<State>();
    state->zlib = zlib;
    // Negative window bits select raw deflate, without zlib's header and trailing checksum.
    if (zlib->startInflate(&state->z, -MAX_WBITS) != Z_OK)
        return Error("zip: inflate init failed");
    state->started = true;
    return RawInflater(std::move(state));
}

// Only the pointer is kept, so the bytes must stay alive until Hungry is true. Input not yet
// consumed is replaced, not queued.
void RawInflater::Give(std::string_view compressed) {
    state_->z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
    state_->z.avail_in = static_cast<uInt>(compressed.size());
}

bool RawInflater::Hungry() const { return state_->z.avail_in == 0; }

RawInflater::Outcome RawInflater::Inflate(char *out, size_t size, size_t &produced) {
    z_stream &z = state_->z;
    z.next_out = reinterpret_cast<Bytef *>(out);
    z.avail_out = static_cast<uInt>(size);
    int rc = state_->zlib->inflate(&z, Z_NO_FLUSH);
    // With `size` 4096 and 96 bytes of room left, 4000 were produced.
    produced = size - z.avail_out;
    if (rc == Z_STREAM_END)
        return Outcome::End;
    // A stream that ends just where the output is full reports no progress as a buffer error.
    if (rc == Z_OK || (rc == Z_BUF_ERROR && produced > 0))
        return Outcome::Progress;
    // A buffer error with nothing produced also ends here, as when Inflate is called with no input
    // and no pending output.
    return Outcome::Fault;
}

} // namespace morvane::util
