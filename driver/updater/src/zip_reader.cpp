/*
 * Reads a ZIP archive from its end backwards: opening finds the end record in the file's tail,
 * checks its numbers against the file size and parses the central directory into records. Entry
 * content is read later, one record at a time, by locating the data through the local header and
 * streaming it in pieces of at most 64 KiB to a callback. Records must come from the same opened
 * reader, because their offsets are checked against its directory start. Structural damage and a
 * file that ends too soon share one format error, while system failures keep their own.
 */
#include "zip_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "morvane/util/compression.h"

namespace morvane::updater::detail {

const Error ErrZip64Archive("arhiva foloseste formatul ZIP64, care nu este acceptat");

namespace {

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kMaxComment = 0xffff;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint32_t kMax32 = 0xffffffff;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr size_t kChunk = 65536;

const Error ErrFormat("zip: not a valid zip file");

uint16_t get16(std::string_view b, size_t at) {
    // ZIP numbers are little-endian. The unsigned casts matter where char is signed: bytes ff 00
    // would otherwise give 0xffff instead of 0x00ff. Callers must make sure that at + 1 lies
    // inside the view.
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                                 static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t get32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(get16(b, at)) | static_cast<uint32_t>(get16(b, at + 2)) << 16;
}

// Returns exactly len bytes or an error. pread may deliver less than asked, so the loop continues
// from what it has; reaching the end of the file early means the archive promised bytes it does
// not have.
Result<std::string> readAt(int fd, const std::string &path, uint64_t offset, size_t len) {
    std::string out(len, '\0');
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd, out.data() + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return systemError("read", path, errno);
        if (n == 0)
            return ErrFormat;
        done += static_cast<size_t>(n);
    }
    return out;
}

// Each extra field is a 2-byte id, a 2-byte length and that many bytes of data, so a 5-byte field
// moves the position by 9.
bool hasExtraField(std::string_view extra, uint16_t id) {
    size_t at = 0;
    while (at + 4 <= extra.size()) {
        uint16_t tag = get16(extra, at), len = get16(extra, at + 2);
        if (tag == id)
            return true;
        at += 4 + len;
    }
    return false;
}

// The end record's position in the archive's tail.
std::optional<size_t> findEnd(std::string_view tail) {
    if (tail.size() < kEndSize)
        return std::nullopt;
    // Searches backwards from the last place where a 22-byte record fits, because an archive
    // comment may follow it. The signature bytes could also occur inside that comment, so a match
    // counts only if its own comment length fits in the tail. With a tail of exactly 22 bytes,
    // only position 0 is tried.
    for (size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
        if (get32(tail, i) == kEndSig && i + kEndSize + get16(tail, i + 20) <= tail.size())
            return i;
    }
    return std::nullopt;
}

Result<ZipRecord> parseRecord(std::string_view dir, size_t &at) {
    if (at + kCentralSize > dir.size() || get32(dir, at) != kCentralSig)
        return ErrFormat;
    ZipRecord r;
    r.madeBy = get16(dir, at + 4);
    r.flags = get16(dir, at + 8);
    r.method = get16(dir, at + 10);
    r.dosTime = get16(dir, at + 12);
    r.dosDate = get16(dir, at + 14);
    r.crc = get32(dir, at + 16);
    uint32_t csize = get32(dir, at + 20), usize = get32(dir, at + 24);
    size_t nameLen = get16(dir, at + 28), extraLen = get16(dir, at + 30),
           commentLen = get16(dir, at + 32);
    r.externalAttributes = get32(dir, at + 38);
    uint32_t offset = get32(dir, at + 42);
    // The three variable parts follow the 46 fixed bytes, so a record with an 11-byte name and
    // nothing else takes 57. The end is checked before any part is copied, and at moves on only
    // when the record is complete.
    size_t end = at + kCentralSize + nameLen + extraLen + commentLen;
    if (end > dir.size())
        return ErrFormat;
    r.name = std::string(dir.substr(at + kCentralSize, nameLen));
    r.extra = std::string(dir.substr(at + kCentralSize + nameLen, extraLen));
    r.compressedSize = csize;
    r.size = usize;
    r.localOffset = offset;
    // All ones in a 32-bit field means the real value is in a ZIP64 extra field. The record is
    // only marked here; refusing it is left to the caller.
    r.zip64 = csize == kMax32 || usize == kMax32 || offset == kMax32 ||
              hasExtraField(r.extra, kZip64ExtraId);
    at = end;
    return r;
}

// Pulls the compressed bytes of one entry and turns them into its content.
class EntryStream {
public:
    // `inflater` for a deflated entry, none for a stored one.
    EntryStream(std::optional<util::RawInflater> inflater, int fd, const std::string &path,
                uint64_t offset, uint64_t length)
        : inflater_(std::move(inflater)), fd_(fd), path_(path), offset_(offset), left_(length) {}
    // The next piece of content; empty at the end.
    Result<std::string_view> next() {
        // The returned view points into out_, so it is valid only until the next call. A stored
        // entry passes through in the pieces that pull reads.
        if (!inflater_) {
            if (left_ == 0)
                return std::string_view{};
            auto chunk = TRY(pull());
            out_ = std::move(chunk);
            return std::string_view(out_);
        }
        if (ended_)
            return std::string_view{};
        out_.resize(kChunk);
        for (;;) {
            // New input is loaded only when the inflater has used up the old, so in_ is not
            // replaced while bytes in it are still waiting.
            if (inflater_->Hungry() && left_ > 0) {
                in_ = TRY(pull());
                inflater_->Give(in_);
            }
            size_t produced = 0;
            auto outcome = inflater_->Inflate(out_.data(), out_.size(), produced);
            if (outcome == util::RawInflater::Outcome::End)
                ended_ = true;
            else if (outcome == util::RawInflater::Outcome::Fault)
                return ErrFormat;
            // The last output and the end mark can arrive together; that piece is returned now and
            // the following call gives the empty view.
            if (produced > 0 || ended_)
                return std::string_view(out_.data(), produced);
            if (inflater_->Hungry() && left_ == 0)
                return ErrFormat; // the compressed data ended inside the stream
        }
    }

private:
    Result<std::string> pull() {
        // Both callers check that left_ is above zero, so a pull returns at least one byte. An
        // entry of 70000 compressed bytes takes two pulls, of 65536 and 4464.
        size_t len = static_cast<size_t>(std::min<uint64_t>(left_, kChunk));
        auto chunk = TRY(readAt(fd_, path_, offset_, len));
        offset_ += len;
        left_ -= len;
        return chunk;
    }
    std::optional<util::RawInflater> inflater_;
    int fd_;
    // A reference, so the string must outlive the stream; read passes the reader's own path_ and
    // keeps the stream as a local.
    const std::string &path_;
    uint64_t offset_, left_;
    bool ended_ = false;
    std::string in_, out_;
};

} // namespace

Result<ZipReader> ZipReader::open(const std::string &path) {
    ZipReader z;
    z.path_ = path;
    z.fd_ = util::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!z.fd_.valid())
        return systemError("open", path, errno);
    struct stat st {};
    if (::fstat(z.fd_.get(), &st) != 0)
        return systemError("stat", path, errno);
    z.size_ = static_cast<uint64_t>(st.st_size);
    // A comment is at most 65535 bytes, so the end record must start within the last 65557 bytes.
    // A smaller file is read whole.
    size_t tailLen = static_cast<size_t>(std::min<uint64_t>(z.size_, kEndSize + kMaxComment));
    std::string tail = TRY(readAt(z.fd_.get(), path, z.size_ - tailLen, tailLen));
    auto end = findEnd(tail);
    if (!end)
        return ErrFormat;
    uint64_t endAt = z.size_ - tailLen + *end;
    std::string_view e = std::string_view(tail).substr(*end);
    uint16_t disk = get16(e, 4), dirDisk = get16(e, 6), onDisk = get16(e, 8), total = get16(e, 10);
    uint32_t dirSize = get32(e, 12), dirOffset = get32(e, 16);
    // The ZIP64 locator takes the 20 bytes right before the end record; the first test keeps the
    // subtraction from wrapping.
    bool locator = *end >= 20 && get32(tail, *end - 20) == kEnd64LocatorSig;
    if (locator || total == 0xffff || onDisk == 0xffff || dirSize == kMax32 || dirOffset == kMax32)
        return ErrZip64Archive;
    // The sum is taken in 64 bits, since 0xfffffff0 + 0x20 would wrap to 0x10 and pass. Keeping
    // the directory in front of the end record also limits the next read to bytes the file really
    // has.
    if (disk != 0 || dirDisk != 0 || onDisk != total ||
        static_cast<uint64_t>(dirOffset) + dirSize > endAt)
        return ErrFormat;
    z.directoryStart_ = dirOffset;
    std::string dir = TRY(readAt(z.fd_.get(), path, dirOffset, dirSize));
    size_t at = 0;
    for (uint16_t i = 0; i < total; ++i)
        z.records_.push_back(TRY(parseRecord(dir, at)));
    return z;
}

Result<uint64_t> ZipReader::read(const ZipRecord &r, uint64_t maxBytes,
                                 const std::function<Status(std::string_view)> &sink) const {
    if (r.flags & kFlagEncrypted)
        return Error("zip: unsupported encryption");
    if (r.method != kMethodStore && r.method != kMethodDeflate)
        return Error("zip: unsupported compression algorithm");
    std::string local = TRY(readAt(fd_.get(), path_, r.localOffset, kLocalSize));
    if (get32(local, 0) != kLocalSig)
        return ErrFormat;
    // The name and extra lengths come from the local header, because its extra field may differ
    // from the central one. With an offset of 0, an 11-byte name and no extra field, the data
    // starts at 41. It must end before the central directory.
    uint64_t dataAt = r.localOffset + kLocalSize + get16(local, 26) + get16(local, 28);
    if (dataAt + r.compressedSize > directoryStart_)
        return ErrFormat;
    TRY(util::CompressionAvailable());
    std::optional<util::RawInflater> inflater;
    if (r.method == kMethodDeflate)
        inflater = TRY(util::RawInflater::Start());
    EntryStream stream(std::move(inflater), fd_.get(), path_, dataAt, r.compressedSize);
    uint64_t given = 0;
    uint32_t crc = 0;
    while (given < maxBytes) {
        std::string_view piece = TRY(stream.next());
        if (piece.empty())
            break;
        // The piece is cut before it is counted, so the sink never receives more than maxBytes in
        // total.
        piece = piece.substr(
            0, static_cast<size_t>(std::min<uint64_t>(piece.size(), maxBytes - given)));
        crc = util::Crc32(crc, piece);
        given += piece.size();
        TRY(sink(piece));
    }
    // With a limit of 100 on a 250-byte entry, the CRC covers only 100 bytes and comparing it
    // would fail wrongly, so other counts are returned unchecked for the caller to compare with
    // the recorded size. The sink has already received the bytes when a mismatch is found.
    if (given == r.size && crc != r.crc)
        return Error("zip: checksum error");
    return given;
}

} // namespace morvane::updater::detail
