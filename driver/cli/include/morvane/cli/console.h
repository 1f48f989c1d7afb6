// The two output streams of the command line. Writes go out at once, so that what a person
// sees on a terminal keeps the order of the writes across both streams.
#pragma once

#include <string_view>

namespace morvane::cli {

class Console {
public:
    virtual ~Console() = default;
    virtual void out(std::string_view text) = 0;
    virtual void err(std::string_view text) = 0;
};

// The process's standard output and standard error.
class StdConsole : public Console {
public:
    void out(std::string_view text) override;
    void err(std::string_view text) override;
};

} // namespace morvane::cli
