// The release archive: its inspection against every rule before anything of it is extracted,
// the extraction into the private payload folder, and the install plan that the install helper
// applies file by file with backups. Nothing here prints or logs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/result.h"
#include "morvane/updater/release.h"

namespace morvane::updater {

using FileTime = std::chrono::system_clock::time_point;

// Limits of an archive.
inline constexpr size_t kMaxArchiveEntries = 10000;
inline constexpr uint64_t kMaxFileSize = 268435456;
inline constexpr uint64_t kMaxTotalSize = 536870912;

struct archiveEntry {
    std::string relativePath;
    mode_t mode = 0; // permission bits
    FileTime modified;
    uint64_t size = 0;
};

struct ArchivePath {
    std::string clean;
    bool folder = false;
};

Result<ArchivePath> validateArchivePath(std::string_view name);

struct Inspection {
    std::vector<archiveEntry> entries;
    archiveEntry executable;
};

// `archiveLimit` is the size an archive file may have (another package than the driver's
// release has its own).
Result<Inspection> inspectArchive(const std::string &archivePath, const releaseTarget &target,
                                  uint64_t archiveLimit = kArchiveLimit);

Status extractArchive(const std::string &archivePath, const std::string &payloadFolder,
                      const std::vector<archiveEntry> &entries);

Result<std::string> secureDestination(const std::string &root, std::string_view relativePath);

struct installEntry {
    std::string relativePath, source, destination;
    mode_t mode = 0;
    FileTime modified;
    bool existed = false;
    bool executable = false;
};

Result<std::vector<installEntry>> buildInstallPlan(const std::string &installFolder,
                                                   const std::string &payloadFolder,
                                                   const std::vector<archiveEntry> &entries,
                                                   const archiveEntry &executable);
Status applyInstallPlan(const std::vector<installEntry> &plan, const std::string &backupFolder);
Status installOne(const std::string &backupFolder, const installEntry &entry);
Status restoreBackup(const std::string &backupPath, const std::string &destination);

// A mode of 0 and a zero time stand for the source's own permission bits and time.
Result<std::string> prepareSibling(const std::string &source, const std::string &destination,
                                   mode_t mode, FileTime time);
Status copyRegularFile(const std::string &source, const std::string &destination, mode_t mode,
                       FileTime time);
Status replaceFile(const std::string &temporary, const std::string &destination);

// The replacement step of the install; tests put a failing one in its place.
extern std::function<Status(const std::string &temporary, const std::string &destination)>
    replaceFileFunc;

// Creates a folder and its missing parents with `mode` (an existing folder is kept).
Status makeFolders(const std::string &path, mode_t mode);

} // namespace morvane::updater
