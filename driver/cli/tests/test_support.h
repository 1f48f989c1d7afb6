// Helpers of the command-line tests: a console that records what goes to which stream, and
// the expected usage texts.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "morvane/cli/console.h"

namespace morvane::cli::testing {

class RecordingConsole : public Console {
public:
    enum Stream { Out, Err };
    void out(std::string_view text) override { writes.emplace_back(Out, std::string(text)); }
    void err(std::string_view text) override { writes.emplace_back(Err, std::string(text)); }

    std::string all(Stream stream) const {
        std::string text;
        for (const auto &[s, t] : writes)
            if (s == stream)
                text += t;
        return text;
    }
    std::string outText() const { return all(Out); }
    std::string errText() const { return all(Err); }

    std::vector<std::pair<Stream, std::string>> writes;
};

inline std::string readTestData(const std::string &name) {
    std::ifstream in(std::string(CLI_TESTDATA_DIR) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The listing with every option at its default, and the header on standard output.
inline std::string defaultListing() { return readTestData("usage_listing.txt"); }
inline std::string usageStdout() { return readTestData("usage_header.txt") + "\n\n"; }

} // namespace morvane::cli::testing
