// The receipt file of a run that is neither resident nor embedded: the file named by the
// program argument, printed once from where it lies, then moved to the executed folder.
#pragma once

#include <string>

#include "morvane/core/logger.h"
#include "morvane/intake/result_files.h"
#include "morvane/util/lock_file.h"

namespace morvane::intake {

// Prints `argumentPath` with the device lock already held on `lock` (taken by the try
// `receiptId`); the lock is released before it returns. Nothing here ends the process.
void printSingleReceiptFile(LockFile &lock, const Logger &logger, const std::string &receiptId,
                            const std::string &argumentPath, const std::string &executedDir,
                            const ReceiptProcessing &run, const std::string &responseDir);

} // namespace morvane::intake
