// The intake's own reads and writes of receipt and result files.
//
// A receipt file is read only when it is a regular file: it is opened without following a
// symbolic link and without waiting for a writer (a pipe), the open descriptor is checked, and
// no more than the size limit and one byte is read, so a link to a private file, a pipe or a
// device, or a file that grows while it is read, is never printed nor copied anywhere.
//
// Result files (responses, receipt numbers) are written whole: the bytes go to a temporary
// named after the result file, which has no permission bits until every byte is on disk; it is
// then given its mode and renamed into place. A restart after a kill so tells a temporary that
// only lacks its rename (it has permission bits: it is put in place) from one cut short (no
// bits: it is removed, and the receipt it belongs to is reported).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/core/result.h"

namespace morvane::intake {

// "nu este un fisier obisnuit": what was found is a link, a pipe, a device or a socket.
extern const Error ErrNotRegularFile;

struct ReceiptRead {
    std::string bytes;
    // More than the limit was there: `bytes` is cut and must not be used.
    bool oversize = false;
    // The larger of the size the open file reports and the bytes read.
    int64_t size = 0;
    // The open file's size and modification time when it was read.
    struct stat st {};
};

// Opens `path` as described above and reads it.
Result<ReceiptRead> ReadReceiptFile(const std::string &path, int64_t limit);

// Writes `path` through ".morvane-<name>.tmp" beside it (see above), then `mode`; a temporary
// left by an earlier try is replaced. A name too long for such a temporary is written through
// WriteFileAtomically.
Status WriteResultFile(const std::string &path, std::string_view bytes, mode_t mode);

// The result file a temporary of WriteResultFile stands for ("" when `name` is none).
std::string ResultFileOfTemporary(std::string_view name);

// Copies `bytes` to "<listedName>_<stamp>.txt" in the executed folder (0666 before the mask).
// A failed copy is removed. Errors: "creare copie in executate: <cause>", "copiere in executate:
// <cause>".
Status WriteExecutedCopy(std::string_view bytes, const std::string &executedDir,
                         const std::string &listedName, const std::string &stamp);

// `dir` joined with `name`.
std::string JoinPath(const std::string &dir, const std::string &name);

} // namespace morvane::intake
