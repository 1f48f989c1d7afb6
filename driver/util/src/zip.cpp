// A streaming ZIP writer over zlib: entries go out in walk order through a 4096-byte buffer,
// each file deflated as it is read, so the first failure met (examination, read, write) is the
// one given, and a failure while writing the central directory or closing is given too.
#include "morvane/util/zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "morvane/util/posix.h"
#include "zlib_library.h"

namespace morvane {

namespace {

constexpr size_t kWriteBuffer = 4096;
constexpr size_t kReadChunk = 32 * 1024;
constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kDataDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndOfCentralSig = 0x06054b50;
constexpr uint16_t kVersion20 = 20;
// The high byte 3 names Unix as the host, which tells readers to take the upper half of the
// external attributes as a Unix mode.
constexpr uint16_t kMadeByUnix = (3 << 8) | kVersion20;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kExtTimestampTag = 0x5455;
constexpr uint32_t kMsdosDirectory = 0x10;
// No ZIP64 records are written, so sizes and offsets must fit 32 bits and the entry count 16.
constexpr uint64_t kMax32 = 0xffffffffu;
constexpr size_t kMaxEntries = 0xffff;

// ZIP numbers are little-endian: the low byte goes first, so kDataDescriptorSig goes out as 50 4b
// 07 08.
void put16(std::string &b, uint16_t v) {
    b += static_cast<char>(v & 0xff);
    b += static_cast<char>(v >> 8);
}
void put32(std::string &b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v & 0xffff));
    put16(b, static_cast<uint16_t>(v >> 16));
}

// The descriptor behind a small buffer; the first write failure sticks.
class BufferedOut {
public:
    BufferedOut(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
        buf_.reserve(kWriteBuffer);
    }
    uint64_t offset() const { return offset_; }
    Status write(std::string_view data) {
        // Counts bytes accepted, flushed or not, so that it gives the place they will have in the
        // archive.
        offset_ += data.size();
        if (buf_.size() + data.size() > kWriteBuffer)
            TRY(flush());
        // The buffer is empty by now: anything in it plus 4096 bytes would have been flushed
        // above. Large data can thus go straight out without overtaking earlier bytes.
        if (data.size() >= kWriteBuffer)
            return sink(data);
        buf_.append(data);
        return okStatus();
    }
    Status flush() {
        std::string pending;
        pending.swap(buf_);
        buf_.reserve(kWriteBuffer);
        return sink(pending);
    }

private:
    Status sink(std::string_view data) {
        // After a failure nothing more goes to the descriptor and later calls give that same
        // error, so finish may run after a failed walk.
        if (!failed_.ok())
            return failed_;
        failed_ = util::WriteAll(fd_, data, path_);
        return failed_;
    }
    int fd_;
    std::string path_;
    std::string buf_;
    uint64_t offset_ = 0;
    Status failed_;
};

// One record per archive member. start fills in what is known beforehand, deflateFile adds crc and
// sizes, and finish reads it all back for the central directory; offset is where the local header
// begins.
struct Entry {
    std::string name;
    uint16_t flags = 0, method = kMethodStore, dosTime = 0, dosDate = 0;
    uint32_t crc = 0, externalAttrs = 0, mtime = 0;
    uint64_t compressed = 0, size = 0, offset = 0;
};

void setTimes(Entry &e, time_t mtime) {
    std::tm tm{};
    localtime_r(&mtime, &tm);
    // DOS dates start in 1980; an earlier time becomes 1 January 1980, 00:00.
    if (tm.tm_year < 80)
        tm = std::tm{.tm_mday = 1, .tm_year = 80};
    // Year, month and day are packed in 7, 4 and 5 bits: 15 March 2024 gives 44 << 9 | 3 << 5 | 15
    // = 22639.
    e.dosDate =
        static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    // Seconds are kept in steps of two: 13:45:31 gives 26624 + 1440 + 15 = 28079 and reads back as
    // 13:45:30.
    e.dosTime = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    e.mtime = static_cast<uint32_t>(std::clamp<int64_t>(mtime, 0, kMax32));
}

// The extended timestamp: the modification time in whole UTC seconds.
std::string timestampExtra(const Entry &e) {
    std::string b;
    put16(b, kExtTimestampTag);
    // Five bytes follow: the flag byte, whose lowest bit says a modification time is present, and
    // the time itself.
    put16(b, 5);
    b += '\x01';
    put32(b, e.mtime);
    return b;
}

class ZipWriter {
public:
    ZipWriter(int fd, std::string path) : out_(fd, std::move(path)) {}
    Status addDirectory(const std::string &name, const struct stat &st);
    Status addFile(const std::string &name, const std::string &path, const struct stat &st);
    // Writes the central directory and the end record, and flushes.
    Status finish();

private:
    Entry start(const std::string &name, const struct stat &st, bool directory);
    Status writeLocalHeader(const Entry &e);
    Status deflateFile(Entry &e, const std::string &path);

    BufferedOut out_;
    std::vector<Entry> entries_;
};

Entry ZipWriter::start(const std::string &name, const struct stat &st, bool directory) {
    Entry e;
    e.name = name;
    // Must be taken before the header is written, as it is the header's own position.
    e.offset = out_.offset();
    bool ascii = std::all_of(name.begin(), name.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii)
        e.flags |= kFlagUtf8;
    // A regular file with mode 0644 has st_mode 0x81a4 and gives 0x81a40000.
    e.externalAttrs = (static_cast<uint32_t>(st.st_mode) & 0xffff) << 16;
    if (directory)
        e.externalAttrs |= kMsdosDirectory;
    setTimes(e, st.st_mtime);
    return e;
}

Status ZipWriter::writeLocalHeader(const Entry &e) {
    // Tested before the header is written, so a refused entry leaves no bytes behind. Entry 65535
    // is the last one taken.
    if (entries_.size() >= kMaxEntries || e.offset > kMax32 || e.name.size() > 0xffff)
        return Error("zip: archive too large");
    std::string extra = timestampExtra(e);
    std::string h;
    put32(h, kLocalHeaderSig);
    put16(h, kVersion20);
    put16(h, e.flags);
    put16(h, e.method);
    put16(h, e.dosTime);
    put16(h, e.dosDate);
    put32(h, 0); // crc and sizes: 0 here, in the data descriptor for files
    put32(h, 0);
    put32(h, 0);
    put16(h, static_cast<uint16_t>(e.name.size()));
    put16(h, static_cast<uint16_t>(extra.size()));
    h += e.name;
    h += extra;
    return out_.write(h);
}

Status ZipWriter::addDirectory(const std::string &name, const struct stat &st) {
    // A folder is stored with no data, so the zeros in its header are its real crc and sizes and
    // no descriptor follows.
    Entry e = start(name, st, true);
    TRY(writeLocalHeader(e));
    entries_.push_back(std::move(e));
    return okStatus();
}

Status ZipWriter::addFile(const std::string &name, const std::string &path, const struct stat &st) {
    Entry e = start(name, st, false);
    e.method = kMethodDeflate;
    e.flags |= kFlagDataDescriptor;
    TRY(writeLocalHeader(e));
    // The entry counts as written once its header is out, so the central directory stays
    // consistent with the bytes even when the data fails half-way.
    Status data = deflateFile(e, path);
    std::string d;
    put32(d, kDataDescriptorSig);
    put32(d, e.crc);
    put32(d, static_cast<uint32_t>(e.compressed));
    put32(d, static_cast<uint32_t>(e.size));
    entries_.push_back(e);
    TRY(data);
    return out_.write(d);
}

Status ZipWriter::deflateFile(Entry &e, const std::string &path) {
    const util::ZlibLibrary *zlib = TRY(util::OpenZlib());
    auto file = TRY(util::OpenFile(path, O_RDONLY));
    z_stream z{};
    // Negative window bits give raw deflate data, without the zlib header and trailer that ZIP
    // does not use.
    if (zlib->startDeflate(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                           Z_DEFAULT_STRATEGY) != Z_OK)
        return Error("zip: deflate init failed");
    struct Ender {
        const util::ZlibLibrary *zlib;
        z_stream *z;
        ~Ender() { zlib->deflateEnd(z); }
    } ender{zlib, &z};
    std::vector<char> in(kReadChunk), outBuf(kReadChunk);
    uint32_t crc = static_cast<uint32_t>(zlib->crc32(0, nullptr, 0));
    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH) {
        size_t n = TRY(util::ReadSome(file.get(), in.data(), in.size(), path));
        // Only an empty read marks the end, so the last pass has no input and makes deflate give
        // out what it still holds. An empty file takes that single pass.
        flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        crc = static_cast<uint32_t>(
            zlib->crc32(crc, reinterpret_cast<const Bytef *>(in.data()), static_cast<uInt>(n)));
        e.size += n;
        z.next_in = reinterpret_cast<Bytef *>(in.data());
        z.avail_in = static_cast<uInt>(n);
        // A full output buffer may mean that more is waiting, so deflate runs again until it
        // leaves room; by then the input is used up.
        do {
            z.next_out = reinterpret_cast<Bytef *>(outBuf.data());
            z.avail_out = static_cast<uInt>(outBuf.size());
            zlib->deflate(&z, flush);
            size_t produced = outBuf.size() - z.avail_out;
            e.compressed += produced;
            TRY(out_.write(std::string_view(outBuf.data(), produced)));
        } while (z.avail_out == 0);
        if (e.size > kMax32 || e.compressed > kMax32)
            return Error("zip: file too large: " + path);
    }
    e.crc = crc;
    return okStatus();
}

Status ZipWriter::finish() {
    uint64_t cdStart = out_.offset();
    for (const Entry &e : entries_) {
        std::string extra = timestampExtra(e);
        std::string h;
        put32(h, kCentralHeaderSig);
        put16(h, kMadeByUnix);
        put16(h, kVersion20);
        put16(h, e.flags);
        put16(h, e.method);
        put16(h, e.dosTime);
        put16(h, e.dosDate);
        put32(h, e.crc);
        put32(h, static_cast<uint32_t>(e.compressed));
        put32(h, static_cast<uint32_t>(e.size));
        put16(h, static_cast<uint16_t>(e.name.size()));
        put16(h, static_cast<uint16_t>(extra.size()));
        put16(h, 0); // comment
        put16(h, 0); // disk
        put16(h, 0); // internal attributes
        put32(h, e.externalAttrs);
        put32(h, static_cast<uint32_t>(e.offset));
        h += e.name;
        h += extra;
        TRY(out_.write(h));
    }
    uint64_t cdSize = out_.offset() - cdStart;
    if (cdStart > kMax32 || cdSize > kMax32)
        return Error("zip: archive too large");
    std::string end;
    put32(end, kEndOfCentralSig);
    put16(end, 0);
    put16(end, 0);
    // The count appears twice, for this disk and for the whole archive, which are the same here.
    // writeLocalHeader keeps it within 16 bits.
    put16(end, static_cast<uint16_t>(entries_.size()));
    put16(end, static_cast<uint16_t>(entries_.size()));
    put32(end, static_cast<uint32_t>(cdSize));
    put32(end, static_cast<uint32_t>(cdStart));
    put16(end, 0);
    TRY(out_.write(end));
    return out_.flush();
}

std::string baseName(const std::string &path) {
    size_t end = path.size();
    // Trailing slashes are dropped first: "/a/b//" shrinks to "/a/b" and gives "b". An empty path
    // gives ".", and slashes alone give "/".
    while (end > 1 && path[end - 1] == '/')
        --end;
    if (end == 0)
        return ".";
    if (end == 1 && path[0] == '/')
        return "/";
    size_t slash = path.find_last_of('/', end - 1);
    size_t begin = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(begin, end - begin);
}

Result<std::vector<std::string>> sortedNames(const std::string &dir) {
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return systemError("open", dir, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart.
    errno = 0;
    while (dirent *ent = ::readdir(d)) {
        std::string n = ent->d_name;
        if (n != "." && n != "..")
            names.push_back(std::move(n));
    }
    int err = errno;
    ::closedir(d);
    if (err != 0)
        return systemError("readdirent", dir, err);
    // readdir gives no fixed order; sorting by bytes makes the archive order repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

struct Examined {
    struct stat st;
    bool link = false;
};

// lstat(2), then stat(2) through a link.
Result<Examined> examine(const std::string &path) {
    Examined ex;
    if (::lstat(path.c_str(), &ex.st) != 0)
        return systemError("lstat", path, errno);
    ex.link = S_ISLNK(ex.st.st_mode);
    if (ex.link && ::stat(path.c_str(), &ex.st) != 0)
        return systemError("stat", path, errno);
    return ex;
}

// The source itself first, then each folder's entries in lexical order. A link below the
// source is followed to a file but never into a folder.
Status walk(ZipWriter &zip, const std::string &path, const std::string &name, const Examined &ex,
            bool top) {
    if (!S_ISDIR(ex.st.st_mode)) {
        if (!S_ISREG(ex.st.st_mode))
            return Error("zip: not a regular file: " + path);
        return zip.addFile(name, path, ex.st);
    }
    // Links to folders could lead back up and make the walk endless; only the source itself may be
    // one.
    if (ex.link && !top)
        return Error("zip: link to a folder: " + path);
    TRY(zip.addDirectory(name + "/", ex.st));
    for (const auto &child : TRY(sortedNames(path))) {
        std::string childPath = path + "/" + child;
        // For the source "." children are named "a", not "./a".
        std::string childName = name == "." ? child : name + "/" + child;
        TRY(walk(zip, childPath, childName, TRY(examine(childPath)), false));
    }
    return okStatus();
}

} // namespace

// Packs a file or folder into a new archive. The destination is truncated at the start, and a
// failure leaves it with what was written so far.
Status ZipFile(const std::string &source, const std::string &destination) {
    // Without zlib no file could be packed: no archive is begun.
    TRY(util::OpenZlib());
    auto file = TRY(util::OpenFile(destination, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    ZipWriter zip(file.get(), destination);
    // The walk's result is held back so that the central directory is still attempted and the file
    // closed after a failure.
    Status walked = [&]() -> Status {
        auto ex = TRY(examine(source));
        return walk(zip, source, baseName(source), ex, true);
    }();
    Status finished = zip.finish();
    Status closed = file.close(destination);
    // Checked in the order the steps ran, so the earliest failing step is the one returned. close
    // counts too, as it can report a write error that was delayed until then.
    if (!walked.ok())
        return walked;
    if (!finished.ok())
        return finished;
    return closed;
}

} // namespace morvane
