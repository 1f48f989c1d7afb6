// The driver's link against the device simulator in this process, over TCP on the loopback
// or over a pseudo-terminal, with the exchange's waits shrunk so a test costs little time.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "devsim/server.h"
#include "morvane/device/conn.h"
#include "morvane/testing/device/fake_device.h"
#include "morvane/testing/temp_dir.h"

namespace morvane::device::testing {

// Runs the device simulator inside the test process and connects a real link to it over TCP or a
// pseudo-terminal, with real time passing. The constructor starts the simulator and fills in the
// link's settings from it; open() then makes the link, which cashIn() needs. Commands go out
// through the link, while the checks read the simulator's own log and ledger, so they judge what
// the device got and executed, not what the driver reported.
struct SimulatorFixture {
    SimulatorFixture(DeviceFamily family, bool tcp, Duration connTimeout = 2s, int baud = 0)
        : family(family) {
        devsim::ServerOptions options;
        options.family =
            family == DeviceFamily::Datecs ? devsim::Family::Datecs : devsim::Family::Daisy;
        if (tcp)
            options.tcp = "127.0.0.1:0";
        else
            options.pty = dir / "ttyDEVSIM";
        options.baud = baud;
        auto made = devsim::Server::create(options, devsim::defaultState(options.family));
        if (!made.ok())
            throw std::runtime_error(made.error().text());
        sim = std::move(*made);
        sim->start();
        // Port 0 above lets the system choose, so the port is taken from the running server. For
        // TCP address() is only the port text; for a pseudo-terminal it is the whole setting.
        settings.port = tcp ? "tcp://127.0.0.1:" + sim->address() : sim->address();
        settings.tcp = tcp;
        settings.family = family;
        settings.connTimeout = connTimeout;
        sink = std::make_shared<morvane::testing::LogRecorder>();
        log = Logger::Create(LogLevel::Debug, sink);
        timings.paperWait = 200ms;
        timings.serialReadWait = 300ms;
        timings.serialSilence = 100ms;
        timings.failedReconnectFloor = 100ms;
    }
    ~SimulatorFixture() {
        // The link is closed while the simulator still runs; it is null when open() was never
        // called or failed.
        if (link)
            (void)link->Close();
        sim->stop();
    }

    ReadWriteCloserConn &open() {
        LinkEnvironment env;
        env.emit = events.emitter();
        // Copied at this moment, so a test that wants other waits changes `timings` before calling
        // open().
        env.timings = timings;
        env.paperEvents = &paper;
        env.trace = &trace;
        env.shared = &shared;
        auto made = ReadWriteCloserConn::NewClient(FixedSettings(settings), log, env);
        if (!made.ok())
            throw std::runtime_error(made.error().text());
        link = *made;
        return *link;
    }

    void fault(const nlohmann::json &f) {
        auto id = sim->addFault(f);
        // A fatal assertion returns from this helper only; the calling test runs on with the
        // failure recorded.
        ASSERT_TRUE(id.ok()) << id.error().text();
    }

    // A cash-in of 10.00: a printing command whose every execution the ledger shows.
    Command cashIn() {
        return link->NewCommand(70, family == DeviceFamily::Datecs ? "0\t10.00\t" : "10.00", false);
    }

    // The frames the simulator received for a command, in order.
    std::vector<nlohmann::json> received(int cmd) {
        std::vector<nlohmann::json> out;
        for (const auto &e : sim->log())
            if (e.value("ev", "") == "rx" && e.value("ok", false) && e.value("cmd", -1) == cmd)
                out.push_back(e);
        return out;
    }
    std::vector<std::string> receivedHex(int cmd) {
        std::vector<std::string> out;
        for (const auto &e : received(cmd))
            out.push_back(e.value("hex", ""));
        return out;
    }
    std::set<int> receivedSeqs(int cmd) {
        // Resends under one number collapse: frames numbered 5, 5, 6 give {5, 6} here but three
        // entries in receivedHex().
        std::set<int> out;
        for (const auto &e : received(cmd))
            out.insert(e.value("seq", -1));
        return out;
    }
    int ledgerCount(const std::string &op) {
        int n = 0;
        for (const auto &e : sim->ledger())
            n += e.value("op", "") == op;
        return n;
    }
    int logCount(const std::string &ev) {
        int n = 0;
        for (const auto &e : sim->log())
            n += e.value("ev", "") == ev;
        return n;
    }

    // The central property: no request (sequence number and command) executed twice.
    void expectNothingExecutedTwice() {
        std::set<std::pair<int, int>> seen;
        for (const auto &e : sim->ledger()) {
            // Entries (5, 70) and (6, 70) pass; a second (5, 70) fails, so a test must not run
            // until a number comes round again with the same command.
            auto key = std::make_pair(e.value("seq", -1), e.value("cmd", -1));
            EXPECT_TRUE(seen.insert(key).second) << "executed twice: " << e.dump();
        }
    }

    morvane::testing::TempDir dir;
    DeviceFamily family;
    std::unique_ptr<devsim::Server> sim;
    DeviceSettings settings;
    DeviceTimings timings;
    EventRecorder events;
    std::shared_ptr<morvane::testing::LogRecorder> sink;
    Logger log;
    PaperEventState paper;
    CommandTraceState trace;
    LinkSharedState shared;
    // Declared after the paper, trace and shared state that open() hands over by pointer, so this
    // reference is released before they are destroyed.
    std::shared_ptr<ReadWriteCloserConn> link;
};

} // namespace morvane::device::testing
