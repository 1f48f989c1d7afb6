// Renames inside the intake's folders that never replace a file already there.
#pragma once

#include <string>

namespace morvane::intake {

// Renames `from` to `to` unless `to` exists: 0 when renamed, 1 when `to` exists, -1 on another
// failure (errno tells which).
int RenameNoReplace(const std::string &from, const std::string &to);

} // namespace morvane::intake
