#include "morvane/intake/result_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "morvane/core/text.h"
#include "morvane/device/cloud_files.h"
#include "morvane/intake/receipt_events.h"
#include "morvane/util/dates.h"
#include "morvane/util/files.h"

namespace morvane::intake {

namespace {

constexpr mode_t kFallbackUmask = 022;

std::string joinPath(const std::string &dir, const std::string &name) {
    if (dir.empty() || dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// Step 3 of the move: every byte of `in` into `out`; the first failure's errno, or 0.
int copyBytes(int in, int out) {
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return errno;
            done += w;
        }
    }
}

} // namespace

mode_t CurrentUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) != 0)
            continue;
        try {
            return static_cast<mode_t>(std::stoul(trimSpaceCopy(line.substr(6)), nullptr, 8)) &
                   0777;
        } catch (...) {
            break;
        }
    }
    return kFallbackUmask;
}

std::string extrageContinutPentruBonRaspuns(const ReceiptRunResult *result) {
    if (!result || result->ListaComenzi.empty())
        return {};
    std::string text;
    for (const auto &line : result->ListaComenzi)
        text += line + "\r\n";
    if (!result->Observatii.empty())
        text += result->Observatii + "\r\n";
    return text;
}

Status moveReceiptToExecutedFolder(const std::string &workingPath, const std::string &executedDir,
                                   const std::string &listedName, const std::string &stamp) {
    std::string copyPath = joinPath(executedDir, listedName + "_" + stamp + ".txt");
    int in = ::open(workingPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return Error::wrap(systemError("open", workingPath, errno), "deschidere bon");
    int out = ::open(copyPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        Error err = systemError("open", copyPath, errno);
        ::close(in);
        return Error::wrap(err, "creare copie in executate");
    }
    std::optional<Error> failed;
    if (int code = copyBytes(in, out); code != 0)
        failed = systemError("write", copyPath, code);
    if (::close(out) != 0 && errno != EINTR && !failed)
        failed = systemError("close", copyPath, errno);
    if (::close(in) != 0 && errno != EINTR && !failed)
        failed = systemError("close", workingPath, errno);
    if (failed) {
        ::unlink(copyPath.c_str());
        return Error::wrap(*failed, "copiere in executate");
    }
    if (::unlink(workingPath.c_str()) != 0)
        return Error::wrap(systemError("remove", workingPath, errno), "stergere bon dupa copiere");
    return okStatus();
}

void createResponseFileFromReceipt(const std::string &responseDir, const std::string &listedName,
                                   std::string_view text, std::string_view extension,
                                   const std::string &stamp, const Logger &logger) {
    std::string path = joinPath(responseDir, fmt::format("{}_{}.{}", listedName, stamp, extension));
    // The shop software polls for this file: it must never see it empty or half written.
    mode_t mode = device::IsCommandFile(listedName) ? 0600 : (0666 & ~CurrentUmask());
    if (Status written = WriteFileAtomically(path, text, mode); !written.ok())
        logger.error().err(written.error()).msg("problema la generare fisier raspuns");
}

void createResponseNrbFile(const std::string &responseDir, const std::string &listedName,
                           const ReceiptNumbers &numbers, const std::string &stamp,
                           const Logger &logger, Clock &clock) {
    std::string text =
        fmt::format("OK;Z={}|NR={}|UNIQUE_ID={}|{}", numbers.NumarRaportZ, numbers.NumarBonCurent,
                    listedName, DateTimeNowInFileFormat(clock));
    createResponseFileFromReceipt(responseDir, listedName, text, "nrb", stamp, logger);
}

bool procesareFisierBon(const ReceiptProcessing &run, const std::string &text,
                        const std::string &workingPath, const std::string &executedDir,
                        const std::string &listedName, const std::string &responseDir,
                        const std::string &receiptId, const Logger &logger) {
    Clock &clock = run.clock ? *run.clock : RealClock();
    std::string stamp = DateTimeNowInFileFormat(clock);
    ReceiptRunResult result = run.execute(text, logger);

    if (Status moved = moveReceiptToExecutedFolder(workingPath, executedDir, listedName, stamp);
        !moved.ok())
        logger.error()
            .err(moved.error())
            .msg(fmt::format(
                "Receipt [{}] - Bonul {} nu a putut fi mutat in executate si a ramas la {}",
                receiptId, listedName, workingPath));
    createResponseFileFromReceipt(responseDir, listedName, extrageContinutPentruBonRaspuns(&result),
                                  "txt", stamp, logger);

    if (result.BonExecutatCuSucces) {
        if (result.BonVanzare && run.generareFisierCuNrBonFiscal)
            createResponseNrbFile(responseDir, listedName,
                                  result.InformatiiNumarBon.value_or(ReceiptNumbers{}), stamp,
                                  logger, clock);
        logger.info().msg(fmt::format("Receipt [{}] - Bon tiparit cu succes!", receiptId));
        return true;
    }
    logger.error().msg(fmt::format("Receipt [{}] - Bonul nu a fost tiparit!", receiptId));
    std::string_view source =
        startsWith(listedName, "cloud_") ? kReceiptSourceCloud : kReceiptSourceFile;
    events::EventLines &lines = run.events ? *run.events : events::ProcessEventLines();
    EmitReceiptFailed(lines, source, listedName, FirstReceiptError(&result));
    if (!result.Observatii.empty())
        logger.error().msg(result.Observatii);
    return false;
}

} // namespace morvane::intake
