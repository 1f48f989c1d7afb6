#include "morvane/intake/ftp_intake.h"

#include "file_moves.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "morvane/core/random.h"
#include "morvane/core/text.h"
#include "morvane/util/dates.h"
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

struct TempReceipt {
    std::string path;
};

// Creates ".morvane-ftp-<digits>.tmp" (0600) in `dir`, writes and syncs the bytes and the
// folder entry; on any failure nothing is left behind.
Result<TempReceipt> writeTempReceipt(const std::string &dir, std::string_view bytes) {
    std::string path;
    int fd = -1;
    for (int i = 0; i < kTempNameTries && fd < 0; ++i) {
        path = dir + "/.morvane-ftp-" + std::to_string(RandomBelow(uint64_t{1} << 32)) + ".tmp";
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST && errno != EINTR)
            return systemError("open", path, errno);
    }
    if (fd < 0)
        return systemError("open", path, EEXIST);
    auto fail = [&](const char *op, int code) -> Result<TempReceipt> {
        if (fd >= 0)
            ::close(fd);
        ::unlink(path.c_str());
        return systemError(op, path, code);
    };
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail("write", errno);
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0)
        return fail("sync", errno);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0 && errno != EINTR)
        return fail("close", errno);
    // The file's entry in the folder must survive a crash too before the server copy goes.
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return fail("open", errno);
    int synced = ::fsync(dirFd);
    int syncErrno = errno;
    ::close(dirFd);
    if (synced != 0 && syncErrno != EINVAL)
        return fail("sync", syncErrno);
    return TempReceipt{path};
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
    auto temp = TRY(writeTempReceipt(scanDir, bytes));
    if (Status deleted = deleteRemote(); !deleted.ok()) {
        std::string text = ErrFTPDeleteFailed.text() + ": " + deleted.error().text();
        // Refused by the server: the file is still there and comes again. Without an answer
        // the server may have deleted it, so the local copy is then the only one: it stays,
        // unpublished, where the message says.
        if (deleted.error().as<FtpReplyDetail>())
            ::unlink(temp.path.c_str());
        else
            text += "; copia descarcata a bonului a ramas in " + temp.path;
        return Error(text, Error::join({ErrFTPDeleteFailed, deleted.error()}));
    }
    auto published = renameToPublished(temp.path, scanDir, remoteName, extension, clock);
    if (!published.ok())
        return Error(
            fmt::format(
                "bonul a fost sters de pe FTP, dar nu a putut fi mutat in directorul de bonuri; "
                "fisierul este in {}: {}",
                temp.path, published.error().text()),
            published.error());
    return published;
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

// Steps 4 to 8 of a pass, on a connected client.
Status runFtpPass(const Context &stop, FtpClient &client, const FtpSettings &cfg,
                  const std::string &extension, const Logger &logger, Clock &clock) {
    TRY(client.Login(cfg.user, cfg.password));
    if (auto stopped = contextError(stop))
        return *stopped;
    TRY(client.Cmd(250, "CWD " + cfg.directory));
    auto listing = TRY(client.List());
    for (const auto &entry : ftpReceiptEntries(listing, extension)) {
        if (auto stopped = contextError(stop))
            return *stopped;
        std::error_code ec;
        auto dir = std::filesystem::absolute(cfg.scanDir, ec);
        std::string scanDir = ec ? cfg.scanDir : dir.lexically_normal().string();
        while (scanDir.size() > 1 && scanDir.back() == '/')
            scanDir.pop_back();
        TRY(takeFTPReceipt(stop, client, entry, scanDir, extension, logger, cfg.passLimit, clock));
    }
    return okStatus();
}

} // namespace

Status getAllFileFromFTPFolder(const Context &stop, const FtpSettings &cfg,
                               const std::string &extension, const Logger &logger, Clock &clock) {
    if (auto stopped = contextError(stop))
        return *stopped;
    auto deadline = std::chrono::steady_clock::now() + cfg.passLimit;
    auto client = dialFTP(stop, cfg, deadline);
    if (!client.ok()) {
        if (auto stopped = contextError(stop))
            return *stopped;
        return client.error();
    }
    Status pass = runFtpPass(stop, **client, cfg, extension, logger, clock);
    if (Status quit = (*client)->Quit(); !quit.ok())
        logger.debug().err(quit.error()).msg("Problema inchidere conexiune FTP");
    return pass;
}

void VerifyFilesInFTPFolder(const Context &stop, Ticker &ticker, const FtpSettings &cfg,
                            const Logger &logger, Clock &clock) {
    std::string extension = FtpFetchedExtension(cfg);
    logger.info().msg(
        fmt::format("Pornire verificare director de bonuri FTP la un interval de {} secunde",
                    cfg.intervalSeconds));
    for (;;) {
        if (!ticker.Wait(stop)) {
            logger.info().msg("Serviciul FTP a fost oprit (context cancelled).");
            break;
        }
        Status pass = getAllFileFromFTPFolder(stop, cfg, extension, logger, clock);
        if (pass.ok())
            continue;
        if (stop.done() && pass.error().is(*stop.err()))
            break;
        logger.error().err(pass.error()).msg("Problema FTP");
    }
    ticker.Stop();
}

} // namespace morvane::intake
