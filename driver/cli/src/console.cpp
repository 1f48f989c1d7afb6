/*
 * Writes each text by its length, so embedded null characters pass, and flushes before the call
 * returns.
 */
#include "morvane/cli/console.h"

#include <cstdio>

namespace morvane::cli {

void StdConsole::out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void StdConsole::err(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace morvane::cli
