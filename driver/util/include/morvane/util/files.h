// Plain file helpers of the receipt, report and export code, and the atomic write that keeps a
// file from ever being seen half-written. None of them keeps state or logs; each gives its error
// to the caller.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "morvane/core/result.h"

namespace morvane {

// Makes `path` hold exactly `data` with exactly `mode` (the file-creation mask does not apply),
// or leaves any previous file untouched and gives the error. The bytes go to a temporary
// ".morvane-<digits>.tmp" in the same folder, created exclusively with mode 0600 so nothing is
// readable before the final mode is set, synced, then renamed over `path`; a failure removes
// the temporary file. Concurrent readers see the old or the new file whole.
Status WriteFileAtomically(const std::string &path, std::string_view data, mode_t mode);
// The same without the sync: readers, and a run after a kill, see the old file or the new one
// whole at once, but a power loss may lose the new one until SyncFileAndFolder(path) returns.
Status WriteFileAtomicallyUnsynced(const std::string &path, std::string_view data, mode_t mode);
// Syncs the file at `path` and the folder that lists it, so that its bytes and its name survive
// a power loss. Errors: "open <path>: ...", "sync <path>: ...", and SyncFolder's.
Status SyncFileAndFolder(const std::string &path);

// Makes `path` hold exactly `text`, never seen empty or cut: the text goes to a temporary
// ".morvane-<digits>.tmp" beside it (mode 0666 before the file-creation mask, the mode of a file
// created in place), synced, then renamed over `path`. A failure leaves the previous file
// untouched and no temporary. Errors: "fisierul nu a putut fi creat" (the temporary),
// "problema la scriere fisier: <cause>", "problema la salvare informatii in fisier: <cause>"
// (sync, close or rename).
//
// Both writers tell the outcome to the record of full folders (disk_space.h).
Status WriteContentOnFile(const std::string &path, std::string_view text);

// The size in bytes; the error when the file cannot be opened or examined (callers that want
// the -1 of a failure write ReadFileSize(p).valueOr(-1)).
Result<int64_t> ReadFileSize(const std::string &path);

// Copies the bytes of `source` into `destination`, created or truncated with mode 0666 before
// the file-creation mask. No sync. Errors: "Eroare deschidere fisier: <cause>" (source),
// "Problema creare fisier: <cause>" (destination), "Problema copiere fisier executat: <cause>"
// (reading, writing or closing the copy).
Status CopyFile(const std::string &source, const std::string &destination);

// The whole file as text.
Result<std::string> ReadContentFromFile(const std::string &path);

// False only when examining the path reports that it does not exist; any other outcome (also a
// permission failure) counts as existing.
bool FileOrDirectoryExists(const std::string &path);

// Creates a missing path and its missing parents as folders with mode 0755; an existing path
// (folder or not) is left alone. An examination failure other than absence is returned.
Status CreateDirIfNotExist(const std::string &path);

// Creates a missing path as an empty file (mode 0666 before the mask); an existing path, or one
// that cannot be examined, is left alone.
Status CreateFileIfNotExists(const std::string &path);

} // namespace morvane
