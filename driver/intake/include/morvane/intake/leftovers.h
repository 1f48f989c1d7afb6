// What a resident driver that was killed left in the intake's folders, put right or told about
// at the next resident start, before the leftover cloud command files are removed, the taken
// receipt files reported, and the scan loop and the FTP intake started:
// - a result file (response or receipt number) written whole but not yet renamed into place is
//   put in place; one cut short is removed;
// - a taken receipt file whose response file is in place (the receipt ran and its results were
//   written) is finished: its executed copy is made when missing and the taken file removed. A
//   taken file without its response file stays, for reportTakenReceipts;
// - the temporary of a POST /bonuri upload ("<kUploadTemporaryPrefix>..."), which a kill left
//   before it became a receipt file, is removed: its client got no answer;
// - an FTP download cut short is removed (the server's copy was not deleted yet); a whole one
//   is settled by the FTP intake's next pass, which asks the server whether its delete went
//   through, and is reported for the user to settle when the FTP intake is off.
// All of it only while this start holds the device lock: a driver working in the same folders
// holds the lock for every receipt file, so nothing it is writing is touched.
#pragma once

#include "morvane/core/logger.h"
#include "morvane/intake/scan_loop.h"

namespace morvane::intake {

// The name an upload of POST /bonuri is written under in the scan directory until it is whole.
inline constexpr std::string_view kUploadTemporaryPrefix = ".morvane-upload-";

void recoverInterruptedReceipts(const ScanSettings &settings, bool ftpActive, const Logger &logger);

} // namespace morvane::intake
