// What the feed, the package's download and its install share: the names of the package's two
// programs and of the stage folders, the removal of a stage, the texts of a failed fetch.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "morvane/updater/fetch.h"

namespace morvane::app {

inline constexpr std::string_view kAppFile = "morvane-app";
inline constexpr std::string_view kDriverFile = "morvane-driver";
// The prefix of the stage folders in the install folder; the release archive's rules refuse a
// package that names a path beginning with ".morvane-update".
inline constexpr std::string_view kStagePrefix = ".morvane-update-app-";

// Removes a stage folder with everything in it; what cannot be removed stays for the next start.
inline void RemoveStage(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// The texts of a failed fetch of the feed's server, naming the fetched thing.
inline updater::FetchTexts fetchTexts(std::string_view what) {
    std::string name(what);
    return {name + " nu a putut fi descărcat", name + " a răspuns cu statusul ",
            name + " depășește limita de "};
}

} // namespace morvane::app
