// What the device and receipt code use of the cloud connection: the names of cloud command
// files and the kind of an electronic-journal document.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/result.h"

namespace morvane::device {

// True for "cloud_<uuid>.<ext>" and "cloud_<uuid>_<uuid>.<ext>" (an extension of at least one
// character; UUIDs in their 36-character form, hexadecimal digits of either case).
bool IsCommandFile(std::string_view name);

// Deletes the cloud command files of `directory` (not its directories) and gives their names
// in listing order; failed deletions are joined into one error. Each file is deleted with
// `unlinkFile`, which keeps unlink(2)'s contract (0, or -1 with errno set).
struct RemovedCommandFiles {
    std::vector<std::string> names;
    std::optional<Error> error;
};
using UnlinkFunc = int (*)(const char *path);
RemovedCommandFiles RemoveCommandFiles(const std::string &directory,
                                       UnlinkFunc unlinkFile = ::unlink);

// The kind of an electronic-journal document.
enum class DocumentKind : int16_t {
    Unknown = 0,
    FiscalReceipt = 1,
    ZReport = 2,
    FiscalReceiptWithCustomerTaxId = 3,
    NonFiscalReceipt = 4,
    DeviceType5 = 5,
    XReport = 6,
    CancelledReceipt = 7,
    Unreadable = 8,
};

} // namespace morvane::device
