// The ZIP writer of the monthly ANAF export.
#pragma once

#include <string>

#include "morvane/core/result.h"

namespace morvane {

// Writes a ZIP archive of `source` (a file or a folder) to `destination`, created or truncated
// with mode 0666 before the file-creation mask. A folder's entries are named below its last
// path element ("09-26/", "09-26/a.xml", in lexical order, folders stored, files deflated); a
// file's entry is its own name. Gives the first error met, including one that happens while
// finishing the archive (central directory, close), so a truncated archive is never taken as
// good. When the source cannot be examined the destination is left as an empty archive.
Status ZipFile(const std::string &source, const std::string &destination);

} // namespace morvane
