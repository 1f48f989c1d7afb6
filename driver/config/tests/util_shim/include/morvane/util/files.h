// Test stand-in for the util component until it joins the build (same declarations).
#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>

#include "morvane/core/result.h"

namespace morvane {
Status WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode);
bool FileOrDirectoryExists(const std::string& path);
Status CreateDirIfNotExist(const std::string& path);
} // namespace morvane
