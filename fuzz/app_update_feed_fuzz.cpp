// The desktop application's update feed, as it is read once its signature has been checked, and
// the publication date the page is told. The input is the feed; with a NUL byte in it, the part
// before the NUL is the signature's trusted comment instead of "version:2.0.2".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "morvane/app/update.h"

using namespace morvane::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string_view trusted = "timestamp:1767323046\tversion:2.0.2";
    if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
        trusted = text.substr(0, nul);
        text = text.substr(nul + 1);
    }
    auto found = ReadFeed(text, trusted, "2.0.1");
    if (found.ok() && *found) {
        UpdateInfo info = InfoOf(**found);
        // A date the page is told is always the first ten characters of the feed's time stamp.
        if (info.date && (!(*found)->pub_date || info.date->size() != 10 ||
                          (*found)->pub_date->compare(0, 10, *info.date) != 0))
            std::abort();
        if (info.notes && info.notes != (*found)->notes)
            std::abort();
    }
    if (auto date = PublicationDate(text); date && date->size() != 10)
        std::abort();
    return 0;
}
