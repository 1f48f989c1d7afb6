// The built driver's output lines, as the application reads them, against the simulator: a
// start, a receipt printed, a receipt the device refuses and the stop at the end of the input;
// an application-server run; a device that cannot be reached; a folder without configuration. Each
// run's lines, with what changes from run to run made fixed
// (tests/testdata/driver_lines/README.md), must equal its file there, which the application's tests
// replay through the fake driver; a change of the driver's lines fails here until the files are
// written again (MORVANE_WRITE_DRIVER_LINES=1).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app_testing.h"
#include "morvane/app/driver_lines.h"
#include "morvane/app/driver_process.h"
#include "shop.h"

namespace morvane::app {
namespace {

namespace fs = std::filesystem;
using namespace testing;

const std::string kRunToken = "5d41402abc4b2a76b9719d911017c592ae9b7d6c2e84f5fb3f8f8a5c9e7d1b20";

// One run of the driver as the application starts it (its environment, the token, the pipes),
// each stream read line by line as the supervisor reads it.
class CapturedRun {
public:
    explicit CapturedRun(const fs::path &dir, std::vector<std::string> args = {}) {
        DriverCommand command = build_driver_command(morvane::testing::programs().morvane,
                                                     std::move(args), dir.string());
        add_app_token(command, kRunToken);
        auto spawned = spawn_driver(command, DriverInput::Pipe);
        if (!spawned.ok())
            throw std::runtime_error(spawned.error().text());
        child_ = std::move(*spawned);
        readers_.emplace_back([this] { read("out", child_.output.get()); });
        readers_.emplace_back([this] { read("err", child_.errors.get()); });
    }
    ~CapturedRun() {
        child_.input.reset();
        child_.process->kill();
        (void)child_.process->wait();
        for (auto &r : readers_)
            if (r.joinable())
                r.join();
    }

    // Waits until `count` lines holding `text` came on either stream.
    bool waitForLine(const std::string &text, size_t count = 1,
                     std::chrono::milliseconds limit = 60s) {
        return eventually(
            [&] {
                std::lock_guard lock(mu_);
                size_t n = 0;
                for (auto &l : lines_)
                    n += l.text.find(text) != std::string::npos;
                return n >= count;
            },
            limit);
    }
    // The end of the driver's input: what it writes from now on comes after it in the file.
    void closeInput() {
        {
            std::lock_guard lock(mu_);
            inputClosedAt_ = lines_.size();
        }
        child_.input.reset();
    }
    bool inputClosed() {
        std::lock_guard lock(mu_);
        return inputClosedAt_ != SIZE_MAX;
    }
    // Its exit code (nullopt for a signal).
    std::optional<int32_t> exitCode(std::chrono::milliseconds limit = 90s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto s = child_.process->try_wait();
            if (s.ok() && *s)
                return (*s)->code;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    struct Line {
        std::string stream, text;
    };
    // The lines so far.
    std::vector<Line> snapshot() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // Once the driver ended: the lines before the end of the input, then after it.
    std::pair<std::vector<Line>, std::vector<Line>> lines() {
        for (auto &r : readers_)
            if (r.joinable())
                r.join();
        std::lock_guard lock(mu_);
        size_t split = std::min(inputClosedAt_, lines_.size());
        return {{lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(split)},
                {lines_.begin() + static_cast<std::ptrdiff_t>(split), lines_.end()}};
    }

private:
    void read(const std::string &stream, int fd) {
        OutputStream in(fd);
        while (auto line = read_output_line(in)) {
            std::lock_guard lock(mu_);
            lines_.push_back({stream, *line});
        }
    }

    SpawnedDriver child_;
    std::vector<std::thread> readers_;
    std::mutex mu_;
    std::vector<Line> lines_;
    size_t inputClosedAt_ = SIZE_MAX;
};

// A line as the fake driver's script writes it: backslashes, ESC, CR, TAB and the other control
// bytes escaped.
std::string scriptText(std::string_view line) {
    std::string out;
    for (char c : line) {
        auto b = static_cast<unsigned char>(c);
        if (c == '\\')
            out += "\\\\";
        else if (c == '\x1b')
            out += "\\e";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (b < 0x20 || b == 0x7f)
            out += fmt::format("\\x{:02x}", b);
        else
            out += c;
    }
    return out;
}

// What changes from one run to the next, made fixed: the folder, the ports (the application
// API's becomes "$PORT", which the fake driver replaces by its own), every time stamp, and the
// receipts' ids (numbered in the order they appear).
class Normaliser {
public:
    Normaliser(std::string folder, std::vector<std::pair<std::string, std::string>> ports)
        : folder_(std::move(folder)), ports_(std::move(ports)) {}

    std::string operator()(std::string line) {
        for (size_t at; (at = line.find(folder_)) != std::string::npos;)
            line.replace(at, folder_.size(), "/shop");
        for (const auto &[number, fixed] : ports_)
            line = std::regex_replace(line, std::regex("\\b" + number + "\\b"), fixed);
        static const std::regex stamp(
            R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2}))");
        line = std::regex_replace(line, stamp, "2026-03-05T07:08:09Z");
        static const std::regex receipt(R"(Receipt \[([^\]]+)\])");
        std::string out;
        auto rest = line.cbegin();
        for (std::sregex_iterator it(line.begin(), line.end(), receipt), end; it != end; ++it) {
            auto [seen, added] = ids_.try_emplace((*it)[1].str(), ids_.size() + 1);
            out.append(rest, (*it)[0].first);
            out += "Receipt [id" + std::to_string(seen->second) + "]";
            rest = (*it)[0].second;
        }
        out.append(rest, line.cend());
        return out;
    }

private:
    std::string folder_;
    std::vector<std::pair<std::string, std::string>> ports_;
    std::map<std::string, size_t> ids_;
};

// A script's lines per stream, before and after the end of the input, and its end: two runs
// that differ only in how their streams interleave are the same.
struct StreamLines {
    std::vector<std::string> out[2], err[2];
    std::string end;
    bool operator==(const StreamLines &) const = default;
};

StreamLines streamLines(const std::string &script) {
    StreamLines lines;
    int phase = 0;
    std::istringstream in(script);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line == "wait-input")
            phase = 1;
        else if (line.starts_with("out "))
            lines.out[phase].push_back(line.substr(4));
        else if (line.starts_with("err "))
            lines.err[phase].push_back(line.substr(4));
        else
            lines.end += line + "\n";
    }
    return lines;
}

class DriverLines : public ::testing::Test {
protected:
    // Compares the run's lines with the file `name` (its first lines say what the run was,
    // `about`), or writes the file with MORVANE_WRITE_DRIVER_LINES=1.
    void expectFile(const std::string &name, const std::string &about, CapturedRun &run,
                    Normaliser normalise) {
        auto code = run.exitCode();
        ASSERT_TRUE(code) << "the driver did not end by itself";
        auto [before, after] = run.lines();
        std::string body;
        for (const auto &l : before)
            body += l.stream + " " + scriptText(normalise(l.text)) + "\n";
        if (!after.empty() || run.inputClosed())
            body += "wait-input\n";
        for (const auto &l : after)
            body += l.stream + " " + scriptText(normalise(l.text)) + "\n";
        body += "exit " + std::to_string(*code) + "\n";

        fs::path file = fs::path(MORVANE_DRIVER_LINES_DIR) / (name + ".txt");
        std::string text;
        std::istringstream header(about);
        for (std::string line; std::getline(header, line);)
            text += "# " + line + "\n";
        text += body;
        if (const char *write = std::getenv("MORVANE_WRITE_DRIVER_LINES"); write && *write == '1') {
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << text;
            return;
        }
        std::string recorded = readText(file);
        if (streamLines(recorded) == streamLines(text))
            return;
        fs::path seen = fs::current_path() / ("driver_lines-" + name + ".txt");
        std::ofstream(seen, std::ios::binary) << text;
        ADD_FAILURE() << "the driver's lines differ from " << file << " (this run's are in " << seen
                      << "; when the change is meant, write the files again: "
                         "MORVANE_WRITE_DRIVER_LINES=1 ctest -R DriverLines)\n--- recorded\n"
                      << recorded << "--- this run\n"
                      << text;
    }
};

// The port of the application API that the run's "ready" names.
std::string appPortOf(CapturedRun &run) {
    static const std::regex port(R"re("app_port":(\d+))re");
    std::smatch m;
    for (const auto &l : run.snapshot())
        if (std::regex_search(l.text, m, port))
            return m[1].str();
    return "none";
}

TEST_F(DriverLines, ARunningDriverPrintsARefusesAReceiptAndStopsAtTheEndOfItsInput) {
    e2e::Shop shop({"datecs", e2e::Wire::Usual, 3});
    CapturedRun run(shop.dir());
    ASSERT_TRUE(run.waitForLine("\"event\":\"ready\""));
    auto printed = e2e::receiptStream("t", 1, 2);
    shop.drop(printed);
    ASSERT_TRUE(run.waitForLine("Receipt file unlocked for the next printing...", 1));
    ASSERT_TRUE(shop.fault({{"kind", "refuse"}, {"cmd", 49}, {"code", "-111008"}, {"error", 7}})
                    .value("ok", false));
    auto refused = e2e::receiptStream("r", 1, 2);
    shop.drop(refused);
    ASSERT_TRUE(run.waitForLine("\"event\":\"receipt_failed\""));
    ASSERT_TRUE(run.waitForLine("Receipt file unlocked for the next printing...", 2));
    std::string appPort = appPortOf(run);
    run.closeInput();
    expectFile(
        "running_driver",
        "The built driver (resident, in application mode) against the simulator: its start,\n"
        "a receipt file printed, one whose sale the device refuses (-111008), and its stop at\n"
        "the end of its input.",
        run, Normaliser(shop.dir().string(), {{appPort, "$PORT"}}));
    auto outcomes = shop.outcomes(printed);
    EXPECT_TRUE(outcomes["t000.inp"].printed) << outcomes["t000.inp"].text;
}

TEST_F(DriverLines, AnApplicationServerRunAnswersReadyAndStopsAtTheEndOfItsInput) {
    e2e::Shop shop({"datecs", e2e::Wire::Usual, 3});
    CapturedRun run(shop.dir(), {"-app-server"});
    ASSERT_TRUE(run.waitForLine("\"event\":\"ready\""));
    std::string appPort = appPortOf(run);
    run.closeInput();
    expectFile(
        "app_server_run",
        "The built driver's application-server run (-app-server, in application mode) against\n"
        "the simulator: its start and its stop at the end of its input.",
        run, Normaliser(shop.dir().string(), {{appPort, "$PORT"}}));
}

TEST_F(DriverLines, ADeviceThatCannotBeReachedEndsTheDriver) {
    e2e::Shop shop({"datecs", e2e::Wire::Usual, 3});
    int closed = 0;
    { auto fd = listenOnLoopback(1, closed); }
    auto cfg = shop.config();
    cfg["echipament"]["port"] = "tcp://127.0.0.1:" + std::to_string(closed);
    shop.setConfig(cfg);
    CapturedRun run(shop.dir());
    expectFile(
        "unreachable_device",
        "The built driver (resident, in application mode) whose device's TCP port refuses the\n"
        "connection: it ends with exit code 1.",
        run, Normaliser(shop.dir().string(), {{std::to_string(closed), "9100"}}));
}

TEST_F(DriverLines, AFolderWithoutConfigurationNeedsConfiguration) {
    morvane::testing::TempDir empty("morvane-app-empty");
    CapturedRun run(empty.path());
    expectFile(
        "not_configured",
        "The built driver (in application mode) in an empty folder: it writes the first-run\n"
        "config.json and ends with exit code 3.",
        run, Normaliser(empty.path().string(), {}));
}

} // namespace
} // namespace morvane::app
