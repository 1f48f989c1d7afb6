// The fixture of the driver's end-to-end tests: a temporary working directory, the device
// simulator executable and the built driver run in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/config/config.h"
#include "morvane/testing/child_process.h"
#include "morvane/testing/devsim_process.h"
#include "morvane/testing/programs.h"
#include "morvane/testing/temp_dir.h"

namespace morvane::cli::testing {

using morvane::testing::Child;
using morvane::testing::programs;
using morvane::testing::Simulator;
using morvane::testing::Wire;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs the built driver as a child process against a simulator process, both in one temporary
// directory, and reads back whole files for checks. configure() starts the simulator if none is
// running and writes config.json with its port; start() and run() launch the driver in that
// directory. readFile() returns the bytes unchanged, and an empty string for a file that cannot be
// opened.
inline std::string readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class DriverFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(programs().morvane.empty() || programs().devsim.empty())
            << "pass the morvane and morvane-devsim executables as arguments";
    }
    void TearDown() override { sim_.reset(); }

    // A configured config.json for the simulator: `patch` changes sections of the defaults.
    void configure(const json &patch = json::object(), const std::string &type = "datecs",
                   const json &script = nullptr) {
        // A later call keeps the running simulator, with its port and ledger: `type` and `script`
        // no longer reach it, and only config.json is written afresh.
        if (!sim_)
            sim_ = std::make_unique<Simulator>(programs().devsim, type, dir_, script);
        json cfg = json::parse(*morvane::GenerateDefaultConfig());
        cfg["echipament"]["port"] = sim_->port();
        cfg["echipament"]["tipEchipament"] = type;
        cfg["echipament"]["connTimeout"] = 3;
        // Merged last, so the test's values win: {"echipament": {"connTimeout": 1}} replaces the 3
        // and keeps the simulator's port, while a null removes a key.
        cfg.merge_patch(patch);
        std::ofstream(dir_ / "config.json") << cfg.dump(2);
    }

    std::unique_ptr<Child> start(std::vector<std::string> args, std::vector<std::string> env = {},
                                 bool stdinPipe = false) {
        args.insert(args.begin(), programs().morvane);
        Child::Options options{args, env, dir_, stdinPipe};
        options.fileLimit = fileLimit_;
        return std::make_unique<Child>(options);
    }

    struct Finished {
        int code;
        std::string out;
        std::string err;
    };
    Finished run(std::vector<std::string> args, std::vector<std::string> env = {}) {
        auto child = start(std::move(args), std::move(env));
        auto code = child->wait(60s);
        // Not fatal, so a driver still running after 60 s yields code -2 along with the output it
        // has written so far.
        EXPECT_TRUE(code.has_value()) << "the driver did not end";
        return {code.value_or(-2), child->out(), child->err()};
    }

    ::morvane::testing::TempDir temp_{"morvane-start-e2e"};
    // Initialised from temp_, so it must stay declared after it.
    std::filesystem::path dir_ = temp_.path();
    std::unique_ptr<Simulator> sim_;
    // The descriptor limit (soft, hard) the driver starts with; the test's own when unset.
    std::optional<std::pair<rlim_t, rlim_t>> fileLimit_;
};

} // namespace morvane::cli::testing
