// The usage output: a header on standard output, the listing of the visible options on the
// option parser's output stream (standard error), and two line feeds on standard output.
#pragma once

#include <string>

#include "morvane/cli/console.h"
#include "morvane/cli/options.h"

namespace morvane::cli {

// The header that explains the single-receipt-file run and gives two examples.
extern const std::string_view kUsageHeader;

// The listing of every option that is not hidden, sorted by name in byte order. Each entry
// shows the option's default unless it is empty, zero or false; the values a command line
// gives are never shown.
std::string visibleDefaults();

// Writes the listing to the console's error stream.
void printVisibleDefaults(Console &console);

// The whole usage output.
void printUsage(Console &console);

} // namespace morvane::cli
