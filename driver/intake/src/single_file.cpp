/*
 * Handles one receipt file under a lock the caller already holds, and gives that lock back on the
 * way out. The file is read once: a read error is logged and ends the work, blank text sends the
 * file straight to the executed folder, and other text goes to procesareFisierBon with its paths.
 */
#include "morvane/intake/single_file.h"

#include <filesystem>

#include <fmt/format.h>

#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/util/dates.h"
#include "morvane/util/files.h"

namespace morvane::intake {

void printSingleReceiptFile(LockFile &lock, const Logger &logger, const std::string &receiptId,
                            const std::string &argumentPath, const std::string &executedDir,
                            const ReceiptProcessing &run, const std::string &responseDir) {
    // Declared before anything else runs, so its destructor unlocks on each return below and also
    // when an exception unwinds.
    struct Release {
        LockFile &lock;
        const Logger &logger;
        ~Release() { UnlockFile(lock, logger); }
    } release{lock, logger};

    logger.info().msg(fmt::format("Receipt [{}] - Locked acquired.", receiptId));
    // Last path component only: "/in/bon1.txt" gives "bon1.txt".
    std::string listedName = std::filesystem::path(argumentPath).filename().string();
    auto text = ReadContentFromFile(argumentPath);
    if (!text.ok()) {
        logger.error()
            .err(text.error())
            .msg(fmt::format("Receipt [{}] - Nu s-a putut citi fisierul: {}", receiptId,
                             argumentPath));
        return;
    }
    // Text of only whitespace counts as empty too; no response is written here, and a failed move
    // is just logged.
    if (trimSpace(*text).empty()) {
        logger.info().msg(
            fmt::format("Receipt [{}] -  Fisier gol. Se muta in executate.", receiptId));
        Clock &clock = run.clock ? *run.clock : RealClock();
        if (Status moved = moveReceiptToExecutedFolder(argumentPath, executedDir, listedName,
                                                       DateTimeNowInFileFormat(clock));
            !moved.ok())
            logger.error()
                .err(moved.error())
                .msg(fmt::format("Receipt [{}] - Fisierul gol {} nu a putut fi mutat in executate",
                                 receiptId, argumentPath));
        return;
    }
    Discard(procesareFisierBon(run, *text,
                               {.workingPath = argumentPath,
                                .listedName = listedName,
                                .executedDir = executedDir,
                                .responseDir = responseDir,
                                .receiptId = receiptId},
                               logger),
            "the outcome is in the response file and the log");
}

} // namespace morvane::intake
