// Folder helpers of the intake: renames that never replace a file already there, the clean
// absolute form of a configured folder, and a folder's names.
#pragma once

#include <string>
#include <vector>

#include "morvane/core/result.h"

namespace morvane::intake {

// Renames `from` to `to` unless `to` exists: 0 when renamed, 1 when `to` exists, -1 on another
// failure (errno tells which).
int RenameNoReplace(const std::string &from, const std::string &to);

// The absolute, cleaned form of `dir` without a trailing "/" ("" when the working directory
// cannot be determined).
std::string AbsoluteCleanDir(const std::string &dir);

// The names in a folder, in name order.
Result<std::vector<std::string>> ListNames(const std::string &dir);

} // namespace morvane::intake
