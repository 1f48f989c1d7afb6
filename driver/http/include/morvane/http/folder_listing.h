// The listings of the response and executed folders: a folder answers with an HTML list of
// links to its entries, a file with its content as text (".json" as JSON). Nothing outside the
// folder is ever reached: no ".." step, and no entry whose resolved path (symbolic links
// followed) leaves the folder.
#pragma once

#include <string>

#include "morvane/http/request.h"

namespace morvane::http {

// Serves `dir` under the path prefix `prefix` ("/raspuns"): a request for prefix + "/x" gets
// the entry "x" of the folder.
Handler FolderListing(std::string prefix, std::string dir);

} // namespace morvane::http
