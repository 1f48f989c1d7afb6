/*
 * Recognises command files by name and removes them from a folder. RemoveCommandFiles lists the
 * folder, sorts the paths and unlinks the ones IsCommandFile accepts through the function the
 * caller passes in. A failed removal does not stop the rest: the result carries both the removed
 * names and the joined errors.
 */
#include "morvane/device/cloud_files.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

namespace morvane::device {

namespace {

constexpr std::string_view kPrefix = "cloud_";
constexpr size_t kUuidLength = 36;

bool isUuid(std::string_view s) {
    if (s.size() != kUuidLength)
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    }
    return true;
}

} // namespace

// Accepts "cloud_<uuid>.x" and "cloud_<uuid>_<uuid>.x". A short remainder fails the length check
// in isUuid, so remove_prefix never runs past the end.
bool IsCommandFile(std::string_view name) {
    if (name.substr(0, kPrefix.size()) != kPrefix)
        return false;
    std::string_view rest = name.substr(kPrefix.size());
    if (!isUuid(rest.substr(0, kUuidLength)))
        return false;
    rest.remove_prefix(kUuidLength);
    if (!rest.empty() && rest.front() == '_') {
        if (!isUuid(rest.substr(1, kUuidLength)))
            return false;
        rest.remove_prefix(1 + kUuidLength);
    }
    // A dot alone is not enough; at least one character must follow it.
    return rest.size() >= 2 && rest.front() == '.';
}

RemovedCommandFiles RemoveCommandFiles(const std::string &directory, UnlinkFunc unlinkFile) {
    namespace fs = std::filesystem;
    RemovedCommandFiles result;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) {
        result.error = systemError("open", directory, ec.value());
        return result;
    }
    // The listing is finished before the first unlink, because removing entries during iteration
    // leaves it unspecified what the iterator still returns.
    std::vector<fs::path> listed;
    for (const auto &entry : it)
        listed.push_back(entry.path());
    std::sort(listed.begin(), listed.end());
    std::vector<Error> failures;
    for (const auto &path : listed) {
        std::error_code entryError;
        std::string name = path.filename().string();
        // symlink_status does not follow links, so a link to a folder is not taken for a folder.
        if (fs::is_directory(fs::symlink_status(path, entryError)) || !IsCommandFile(name))
            continue;
        if (unlinkFile(path.c_str()) != 0) {
            failures.push_back(systemError("remove", path.string(), errno));
            continue;
        }
        result.names.push_back(name);
    }
    if (!failures.empty())
        result.error = Error::join(std::move(failures));
    return result;
}

} // namespace morvane::device
