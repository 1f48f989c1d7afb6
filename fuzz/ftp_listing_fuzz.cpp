// FTP listing lines from a server, in both forms (MLSD facts, LIST lines): an entry or an
// error, never a crash; the names the intake takes from them publish inside the scan directory.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/intake/ftp_client.h"
#include "morvane/intake/ftp_intake.h"

using namespace morvane::intake;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<FtpEntry> listing;
    for (bool mlsd : {true, false}) {
        std::string_view rest = text;
        while (!rest.empty()) {
            size_t lf = rest.find('\n');
            std::string_view line = rest.substr(0, lf);
            rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
            auto entry = ParseFtpListLine(line, mlsd);
            if (entry.ok() && !entry->name.empty())
                listing.push_back(*entry);
        }
    }
    for (const auto &entry : ftpReceiptEntries(listing, ".inp")) {
        std::string published = FtpPublishedName(entry.name, ".inp", "2026_03_05_07_08_09_123");
        if (published.find('/') != std::string::npos || published == "." || published == "..")
            std::abort();
    }
    return 0;
}
