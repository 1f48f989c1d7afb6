// The morvane-devsim executable run as a child process for end-to-end tests, and a temporary
// folder for its files.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/testing/child_process.h"
#include "morvane/testing/temp_dir.h"

namespace devsim::test {

using json = nlohmann::json;

// The simulator started with `args`; killed at the end unless it was stopped or ended.
class Process {
public:
    explicit Process(std::vector<std::string> args) : child_(options(std::move(args))) {}

    // The next line it printed, empty when none comes within 5 s.
    // A sanitizer build on a loaded machine can take seconds to start.
    std::string line() { return child_.nextLine(std::chrono::seconds(30)); }
    // SIGTERM, then the exit status (-1 for a signal).
    int stop() { return child_.stop(std::chrono::seconds(60)).value_or(-1); }
    int wait() { return child_.wait(std::chrono::seconds(60)).value_or(-1); }

private:
    static morvane::testing::Child::Options options(std::vector<std::string> args) {
        args.insert(args.begin(), DEVSIM_EXE);
        morvane::testing::Child::Options o;
        o.args = std::move(args);
        o.inheritEnv = true;
        return o;
    }
    morvane::testing::Child child_;
};

struct TempDir : morvane::testing::TempDir {
    TempDir() : morvane::testing::TempDir("devsim-e2e") {}
    std::string file(const std::string &name) const { return (*this / name).string(); }
};

inline std::vector<json> readJsonLines(const std::string &path) {
    std::ifstream in(path);
    std::vector<json> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(json::parse(line));
    return out;
}

} // namespace devsim::test
