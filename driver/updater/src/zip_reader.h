// A reader of ZIP archives that sees the raw fields the archive checks need (the host system
// and external attributes of each entry, its extra fields, the ZIP64 markers) and reads only
// the central directory until an entry is opened. ZIP64 archives and entries are recognised
// and refused by the caller, never half-read; entries are stored or deflated, and each one's
// CRC-32 is checked when it has been read whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/result.h"
#include "posix.h"

namespace morvane::updater::detail {

struct ZipRecord {
    std::string name;
    uint16_t madeBy = 0, flags = 0, method = 0, dosTime = 0, dosDate = 0;
    uint32_t crc = 0, externalAttributes = 0;
    uint64_t compressedSize = 0, size = 0, localOffset = 0;
    std::string extra; // the central directory's extra fields
    bool zip64 = false;
};

// The archive as a whole is in the ZIP64 form.
extern const Error ErrZip64Archive;

class ZipReader {
public:
    static Result<ZipReader> open(const std::string &path);

    const std::vector<ZipRecord> &records() const { return records_; }

    // Hands the entry's uncompressed bytes to `sink`, at most `maxBytes` of them, and gives how
    // many it handed over. When the entry gave exactly its recorded size its CRC-32 is checked.
    Result<uint64_t> read(const ZipRecord &record, uint64_t maxBytes,
                          const std::function<Status(std::string_view)> &sink) const;

private:
    util::UniqueFd fd_;
    std::string path_;
    uint64_t size_ = 0;
    uint64_t directoryStart_ = 0;
    std::vector<ZipRecord> records_;
};

} // namespace morvane::updater::detail
