// The FTP intake: at every tick it logs in to the configured server, lists one directory and
// moves each receipt file found there into the scan directory, where the scan loop prints it.
// A file is deleted on the server only once its bytes are safely on local disk, and appears in
// the scan directory (by one rename) only once the delete succeeded, so a file the server keeps
// is never printed twice.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/clock.h"
#include "morvane/core/context.h"
#include "morvane/core/logger.h"
#include "morvane/core/result.h"
#include "morvane/intake/ftp_client.h"
#include "morvane/intake/ticker.h"

namespace morvane::intake {

// How long one pass may take, from its first connection attempt.
inline constexpr std::chrono::seconds kFTPPassLimit{120};

// "bonul nu a putut fi sters de pe FTP", joined with the server's answer when a delete fails.
extern const Error ErrFTPDeleteFailed;

// What the FTP intake reads of the configuration.
struct FtpSettings {
    // "ftpServer": a host name or address with an optional ":" and port (21 when none).
    std::string server;
    std::string user;      // "ftpUtilizator"
    std::string password;  // "ftpParola"
    std::string directory; // "ftpDirectorBonuri"
    // "ftpIntervalVerificareInSecunde", as written in the start line.
    int64_t intervalSeconds = 300;
    // "connTimeout": the time-out of each connection attempt.
    std::chrono::seconds connTimeout{5};
    // "directorBonuri", made absolute for each file.
    std::string scanDir;
    // The permitted receipt extensions; only the first is fetched (".inp" when none).
    std::vector<std::string> extensions;
    // The pass deadline (tests shorten it).
    Clock::Duration passLimit = kFTPPassLimit;
};

// The extension fetched from the server: the first permitted one, ".inp" when none.
std::string FtpFetchedExtension(const FtpSettings &cfg);

// The poller: one pass at every tick until `stop` ends; stops the ticker when it returns.
void VerifyFilesInFTPFolder(const Context &stop, Ticker &ticker, const FtpSettings &cfg,
                            const Logger &logger, Clock &clock = RealClock());

// What the poller keeps from pass to pass: the unreadable listing lines it has told about, so
// that each is told once (dropped whole at 1000 lines), and when it started: only downloads
// older than that were left by an earlier run (a younger one may be another driver's, in the
// middle of its delete).
class FtpPollerState {
public:
    // True the first time `text` is seen.
    bool firstTold(const std::string &text);
    // Downloads modified at or after this are not settled; none when empty.
    std::optional<std::chrono::system_clock::time_point> leftoversBefore;

private:
    static constexpr size_t kMaxToldLines = 1000;
    std::set<std::string> told_;
};

// One pass; an error that ended it, or none. Listing lines that cannot be read are skipped and
// told about (once each with the poller's state). Whole downloads an earlier run left in the
// scan directory are settled first.
Status getAllFileFromFTPFolder(const Context &stop, const FtpSettings &cfg,
                               const std::string &extension, const Logger &logger,
                               Clock &clock = RealClock(), FtpPollerState *state = nullptr);

// Opens the control connection: each connection of the pass is dialled within connTimeout under
// `stop`, then bounded by `deadline`.
Result<std::unique_ptr<FtpClient>> dialFTP(const Context &stop, const FtpSettings &cfg,
                                           std::chrono::steady_clock::time_point deadline);

// The listing's files whose extension is `extension` (letter case ignored), in listing order.
std::vector<FtpEntry> ftpReceiptEntries(const std::vector<FtpEntry> &listing,
                                        const std::string &extension);

// One candidate: logs its own failures and gives only the errors that end the pass.
Status takeFTPReceipt(const Context &stop, FtpClient &client, const FtpEntry &entry,
                      const std::string &scanDir, const std::string &extension,
                      const Logger &logger, Clock::Duration passLimit, Clock &clock = RealClock());

// Retrieves, checks and publishes one file; the published path.
Result<std::string> downloadFTPReceipt(FtpClient &client, const FtpEntry &entry,
                                       const std::string &scanDir, const std::string &extension,
                                       Clock &clock = RealClock());

// At most one byte more than `listedSize`, then the transfer closed; the bytes.
Result<std::string> readFTPReceipt(FtpTransfer &transfer, uint64_t listedSize);

// Writes the bytes to a temporary file in the scan directory (synced) and renames it to its
// downloaded name (".morvane-ftp-<digits>-<remote name>.descarcat", the remote name with "%",
// "/" and control bytes as "%XX"), deletes the remote file through `deleteRemote`, then renames
// the downloaded file to the published name; the published path. A delete the server refused
// removes the downloaded file; one that got no answer keeps it (the server may have deleted its
// copy) and names it in the error: the next pass settles it.
Result<std::string> publishFTPReceipt(const std::string &scanDir, std::string_view remoteName,
                                      const std::string &extension, std::string_view bytes,
                                      const std::function<Status()> &deleteRemote,
                                      Clock &clock = RealClock());

// The remote name in a downloaded file's name; nothing for any other name.
std::optional<std::string> FtpDownloadedRemoteName(std::string_view fileName);
// A download cut short (".morvane-ftp-<digits>.tmp"): the server's copy was not deleted yet.
bool IsFtpPartialDownload(std::string_view fileName);
// An error when the downloaded or the published name of `remoteName` would be too long for one
// file name.
Status FtpNamesFit(std::string_view remoteName, std::string_view extension);

// The remote name's last path element less its extension, "_FTP_", the stamp and `extension`.
std::string FtpPublishedName(std::string_view remoteName, std::string_view extension,
                             std::string_view stamp);

} // namespace morvane::intake
