// The morvane-devsim executable: command line, first output line, TCP and pseudo-terminal for
// both device types, the control channel, script, state and log files, and wire pacing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test_client.h"
#include "test_process.h"

using namespace devsim;
using devsim::test::Client;
using devsim::test::content;
using devsim::test::Control;
using devsim::test::Process;
using devsim::test::readJsonLines;
using devsim::test::TempDir;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

TEST(Executable, TcpForBothTypesWithTcpControlAndLogFile) {
    for (Family family : {Family::Datecs, Family::Daisy}) {
        TempDir dir;
        Process sim({"--type", familyName(family), "--tcp", "127.0.0.1:0", "--control",
                     "tcp:127.0.0.1:0", "--log", dir.file("devsim.jsonl")});
        int port = std::stoi(sim.line());
        std::string control = sim.line();
        ASSERT_EQ(control.rfind("control ", 0), 0u) << control;
        auto client = Client::tcp(family, port);
        auto id = client.command(90, family == Family::Datecs ? "\t" : "1");
        EXPECT_EQ(content(family, id).size(), family == Family::Datecs ? 7u : 5u);
        Control ctl(std::stoi(control.substr(8)));
        EXPECT_EQ(ctl.call({{"op", "ping"}})["type"], familyName(family));
        EXPECT_EQ(ctl.call({{"op", "stats"}})["stats"]["executed"], 1);
        EXPECT_EQ(sim.stop(), 0);
        auto log = readJsonLines(dir.file("devsim.jsonl"));
        std::vector<std::string> evs;
        for (auto &e : log)
            evs.push_back(e["ev"]);
        EXPECT_EQ(evs, (std::vector<std::string>{"start", "connect", "rx", "tx", "stop"}));
    }
}

TEST(Executable, PtyForBothTypesSurvivesReopen) {
    for (Family family : {Family::Datecs, Family::Daisy}) {
        TempDir dir;
        std::string link = dir.file("ttyFISCAL");
        Process sim({"--type", familyName(family), "--pty", link, "--control",
                     "unix:" + dir.file("control.sock")});
        EXPECT_EQ(sim.line(), link);
        for (int round = 0; round < 2; ++round) {
            auto client = Client::pty(family, link);
            EXPECT_EQ(content(family, client.command(62)).size(), 1u);
            client.close();
            usleep(100 * 1000); // a close and reopen within one poll round is not seen
        }
        Control ctl(dir.file("control.sock"));
        auto log = ctl.call({{"op", "log"}})["log"];
        int opens = 0;
        for (auto &e : log)
            opens += e["ev"] == "pty_open";
        EXPECT_EQ(opens, 2);
        EXPECT_EQ(sim.stop(), 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    }
}

TEST(Executable, FaultThroughTheControlChannelAndTheLedgerAfterwards) {
    TempDir dir;
    Process sim(
        {"--type", "daisy", "--pty", dir.file("tty"), "--control", "unix:" + dir.file("ctl")});
    ASSERT_EQ(sim.line(), dir.file("tty"));
    Control ctl(dir.file("ctl"));
    auto queued = ctl.call(
        {{"op", "fault"}, {"fault", {{"kind", "silence"}, {"cmd", 56}, {"execute", true}}}});
    ASSERT_EQ(queued["ok"], true) << queued.dump();
    auto client = Client::pty(Family::Daisy, dir.file("tty"));
    client.command(131, "P10,Departament 10\r1,0,9,0");
    client.command(107, "P 7,1,Paine\r,10,1");
    client.command(48, "1,0000");
    client.command(58, "+7*1.000@2.50");
    client.sendRequest(100, 56, "");
    EXPECT_EQ(client.receive(std::chrono::milliseconds(300)).kind, Client::Received::Nothing);
    EXPECT_EQ(content(Family::Daisy, client.exchange(100, 56, "")),
              (std::vector<std::string>{"1", "1"}));
    auto ledger = ctl.call({{"op", "ledger"}})["ledger"];
    int closes = 0;
    for (auto &e : ledger)
        closes += e["op"] == "receipt_close";
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(ctl.call({{"op", "stats"}})["stats"]["replayed"], 1);
}

TEST(Executable, ControlLinesNestedTooDeeplyAreRefusedAndTheChannelGoesOn) {
    TempDir dir;
    Process sim(
        {"--type", "datecs", "--tcp", "127.0.0.1:0", "--control", "unix:" + dir.file("ctl")});
    sim.line();
    Control ctl(dir.file("ctl"));
    const size_t depth = 200000;
    auto deep = ctl.callText("{\"op\":\"set\",\"state\":" + std::string(depth, '[') +
                             std::string(depth, ']') + "}");
    EXPECT_EQ(deep["ok"], false);
    EXPECT_EQ(deep["error"], "bad JSON: json: exceeded max depth of 512 nested arrays and objects");
    EXPECT_EQ(ctl.call({{"op", "stats"}})["ok"], true);
}

TEST(Executable, ScriptFileQueuesFaultsAndSetsState) {
    TempDir dir;
    std::ofstream(dir.file("script.json")) << R"({"state": {"zNumber": 7},
        "faults": [{"kind": "nak", "cmd": 74, "count": 2}, {"kind": "refuse", "cmd": 69, "code": "-104000"}]})";
    Process sim({"--type", "datecs", "--tcp", "127.0.0.1:0", "--script", dir.file("script.json")});
    auto client = Client::tcp(Family::Datecs, std::stoi(sim.line()));
    client.sendRequest(9, 74, "");
    EXPECT_EQ(client.receive().kind, Client::Received::Nak);
    client.sendRequest(9, 74, "");
    EXPECT_EQ(client.receive().kind, Client::Received::Nak);
    client.sendRequest(9, 74, "");
    EXPECT_EQ(client.receive().kind, Client::Received::Frame);
    EXPECT_EQ(client.command(69, "Z\t").data, "-104000");
    EXPECT_EQ(content(Family::Datecs, client.command(255, "nZreport\t\t\t")),
              std::vector<std::string>{"7"});
}

TEST(Executable, StateFileCarriesTheDeviceAcrossRuns) {
    TempDir dir;
    std::string state = dir.file("state.json");
    for (int run = 1; run <= 2; ++run) {
        Process sim({"--type", "datecs", "--tcp", "127.0.0.1:0", "--state", state});
        auto client = Client::tcp(Family::Datecs, std::stoi(sim.line()));
        client.command(48, "1\t0001\t1\t\t\t");
        client.command(49, "Paine\t1\t2.50\t1.000\t0\t\t1\tBUC\t");
        EXPECT_EQ(content(Family::Datecs, client.command(56))[0], std::to_string(run));
        EXPECT_EQ(sim.stop(), 0);
    }
    std::ifstream in(state);
    auto saved = json::parse(in);
    EXPECT_EQ(saved["receiptNumber"], 2);
    EXPECT_EQ(saved["journal"]["documents"].size(), 2u);
}

TEST(Executable, BadCommandLinesExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--type", "epson", "--tcp", "127.0.0.1:0"},
        {"--type", "datecs"},
        {"--type", "datecs", "--tcp", "127.0.0.1:0", "--pty", "/tmp/x"},
        {"--type", "datecs", "--tcp", "127.0.0.1:0", "--baud", "0"},
        {"--type", "datecs", "--tcp", "127.0.0.1:0", "--bogus", "1"},
        {"--type", "datecs", "--tcp", "127.0.0.1:0", "--control", "tcp:0.0.0.0:0"},
    };
    for (auto &args : cases) {
        Process sim(args);
        EXPECT_EQ(sim.wait(), 2) << args[1];
    }
}

// 1000 bytes at 115200 baud cross the wire in 1000 x 10 / 115200 s, about 86.8 ms.
TEST(Executable, BaudPacesEveryByte) {
    Process sim({"--type", "datecs", "--tcp", "127.0.0.1:0", "--baud", "115200", "--control",
                 "tcp:127.0.0.1:0"});
    int port = std::stoi(sim.line());
    int control = std::stoi(sim.line().substr(8));
    auto client = Client::tcp(Family::Datecs, port);
    Bytes data(984, 'x'); // a 1000-byte request frame
    auto start = std::chrono::steady_clock::now();
    auto answer = client.command(300, data);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.data, "-100005");
    Control ctl(control);
    auto stats = ctl.call({{"op", "stats"}})["stats"];
    EXPECT_EQ(stats["bytesReceived"], 1000);
    double sent = stats["bytesSent"].get<double>();
    EXPECT_NEAR(stats["wireMs"].get<double>(), (1000 + sent) * 10000.0 / 115200.0, 0.01);
    EXPECT_GE(elapsed, std::chrono::microseconds(86805));
}

} // namespace
