#include "morvane/intake/ftp_intake.h"

#include "file_moves.h"
#include "receipt_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "morvane/core/random.h"
#include "morvane/core/text.h"
#include "morvane/intake/waiting_receipts.h"
#include "morvane/util/dates.h"
#include "morvane/util/posix.h"
#include "morvane/util/receipt_checks.h"

namespace morvane::intake {

const Error ErrFTPDeleteFailed("bonul nu a putut fi sters de pe FTP");

namespace {

constexpr const char *kDefaultFtpPort = "21";
constexpr int kTempNameTries = 1000;
// A published name already taken gets a new stamp after this pause, a few times.
constexpr std::chrono::milliseconds kStampPause{1};
constexpr int kPublishTries = 50;

struct HostPort {
    std::string host;
    std::string port;
};

// "host", "host:port", "[v6]" or "[v6]:port"; port 21 when none is given.
HostPort splitHostPort(const std::string &address) {
    if (!address.empty() && address.front() == '[') {
        size_t close = address.find(']');
        if (close != std::string::npos) {
            std::string host = address.substr(1, close - 1);
            if (close + 1 < address.size() && address[close + 1] == ':')
                return {host, address.substr(close + 2)};
            return {host, kDefaultFtpPort};
        }
    }
    size_t colon = address.rfind(':');
    if (colon == std::string::npos || address.find(':') != colon)
        return {address, kDefaultFtpPort};
    return {address.substr(0, colon), address.substr(colon + 1)};
}

std::optional<Error> contextError(const Context &ctx) { return ctx.err(); }

using SysClock = std::chrono::system_clock;

constexpr std::string_view kFtpTempPrefix = ".morvane-ftp-";
constexpr std::string_view kPartialSuffix = ".tmp";
constexpr std::string_view kDownloadedSuffix = ".descarcat";
// The digits of a temporary's name.
constexpr size_t kMaxTempDigits = 10;

bool keptAsIs(unsigned char c) { return c >= 0x20 && c != 0x7f && c != '%' && c != '/'; }

// "%XX" for "%", "/" and control bytes: any remote name fits in one file name.
std::string encodeRemoteName(std::string_view name) {
    std::string out;
    for (unsigned char c : name) {
        if (keptAsIs(c))
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::optional<std::string> decodeRemoteName(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (ec != std::errc() || end != text.data() + i + 3)
            return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

// The download in two steps: the bytes go to ".morvane-ftp-<digits>.tmp" (0600), synced, and
// only then the file is renamed to ".morvane-ftp-<digits>-<remote name>.descarcat", before the
// server's copy is deleted. A restart thus finds either a download cut short (the server still
// has the file) or a whole one, whose remote name says what to ask the server. On any failure
// nothing is left behind. The downloaded file's path.
Result<std::string> writeDownloaded(const std::string &dir, std::string_view remoteName,
                                    std::string_view bytes) {
    std::string digits, path;
    int fd = -1;
    for (int i = 0; i < kTempNameTries && fd < 0; ++i) {
        digits = std::to_string(RandomBelow(uint64_t{1} << 32));
        path = dir + "/" + std::string(kFtpTempPrefix) + digits + std::string(kPartialSuffix);
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST && errno != EINTR)
            return systemError("open", path, errno);
    }
    if (fd < 0)
        return systemError("open", path, EEXIST);
    auto fail = [&](const char *op, int code, const std::string &at) -> Result<std::string> {
        if (fd >= 0)
            ::close(fd);
        ::unlink(at.c_str());
        return systemError(op, at, code);
    };
    if (int code = util::WriteEvery(fd, bytes); code != 0)
        return fail("write", code, path);
    if (::fsync(fd) != 0)
        return fail("sync", errno, path);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0 && errno != EINTR)
        return fail("close", errno, path);
    std::string downloaded = dir + "/" + std::string(kFtpTempPrefix) + digits + "-" +
                             encodeRemoteName(remoteName) + std::string(kDownloadedSuffix);
    if (int rc = RenameNoReplace(path, downloaded); rc != 0)
        return fail("rename", rc > 0 ? EEXIST : errno, path);
    // The file's entry in the folder must survive a crash too before the server copy goes.
    if (Status synced = util::SyncFolder(dir); !synced.ok())
        return fail("sync", as<SystemDetail>(synced.error())->code, downloaded);
    return downloaded;
}

// Moves the temporary file to its published name; a name taken in the same millisecond waits
// for the next stamp rather than replacing the receipt already there.
Result<std::string> renameToPublished(const std::string &temp, const std::string &scanDir,
                                      std::string_view remoteName, const std::string &extension,
                                      Clock &clock) {
    for (int i = 0;; ++i) {
        std::string target =
            scanDir + "/" + FtpPublishedName(remoteName, extension, DateTimeNowInFileFormat(clock));
        int rc = RenameNoReplace(temp, target);
        if (rc == 0)
            return target;
        int code = rc < 0 ? errno : EEXIST;
        if (rc < 0 || i + 1 >= kPublishTries)
            return systemError("rename", temp + " " + target, code);
        clock.sleepFor(kStampPause);
    }
}

} // namespace

std::string FtpFetchedExtension(const FtpSettings &cfg) {
    return cfg.extensions.empty() ? std::string(".inp") : cfg.extensions.front();
}

std::string FtpPublishedName(std::string_view remoteName, std::string_view extension,
                             std::string_view stamp) {
    std::string_view base = remoteName;
    while (base.size() > 1 && base.back() == '/')
        base.remove_suffix(1);
    if (size_t slash = base.rfind('/'); slash != std::string_view::npos && base.size() > 1)
        base.remove_prefix(slash + 1);
    if (size_t dot = base.rfind('.'); dot != std::string_view::npos)
        base = base.substr(0, dot);
    return fmt::format("{}_FTP_{}{}", base, stamp, extension);
}

std::vector<FtpEntry> ftpReceiptEntries(const std::vector<FtpEntry> &listing,
                                        const std::string &extension) {
    std::vector<FtpEntry> out;
    for (const auto &entry : listing)
        if (entry.type == FtpEntryType::File && IsPermittedExtension({extension}, entry.name))
            out.push_back(entry);
    return out;
}

Result<std::string> readFTPReceipt(FtpTransfer &transfer, uint64_t listedSize) {
    std::string bytes;
    uint64_t limit = listedSize + 1;
    std::optional<Error> failed;
    char chunk[16 * 1024];
    while (bytes.size() < limit) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, limit - bytes.size()));
        auto n = transfer.Read(chunk, want);
        if (!n.ok()) {
            failed = n.error();
            break;
        }
        if (*n == 0)
            break;
        bytes.append(chunk, *n);
    }
    Status closed = transfer.Close();
    if (failed)
        return *failed;
    auto mismatch = [&] {
        return Error(
            fmt::format("marimea descarcata ({} octeti) difera de cea din listare ({} octeti)",
                        bytes.size(), listedSize));
    };
    // A file longer than listed was cut off here, so the server's answer to the close (most
    // often "426 transfer aborted") only echoes that: the size is the fault to report.
    if (bytes.size() > listedSize)
        return mismatch();
    if (!closed.ok())
        return Error("transferul FTP nu s-a incheiat: " + closed.error().text(), closed.error());
    if (bytes.size() != listedSize)
        return mismatch();
    return bytes;
}

Result<std::string> publishFTPReceipt(const std::string &scanDir, std::string_view remoteName,
                                      const std::string &extension, std::string_view bytes,
                                      const std::function<Status()> &deleteRemote, Clock &clock) {
    auto downloaded = TRY(writeDownloaded(scanDir, remoteName, bytes));
    if (Status deleted = deleteRemote(); !deleted.ok()) {
        std::string text = ErrFTPDeleteFailed.text() + ": " + deleted.error().text();
        // Refused by the server: the file is still there and comes again. Without an answer
        // the server may have deleted it, so the local copy is then the only one: it stays,
        // unpublished, where the message says, until the next pass sees what the server did.
        if (deleted.error().as<FtpReplyDetail>())
            ::unlink(downloaded.c_str());
        else
            text += "; copia descarcata a bonului a ramas in " + downloaded;
        return Error(text, Error::join({ErrFTPDeleteFailed, deleted.error()}));
    }
    auto published = renameToPublished(downloaded, scanDir, remoteName, extension, clock);
    if (!published.ok())
        return Error(
            fmt::format(
                "bonul a fost sters de pe FTP, dar nu a putut fi mutat in directorul de bonuri; "
                "fisierul este in {}: {}",
                downloaded, published.error().text()),
            published.error());
    return published;
}

std::optional<std::string> FtpDownloadedRemoteName(std::string_view fileName) {
    if (!startsWith(fileName, kFtpTempPrefix) || !endsWith(fileName, kDownloadedSuffix))
        return std::nullopt;
    std::string_view rest = fileName.substr(
        kFtpTempPrefix.size(), fileName.size() - kFtpTempPrefix.size() - kDownloadedSuffix.size());
    size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > kMaxTempDigits ||
        rest.find_first_not_of("0123456789") != dash || dash + 1 == rest.size())
        return std::nullopt;
    return decodeRemoteName(rest.substr(dash + 1));
}

bool IsFtpPartialDownload(std::string_view fileName) {
    return startsWith(fileName, kFtpTempPrefix) && endsWith(fileName, kPartialSuffix);
}

Status FtpNamesFit(std::string_view remoteName, std::string_view extension) {
    std::string published = FtpPublishedName(remoteName, extension, std::string(23, '0'));
    size_t downloaded = kFtpTempPrefix.size() + kMaxTempDigits + 1 +
                        encodeRemoteName(remoteName).size() + kDownloadedSuffix.size();
    if (published.size() <= NAME_MAX && downloaded <= NAME_MAX)
        return okStatus();
    return Error(fmt::format("numele fisierului este prea lung pentru directorul de bonuri ({} "
                             "octeti)",
                             remoteName.size()));
}

Result<std::string> downloadFTPReceipt(FtpClient &client, const FtpEntry &entry,
                                       const std::string &scanDir, const std::string &extension,
                                       Clock &clock) {
    auto transfer = TRY(client.Retr(entry.name));
    auto bytes = TRY(readFTPReceipt(transfer, entry.size));
    auto deleteRemote = [&]() -> Status {
        TRY(client.Cmd(250, "DELE " + entry.name));
        return okStatus();
    };
    return publishFTPReceipt(scanDir, entry.name, extension, bytes, deleteRemote, clock);
}

Status takeFTPReceipt(const Context &stop, FtpClient &client, const FtpEntry &entry,
                      const std::string &scanDir, const std::string &extension,
                      const Logger &logger, Clock::Duration passLimit, Clock &clock) {
    auto size = static_cast<int64_t>(std::min<uint64_t>(entry.size, INT64_MAX));
    if (Status fits = VerificaMarimeFisierBon(entry.name, size); !fits.ok()) {
        logger.error()
            .err(fits.error())
            .msg(fmt::format("Bonul {} de pe FTP nu se preia", entry.name));
        return okStatus();
    }
    // Checked before anything is fetched: a name the scan directory cannot hold must not be
    // found out after the server's copy is gone.
    if (Status fits = FtpNamesFit(entry.name, extension); !fits.ok()) {
        logger.error()
            .err(fits.error())
            .msg(fmt::format("Bonul {} de pe FTP nu se preia", entry.name));
        return okStatus();
    }
    auto published = downloadFTPReceipt(client, entry, scanDir, extension, clock);
    if (published.ok()) {
        std::string name = std::filesystem::path(*published).filename().string();
        logger.info().msg(fmt::format("Bonul {} a fost preluat de pe FTP ca {}", entry.name, name));
        return okStatus();
    }
    const Error &err = published.error();
    if (auto stopped = contextError(stop))
        return *stopped;
    if (err.is(ErrIOTimeout))
        return Error(fmt::format("tura FTP a depasit {}: {}", durationText(passLimit), err.text()),
                     err);
    if (err.is(ErrFTPDeleteFailed)) {
        logger.error().err(err).msg(fmt::format("Bonul {} nu poate fi sters de pe FTP si nu se "
                                                "tipareste, ca sa nu se repete la fiecare "
                                                "verificare. Verificati drepturile contului FTP.",
                                                entry.name));
    } else {
        logger.error().err(err).msg(fmt::format(
            "Bonul {} nu a putut fi preluat de pe FTP; se reincearca la verificarea urmatoare",
            entry.name));
    }
    return okStatus();
}

Result<std::unique_ptr<FtpClient>> dialFTP(const Context &stop, const FtpSettings &cfg,
                                           std::chrono::steady_clock::time_point deadline) {
    auto timeout = cfg.connTimeout;
    FtpDialFunc dial = [stop, timeout, deadline](const std::string &host,
                                                 const std::string &port) -> Result<NetConn> {
        auto conn = TRY(NetConn::Dial(stop, host, port, timeout));
        conn.SetDeadline(deadline);
        return conn;
    };
    HostPort address = splitHostPort(cfg.server);
    return FtpClient::Connect(std::move(dial), address.host, address.port);
}

namespace {

// Puts a download of an earlier run in place, under a fresh published name.
void publishLeftover(const std::string &path, const std::string &scanDir,
                     const std::string &remoteName, const std::string &extension,
                     const Logger &logger, Clock &clock) {
    auto published = renameToPublished(path, scanDir, remoteName, extension, clock);
    if (!published.ok()) {
        logger.error()
            .err(published.error())
            .msg(fmt::format("Bonul {} descarcat de pe FTP de o rulare anterioara nu a putut fi "
                             "pus in directorul "
                             "de bonuri si a ramas la {}",
                             remoteName, path));
        return;
    }
    logger.info().msg(fmt::format("Bonul {} descarcat de pe FTP de o rulare anterioara a fost "
                                  "pus in directorul de bonuri ca {}",
                                  remoteName,
                                  std::filesystem::path(*published).filename().string()));
}

// Whether the server still has, under `entry`, the very bytes of the download at `path`.
Result<bool> serverHasSame(FtpClient &client, const FtpEntry &entry, const std::string &path) {
    auto local = TRY(ReadReceiptFile(path, kMaxReceiptFileBytes));
    if (local.oversize || static_cast<uint64_t>(local.size) != entry.size)
        return false;
    auto transfer = TRY(client.Retr(entry.name));
    auto remote = TRY(readFTPReceipt(transfer, entry.size));
    return remote == local.bytes;
}

// Step 7, first part: the whole downloads an earlier run left in the scan directory, before or
// after the server's delete. The server's listing tells which: a file it no longer lists (or
// lists with other bytes: a new file of the same name) was deleted, and its download is put in
// place; a file it still has with the same bytes was not, and the download is removed, the file
// comes again the usual way. The remote names whose fate could not be told are left out of
// this pass's candidates.
Result<std::set<std::string>> settleLeftoverDownloads(
    const Context &stop, FtpClient &client, const std::vector<FtpEntry> &listing,
    const std::string &scanDir, const std::string &extension, const Logger &logger,
    Clock::Duration passLimit, Clock &clock, std::optional<SysClock::time_point> before) {
    std::set<std::string> unsettled;
    std::vector<std::pair<std::string, std::string>> leftovers;
    auto names = ListNames(scanDir);
    for (const auto &name : names.ok() ? *names : std::vector<std::string>{}) {
        auto remote = FtpDownloadedRemoteName(name);
        struct stat st {};
        std::string path = scanDir + "/" + name;
        if (!remote || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        auto modified = SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (before && modified >= *before)
            continue;
        leftovers.emplace_back(path, *remote);
    }
    for (const auto &[path, remote] : leftovers) {
        if (auto stopped = contextError(stop))
            return *stopped;
        // (A structured binding is captured by name: not every compiler takes it directly.)
        auto listed =
            std::find_if(listing.begin(), listing.end(), [&name = remote](const FtpEntry &e) {
                return e.type == FtpEntryType::File && e.name == name;
            });
        if (listed == listing.end()) {
            publishLeftover(path, scanDir, remote, extension, logger, clock);
            continue;
        }
        auto same = serverHasSame(client, *listed, path);
        if (!same.ok()) {
            if (auto stopped = contextError(stop))
                return *stopped;
            if (same.error().is(ErrIOTimeout))
                return Error(fmt::format("tura FTP a depasit {}: {}", durationText(passLimit),
                                         same.error().text()),
                             same.error());
            unsettled.insert(remote);
            logger.error()
                .err(same.error())
                .msg(fmt::format(
                    "Bonul {} descarcat de pe FTP de o rulare anterioara nu a putut fi comparat cu "
                    "cel de pe server; se reincearca la verificarea urmatoare",
                    remote));
            continue;
        }
        if (!*same) {
            publishLeftover(path, scanDir, remote, extension, logger, clock);
            continue;
        }
        ::unlink(path.c_str());
        logger.info().msg(fmt::format("Bonul {} descarcat de pe FTP de o rulare anterioara este "
                                      "inca pe server; se preia din nou de acolo",
                                      remote));
    }
    return unsettled;
}

// Step 7: the listing's lines that cannot be read are left out, each told about once.
void noteUnreadableLines(const FtpListing &listing, FtpPollerState *state, const Logger &logger) {
    for (const auto &err : listing.unreadable) {
        if (state && !state->firstTold(err.text()))
            continue;
        logger.warn().err(err).msg(
            "O linie din listarea directorului FTP nu a putut fi citita si se ignora");
    }
}

// Steps 4 to 8 of a pass, on a connected client.
Status runFtpPass(const Context &stop, FtpClient &client, const FtpSettings &cfg,
                  const std::string &extension, const Logger &logger, Clock &clock,
                  FtpPollerState *state) {
    TRY(client.Login(cfg.user, cfg.password));
    if (auto stopped = contextError(stop))
        return *stopped;
    TRY(client.Cmd(250, "CWD " + cfg.directory));
    auto listing = TRY(client.List());
    noteUnreadableLines(listing, state, logger);
    std::string scanDir = AbsoluteCleanDir(cfg.scanDir);
    if (scanDir.empty())
        scanDir = cfg.scanDir;
    auto unsettled = TRY(settleLeftoverDownloads(stop, client, listing.entries, scanDir, extension,
                                                 logger, cfg.passLimit, clock,
                                                 state ? state->leftoversBefore : std::nullopt));
    for (const auto &entry : ftpReceiptEntries(listing.entries, extension)) {
        if (auto stopped = contextError(stop))
            return *stopped;
        if (unsettled.count(entry.name))
            continue;
        TRY(takeFTPReceipt(stop, client, entry, scanDir, extension, logger, cfg.passLimit, clock));
    }
    return okStatus();
}

} // namespace

bool FtpPollerState::firstTold(const std::string &text) {
    if (told_.size() >= kMaxToldLines && !told_.count(text))
        told_.clear();
    return told_.insert(text).second;
}

Status getAllFileFromFTPFolder(const Context &stop, const FtpSettings &cfg,
                               const std::string &extension, const Logger &logger, Clock &clock,
                               FtpPollerState *state) {
    if (auto stopped = contextError(stop))
        return *stopped;
    // A printed receipt waits for space to write its answer: the files stay on the server.
    if (auto waiting = PrintedReceiptsWaiting(); !waiting.empty()) {
        if (!state || state->firstTold("\x01waiting " + joinText(waiting, ",")))
            logger.warn().msg(NotTakenWhileWaitingText(waiting));
        return okStatus();
    }
    auto deadline = std::chrono::steady_clock::now() + cfg.passLimit;
    auto client = dialFTP(stop, cfg, deadline);
    if (!client.ok()) {
        if (auto stopped = contextError(stop))
            return *stopped;
        return client.error();
    }
    Status pass = runFtpPass(stop, **client, cfg, extension, logger, clock, state);
    if (Status quit = (*client)->Quit(); !quit.ok())
        logger.debug().err(quit.error()).msg("Problema inchidere conexiune FTP");
    return pass;
}

void VerifyFilesInFTPFolder(const Context &stop, Ticker &ticker, const FtpSettings &cfg,
                            const Logger &logger, Clock &clock) {
    std::string extension = FtpFetchedExtension(cfg);
    FtpPollerState state;
    state.leftoversBefore = std::chrono::system_clock::now();
    logger.info().msg(
        fmt::format("Pornire verificare director de bonuri FTP la un interval de {} secunde",
                    cfg.intervalSeconds));
    for (;;) {
        if (!ticker.Wait(stop)) {
            logger.info().msg("Serviciul FTP a fost oprit (context cancelled).");
            break;
        }
        Status pass = getAllFileFromFTPFolder(stop, cfg, extension, logger, clock, &state);
        if (pass.ok())
            continue;
        if (stop.done() && pass.error().is(*stop.err()))
            break;
        logger.error().err(pass.error()).msg("Problema FTP");
    }
    ticker.Stop();
}

} // namespace morvane::intake
