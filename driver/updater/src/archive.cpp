// Inspection and extraction of the release archive. The inspection reads only the central
// directory and refuses the archive before anything of it reaches the disk.
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <set>

#include "morvane/core/text.h"
#include "morvane/updater/archive.h"
#include "zip_reader.h"

namespace morvane::updater {

namespace {

using detail::ZipReader;
using detail::ZipRecord;

// Turns a ZIP archive into files on disk in two passes that share the list of inspected entries.
// inspectArchive walks the records once, checks each name, its placement against earlier entries
// and its declared size, and hands back mode, time and size per file. extractArchive reopens the
// archive and writes a file only when its path and size match that list, so inspection has to come
// first with the same archive. Paths are compared in lower case during inspection, and the names
// below are top-level ones a release may not contain.
constexpr std::string_view kReserved[] = {".morvane-update", "anaf",         "bonuri",
                                          "config.json",     "morvane.lock", "morvane.log",
                                          "executate",       "raspuns"};

enum class EntryType { None, Folder, Symlink, Pipe, CharDevice, Device, Socket };

struct EntryMode {
    EntryType type = EntryType::None;
    mode_t perm = 0;
};

// The high byte of madeBy decides how the external attributes are read: as a Unix mode in the
// upper 16 bits, or as MS-DOS flags in the low byte. For example 0x81ED0000 gives the mode 0x81ED,
// so perm is 0755 and the type stays None.
EntryMode entryMode(const ZipRecord &r) {
    EntryMode m;
    unsigned host = r.madeBy >> 8;
    if (host == 3 || host == 19) {
        uint32_t unixMode = r.externalAttributes >> 16;
        m.perm = unixMode & 0777;
        switch (unixMode & 0xF000) {
        case 0x4000:
            m.type = EntryType::Folder;
            break;
        case 0xA000:
            m.type = EntryType::Symlink;
            break;
        case 0x1000:
            m.type = EntryType::Pipe;
            break;
        case 0x2000:
            m.type = EntryType::CharDevice;
            break;
        case 0x6000:
            m.type = EntryType::Device;
            break;
        case 0xC000:
            m.type = EntryType::Socket;
            break;
        // Regular files (0x8000) and modes without type bits end here. None therefore means
        // "nothing special", which is the only type checkFile lets through.
        default:
            break;
        }
    } else if (host == 0 || host == 11 || host == 14) {
        uint32_t attrs = r.externalAttributes & 0xff;
        if (attrs & 0x10) {
            m.type = EntryType::Folder;
            m.perm = 0777;
        } else {
            m.perm = 0666;
        }
        // The read-only flag takes away all write bits: 0666 becomes 0444, and 0777 becomes 0555.
        if (attrs & 0x01)
            m.perm &= ~0222;
    }
    // A trailing slash makes the entry a folder whatever its attributes say, because the format
    // marks folders by name. It has to come last to override the type found above.
    if (endsWith(r.name, "/"))
        m.type = EntryType::Folder;
    return m;
}

// The bytes go through unsigned char because a plain char of 0x80 or more could sign-extend and
// spoil the upper bits. Nothing is bounds-checked here, so callers must first make sure that at +
// 1 lies inside the view.
uint16_t le16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                                 static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t le32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(le16(b, at)) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}
uint64_t le64(std::string_view b, size_t at) {
    return static_cast<uint64_t>(le32(b, at)) | static_cast<uint64_t>(le32(b, at + 4)) << 32;
}

// The 32-bit stamps arrive here widened from unsigned values, so 0x80000000 is a moment in January
// 2038 and not one before 1970.
FileTime fromUnixSeconds(uint64_t s) { return FileTime(std::chrono::seconds(s)); }

// The NTFS field's modification time: 100 ns ticks since 1601-01-01.
std::optional<FileTime> ntfsTime(std::string_view data) {
    // The distance from 1601 to 1970 in ticks, that is 11,644,473,600 seconds of 10,000,000 ticks
    // each.
    constexpr int64_t kEpochDiffTicks = 116444736000000000LL;
    size_t at = 4; // reserved
    while (at + 4 <= data.size()) {
        uint16_t tag = le16(data, at), size = le16(data, at + 2);
        at += 4;
        // An attribute that claims more bytes than remain ends the search without a time, which
        // keeps the reads below inside the field.
        if (at + size > data.size())
            break;
        // This attribute holds three 8-byte times, modification first, so only the first eight
        // bytes are read. A value of 116444736010000000 leaves 10,000,000 ticks, which is one
        // second after the Unix epoch.
        if (tag == 1 && size == 24) {
            auto ticks = static_cast<int64_t>(le64(data, at)) - kEpochDiffTicks;
            return FileTime(std::chrono::duration_cast<FileTime::duration>(
                std::chrono::nanoseconds(ticks) * 100));
        }
        at += size;
    }
    return std::nullopt;
}

// Unpacks the bit fields: the date 0x5A21 has year 45, month 1 and day 1, hence 2025-01-01, and
// the time 0x6000 is 12:00:00. Seconds are stored halved, so odd ones are lost. timegm normalises
// out-of-range fields, so a zero date becomes 1979-11-30 instead of failing.
FileTime dosTime(uint16_t date, uint16_t time) {
    std::tm tm{};
    tm.tm_year = ((date >> 9) & 0x7f) + 80;
    tm.tm_mon = ((date >> 5) & 0x0f) - 1;
    tm.tm_mday = date & 0x1f;
    tm.tm_hour = (time >> 11) & 0x1f;
    tm.tm_min = (time >> 5) & 0x3f;
    tm.tm_sec = (time & 0x1f) * 2;
    return FileTime(std::chrono::seconds(timegm(&tm)));
}

// The time of the last extra field that carries one, else the MS-DOS time taken as UTC.
FileTime entryTime(const ZipRecord &r) {
    std::optional<FileTime> modified;
    std::string_view extra = r.extra;
    size_t at = 0;
    while (at + 4 <= extra.size()) {
        uint16_t tag = le16(extra, at), size = le16(extra, at + 2);
        at += 4;
        // A field cut short stops the walk, but a time already found in an earlier field is kept.
        if (at + size > extra.size())
            break;
        std::string_view data = extra.substr(at, size);
        if (tag == 0x000a) {
            if (auto t = ntfsTime(data))
                modified = t;
        } else if (tag == 0x5455) {
            // Bit 0 of the leading flag byte says that a modification time follows; flag and time
            // together need five bytes.
            if (data.size() >= 5 && (static_cast<unsigned char>(data[0]) & 1))
                modified = fromUnixSeconds(le32(data, 1));
        } else if (tag == 0x5855) {
            // This older field stores the access time first, so the modification time sits at
            // offset 4.
            if (data.size() >= 8)
                modified = fromUnixSeconds(le32(data, 4));
        }
        at += size;
    }
    return modified ? *modified : dosTime(r.dosDate, r.dosTime);
}

// Lexical cleaning of a "/"-separated relative path.
std::string cleanPath(std::string_view p) {
    std::vector<std::string> out;
    for (const auto &e : split(p, "/")) {
        if (e.empty() || e == ".")
            continue;
        // A ".." removes only an ordinary element before it. Those that would climb above the
        // start are kept, so callers can recognise an escape: "a/../b" gives "b", while
        // "a/../../b" gives "../b".
        if (e == ".." && !out.empty() && out.back() != "..")
            out.pop_back();
        else
            out.push_back(e);
    }
    // Empty elements were dropped, so a leading slash is lost as well; secureDestination puts it
    // back for the root.
    return out.empty() ? "." : joinText(out, "/");
}

bool reservedEntryName(std::string_view firstLower) {
    // This name is matched as a prefix, so variants with a suffix are refused too. The others must
    // match whole: "config.json" is reserved, "config.json.bak" is not. Only the first path
    // element is passed in, so "docs/config.json" is allowed.
    if (startsWith(firstLower, ".morvane-update"))
        return true;
    for (auto r : kReserved)
        if (firstLower == r)
            return true;
    return false;
}

Result<ZipReader> openArchive(const std::string &path) {
    auto zip = ZipReader::open(path);
    if (!zip.ok()) {
        // The ZIP64 refusal passes through unwrapped, since calling such an archive an invalid ZIP
        // would mislead.
        if (zip.error().is(detail::ErrZip64Archive))
            return zip.error();
        return Error::wrap(zip.error(), "arhiva nu este un ZIP valid");
    }
    return zip;
}

// The checks of one file or folder entry against those met before it.
struct InspectionState {
    std::map<std::string, std::string> seen; // lower-cased path -> name as stored
    std::set<std::string> files;             // lower-cased file paths
    std::set<std::string> fileAncestors;     // lower-cased folders above some file
    // Sum of the declared sizes of the files so far, held against kMaxTotalSize.
    uint64_t total = 0;
};

Status checkPlacement(InspectionState &s, const ZipRecord &r, const std::string &lower) {
    // The key has no trailing slash and no capitals, so "App" collides with "app", and the folder
    // "docs/" with a file "docs". On a case-insensitive file system such pairs would land on one
    // path.
    if (auto it = s.seen.find(lower); it != s.seen.end())
        return Error("arhiva contine intrari duplicate sau incompatibile: " + quote(it->second) +
                     " si " + quote(r.name));
    s.seen.emplace(lower, r.name);
    auto first = lower.substr(0, lower.find('/'));
    if (reservedEntryName(first))
        return Error("arhiva incearca sa modifice calea rezervata " + quote(r.name));
    // Looks up each parent of the path among the files seen so far: for "a/b/c" these are "a" and
    // "a/b". This catches a file "a" followed by "a/b"; checkFile handles the opposite order.
    for (size_t slash = lower.find('/'); slash != std::string::npos;
         slash = lower.find('/', slash + 1))
        if (s.files.count(lower.substr(0, slash)))
            return Error("arhiva contine un conflict fisier-director la " + quote(r.name));
    return okStatus();
}

Status checkFile(InspectionState &s, const ZipRecord &r, const std::string &lower) {
    // Refuses links, pipes, devices and sockets, and also an entry whose attributes say folder
    // while its name lacks the trailing slash.
    if (entryMode(r).type != EntryType::None)
        return Error("intrarea " + quote(r.name) + " nu este un fisier normal");
    s.files.insert(lower);
    // The reverse conflict: after "a/b" was recorded, "a" is among the ancestors and cannot be a
    // file itself.
    if (s.fileAncestors.count(lower))
        return Error("arhiva contine un conflict fisier-director la " + quote(r.name));
    for (size_t slash = lower.find('/'); slash != std::string::npos;
         slash = lower.find('/', slash + 1))
        s.fileAncestors.insert(lower.substr(0, slash));
    // Each size is bounded before it is added, so the running total grows by at most kMaxFileSize
    // per entry.
    if (r.size > kMaxFileSize)
        return Error("fisierul " + quote(r.name) + " depaseste limita de extractie");
    s.total += r.size;
    if (s.total > kMaxTotalSize)
        return Error("continutul arhivei depaseste limita de extractie");
    return okStatus();
}

// Reads errno at the time of the call, so it must directly follow the call that failed.
Error statError(const std::string &op, const std::string &path) {
    return systemError(op, path, errno);
}

} // namespace

// Refuses a doubtful name instead of repairing it. One trailing slash is taken off to mark a
// folder, and the rest must already equal its cleaned form: "a/b/" is the folder "a/b", but
// "a//b", "./a" and "a/../b" are errors.
Result<ArchivePath> validateArchivePath(std::string_view name) {
    if (!isValidUtf8(name) || name.find('\0') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos)
        return Error("arhiva contine o cale invalida: " + quote(name));
    ArchivePath p;
    std::string_view rest = name;
    if (endsWith(rest, "/")) {
        p.folder = true;
        rest.remove_suffix(1);
    }
    // Catches Windows drive forms such as "C:tool", which contain no slash that would give them
    // away.
    bool drive = rest.size() >= 2 && rest[1] == ':' &&
                 ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'));
    if (rest.empty() || rest[0] == '/' || drive)
        return Error("arhiva contine o cale absoluta sau goala: " + quote(name));
    p.clean = cleanPath(rest);
    if (p.clean == "." || p.clean == ".." || startsWith(p.clean, "../") || p.clean != rest)
        return Error("arhiva contine o cale nesigura: " + quote(name));
    return p;
}

Result<Inspection> inspectArchive(const std::string &archivePath, const releaseTarget &target,
                                  uint64_t archiveLimit) {
    struct stat st {};
    if (::stat(archivePath.c_str(), &st) != 0)
        return statError("stat", archivePath);
    // The size on disk is checked before the reader opens the file, so an oversized archive is not
    // parsed at all.
    if (static_cast<uint64_t>(st.st_size) > archiveLimit)
        return Error("arhiva depaseste limita de " + std::to_string(archiveLimit) + " bytes");
    ZipReader zip = TRY(openArchive(archivePath));
    const auto &records = zip.records();
    if (records.empty() || records.size() > kMaxArchiveEntries)
        return Error("arhiva contine un numar invalid de intrari: " +
                     std::to_string(records.size()));
    InspectionState state;
    Inspection out;
    int executables = 0;
    for (const ZipRecord &r : records) {
        if (r.zip64)
            return Error("intrarea " + quote(r.name) +
                         " foloseste formatul ZIP64, care nu este acceptat");
        ArchivePath path = TRY(validateArchivePath(r.name));
        std::string lower = toLowerAscii(path.clean);
        TRY(checkPlacement(state, r, lower));
        // Folder entries only take part in the placement check. They are not listed, since
        // extraction creates the parents each file needs.
        if (path.folder)
            continue;
        TRY(checkFile(state, r, lower));
        archiveEntry e{path.clean, entryMode(r).perm, entryTime(r), r.size};
        if (path.clean == target.executable) {
            out.executable = e;
            ++executables;
        }
        out.entries.push_back(std::move(e));
    }
    // Repeated paths were already refused by checkPlacement, so the count is 0 or 1 here. The
    // comparison above is case-sensitive, so a name differing only in capitals does not count.
    if (executables != 1)
        return Error("arhiva trebuie sa contina exact un fisier " + quote(target.executable) +
                     " la radacina");
    return out;
}

// Joins a relative path to the root and checks the parents that already exist below it. The root
// itself is not examined, nor is the last element, which is the file about to be created.
Result<std::string> secureDestination(const std::string &root, std::string_view relativePath) {
    std::string absRoot = root;
    if (absRoot.empty() || absRoot[0] != '/') {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd))
            return systemError("getwd", "", errno);
        absRoot = std::string(cwd) + "/" + absRoot;
    }
    absRoot = "/" + (cleanPath(absRoot) == "." ? std::string() : cleanPath(absRoot));
    std::string rel = cleanPath(relativePath);
    if (rel == ".." || startsWith(rel, "../"))
        return Error("calea " + quote(relativePath) + " iese din directorul instalarii");
    std::string joined = rel == "." ? absRoot : (absRoot == "/" ? "/" + rel : absRoot + "/" + rel);
    auto elements = split(rel, "/");
    std::string walk = absRoot;
    for (size_t i = 0; i + 1 < elements.size(); ++i) {
        walk += (walk == "/" ? "" : "/") + elements[i];
        struct stat st {};
        // lstat does not follow links, so a symbolic link in place of a parent fails the directory
        // test below even when it points to a folder. A missing parent is fine, because
        // extractArchive creates it afterwards.
        if (::lstat(walk.c_str(), &st) != 0) {
            if (errno == ENOENT)
                continue;
            return statError("lstat", walk);
        }
        if (!S_ISDIR(st.st_mode))
            return Error("parintele " + quote(walk) + " nu este un director sigur");
    }
    return joined;
}

// Expects a payload folder that holds none of the files yet. After an error the files already
// written stay there, so the caller must discard the folder.
Status extractArchive(const std::string &archivePath, const std::string &payloadFolder,
                      const std::vector<archiveEntry> &entries) {
    auto opened = ZipReader::open(archivePath);
    if (!opened.ok())
        return opened.error();
    ZipReader zip = std::move(*opened);
    // The pointers refer into the caller's vector, which must stay unchanged while this runs.
    std::map<std::string, const archiveEntry *> inspected;
    for (const auto &e : entries)
        inspected.emplace(e.relativePath, &e);
    size_t written = 0;
    for (const ZipRecord &r : zip.records()) {
        ArchivePath path = TRY(validateArchivePath(r.name));
        if (path.folder)
            continue;
        auto it = inspected.find(path.clean);
        if (it == inspected.end() || it->second->size != r.size)
            return Error("arhiva s-a schimbat in timpul extractiei la " + quote(r.name));
        const archiveEntry &e = *it->second;
        std::string dest = TRY(secureDestination(payloadFolder, path.clean));
        TRY(makeFolders(util::DirName(dest), 0755));
        // O_EXCL makes the open fail if anything already exists at the path, a link included, so
        // nothing is overwritten or written through.
        util::UniqueFd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, e.mode));
        if (!fd.valid())
            return statError("open", dest);
        // One byte more than the inspected size is allowed, so content that runs over shows up as
        // a wrong count below: for 100 bytes the limit is 101.
        auto copied = zip.read(r, e.size + 1, [&](std::string_view chunk) {
            return util::WriteAll(fd.get(), chunk, dest);
        });
        if (!copied.ok())
            return copied.error();
        if (::fsync(fd.get()) != 0)
            return statError("sync", dest);
        TRY(fd.close(dest));
        if (*copied != e.size)
            return Error("dimensiune invalida dupa extractia " + quote(r.name));
        // The mode given to open is reduced by the umask; with 022, 0775 would become 0755. chmod
        // sets the inspected bits exactly.
        if (::chmod(dest.c_str(), e.mode) != 0)
            return statError("chmod", dest);
        // Comes after all writing, since a later write would replace the modification time.
        TRY(detail::setFileTime(dest, e.modified));
        ++written;
    }
    // Catches inspected files that are no longer in the archive, which the loop by itself cannot
    // notice.
    if (written != entries.size())
        return Error("arhiva nu a fost extrasa complet");
    return okStatus();
}

} // namespace morvane::updater
