// The built driver's main HTTP server in embedded mode against the device simulator executable,
// over real loopback sockets: the stop that lets a receipt in print finish and answers it, a
// bulk request stopped between two receipts, and the server under clients that hold its
// resources: a thousand idle connections, clients that never read their reply, device
// waiters in front of the home page, a lock file that cannot be opened.
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <vector>

#include "http_driver.h"
#include "shop.h"

namespace {

using namespace morvane::e2e::http;
using morvane::e2e::ledgerReceipts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

// The "Max open files" line of a process: its soft and hard limits.
std::pair<std::string, std::string> openFileLimits(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Max open files"))
            continue;
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// This process opens more connections than a default soft limit allows.
bool raiseOwnFileLimit(rlim_t wanted) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max < wanted)
        return false;
    rl.rlim_cur = rl.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// The stop waits out the 5 s of the HTTP shutdown.
class SlowHttpStop : public HttpApi {};

// The receipt's answers come slowly enough that the 5 s of the server's shutdown run out in
// the middle of it: it still closes on the device, its client gets 200, and its response file
// is written.
TEST_F(SlowHttpStop, AReceiptInPrintWhenTheDriverStopsIsClosedAndAnswered) {
    auto driver = startDriver({{"embedded", true}}, {}, false, 10);
    fault({{"kind", "delay"}, {"cmd", 49}, {"ms", 1500}, {"count", 3}});
    fault({{"kind", "delay"}, {"cmd", 56}, {"ms", 2000}});
    HttpConnection client(port_);
    client.send(rawRequest(port_, "POST", "/receipts", {}, saleReceipt({"Unu", "Doi", "Trei"})));
    ASSERT_TRUE(waitForFrame(49));
    driver->signal(SIGTERM);
    auto reply = client.read(60s);
    ASSERT_TRUE(reply) << driver->err();
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_THAT(reply->body, HasSubstr("\"numarBonCurent\": \"1\""));
    EXPECT_EQ(driver->wait(60s), 0);
    // The shutdown ran out while the receipt printed: noted as what happened, not as an error,
    // and the receipt's end told after it.
    EXPECT_THAT(driver->err(), HasSubstr("Eroare la oprirea serverului HTTP"));
    EXPECT_TRUE(logged("info", "Eroare la oprirea serverului HTTP"));
    EXPECT_FALSE(logged("error", "Eroare la oprirea serverului HTTP"));
    EXPECT_TRUE(logged("info", "Server HTTP oprit dupa terminarea cererilor in curs."));
    EXPECT_FALSE(logged("warn", "Casa este inca ocupata dupa 1m0s; driverul se opreste oricum."));
    EXPECT_THAT(driver->err(), Not(HasSubstr("Client disconnected during printing")));
    auto receipts = ledgerReceipts(ledger());
    ASSERT_THAT(receipts, SizeIs(1));
    EXPECT_EQ(receipts[0].end, "closed");
    EXPECT_THAT(receipts[0].items, ElementsAre("Unu", "Doi", "Trei"));
    EXPECT_TRUE(sim_->ledger("receipt_cancel").empty());
    auto responses = files("raspuns", "bon_embedded_");
    ASSERT_THAT(responses, SizeIs(1));
    EXPECT_EQ(readFile(responses[0]), reply->body);
}

// A stop during a bulk request ends it between two receipts: those printed stand and are in
// the reply, none is cut in the middle, the rest are not sent.
TEST_F(SlowHttpStop, ABulkRequestStoppedByTheDriverEndsBetweenTwoReceipts) {
    auto driver = startDriver({{"embedded", true}}, {}, false, 10);
    fault({{"kind", "delay"}, {"cmd", 49}, {"ms", 1500}, {"count", 4}});
    fault({{"kind", "delay"}, {"cmd", 56}, {"ms", 1500}, {"count", 4}});
    std::string body = "[" + saleReceipt({"Unu"}, "a") + "," + saleReceipt({"Doi"}, "b") + "," +
                       saleReceipt({"Trei"}, "c") + "," + saleReceipt({"Patru"}, "d") + "]";
    HttpConnection client(port_);
    client.send(rawRequest(port_, "POST", "/receipts/bulk", {}, body));
    ASSERT_TRUE(waitForFrame(49));
    driver->signal(SIGTERM);
    auto reply = client.read(90s);
    ASSERT_TRUE(reply) << driver->err();
    EXPECT_EQ(driver->wait(60s), 0);
    EXPECT_EQ(reply->status, 400) << reply->body;
    auto answer = json::parse(reply->body);
    ASSERT_TRUE(answer["content"].is_array()) << reply->body;
    size_t printed = answer["content"].size();
    EXPECT_GE(printed, 1u);
    EXPECT_LT(printed, 4u);
    std::string stopped = "Bonul " + std::to_string(printed + 1) + " din 4";
    EXPECT_THAT(answer["errorMessages"][0]["message"].get<std::string>(), HasSubstr(stopped));
    EXPECT_THAT(answer["errorMessages"][0]["message"].get<std::string>(),
                HasSubstr("si urmatoarele nu au fost trimise la casa: driverul se opreste."));
    auto receipts = ledgerReceipts(ledger());
    ASSERT_EQ(receipts.size(), printed);
    for (const auto &r : receipts)
        EXPECT_EQ(r.end, "closed");
    EXPECT_TRUE(sim_->ledger("receipt_cancel").empty());
    EXPECT_THAT(files("raspuns", "bon_embedded_"), SizeIs(printed));
}

class HttpLimits : public HttpApi {
protected:
    // 1,100 connections that send nothing, then a client that prints receipts one after the
    // other, each on a connection of its own. Gives how many of the 200 oldest idle ones the
    // driver closed.
    size_t idleConnectionsThenReceipts(Child &driver) {
        std::vector<std::unique_ptr<HttpConnection>> idle;
        for (int i = 0; i < 1100; ++i)
            idle.push_back(std::make_unique<HttpConnection>(port_));

        for (int i = 0; i < 5; ++i) {
            HttpConnection c(port_);
            c.send(rawRequest(port_, "POST", "/receipts", {},
                              saleReceipt({"Articol " + std::to_string(i)})));
            auto reply = c.read(30s);
            EXPECT_TRUE(reply) << i;
            if (reply) {
                EXPECT_EQ(reply->status, 200) << reply->body;
            }
        }
        EXPECT_THAT(sim_->ledger("receipt_close"), SizeIs(5));
        EXPECT_THAT(driver.err(), Not(HasSubstr("Bonul este in executie")));
        EXPECT_THAT(logText(), Not(HasSubstr("too many open files")));
        // The oldest ones are the first to go.
        size_t closed = 0;
        for (size_t i = 0; i < 200; ++i)
            closed += idle[i]->closedByServer(20ms);
        return closed;
    }
};

// A soft limit below the hard one is raised at start: 1,100 idle connections all stay open.
TEST_F(HttpLimits, TheSoftDescriptorLimitIsRaisedAndIdleConnectionsLeaveReceiptsPrinting) {
    ASSERT_TRUE(raiseOwnFileLimit(1500)) << "the test needs a hard descriptor limit of 1500";
    fileLimit_ = std::make_pair(rlim_t{1024}, rlim_t{4096});
    // A read time-out far off: the idle connections are closed only to make room.
    auto driver = startDriver({{"embedded", true}}, {}, false, 120);
    EXPECT_EQ(openFileLimits(driver->pid()),
              std::make_pair(std::string("4096"), std::string("4096")));
    EXPECT_EQ(idleConnectionsThenReceipts(*driver), 0u);
    EXPECT_EQ(stop(*driver), 0);
}

// With no room to raise it, the connections are capped below the limit: the oldest idle ones
// are closed to make room, and the receipts still print.
TEST_F(HttpLimits, AtTheConnectionCapTheOldestIdleConnectionsMakeRoomForReceipts) {
    ASSERT_TRUE(raiseOwnFileLimit(1500)) << "the test needs a hard descriptor limit of 1500";
    fileLimit_ = std::make_pair(rlim_t{1024}, rlim_t{1024});
    auto driver = startDriver({{"embedded", true}}, {}, false, 120);
    EXPECT_EQ(idleConnectionsThenReceipts(*driver), 200u);
    EXPECT_EQ(stop(*driver), 0);
}

// Clients that ask for a large file and never read it hold no handler thread.
TEST_F(HttpLimits, ClientsThatNeverReadTheirReplyLeaveTheHomePageAndAReceiptAnswering) {
    fs::create_directories(dir_ / "raspuns");
    std::ofstream(dir_ / "raspuns" / "mare.txt") << std::string(8 << 20, 'z');
    auto driver = startDriver({{"embedded", true}, {"httpPermiteListareDirBonuri", true}});
    std::vector<std::unique_ptr<HttpConnection>> stalled;
    for (int i = 0; i < 64; ++i) {
        stalled.push_back(std::make_unique<HttpConnection>(port_));
        stalled.back()->send(rawRequest(port_, "GET", "/raspuns/mare.txt"));
    }
    for (auto &c : stalled)
        ASSERT_TRUE(c->readByServer());
    auto home = request("GET", "/");
    EXPECT_EQ(home.status, 200);
    EXPECT_THAT(home.body, HasSubstr("Morvane Interfata web"));
    auto receipt = request("POST", "/receipts", {}, saleReceipt({"Citit"}));
    EXPECT_EQ(receipt.status, 200) << receipt.body;
    // A client that reads at last gets the whole file.
    auto late = stalled[0]->read(30s);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->body.size(), size_t{8} << 20);
    stalled.clear();
    EXPECT_EQ(stop(*driver), 0);
}

// Receipts waiting for a device held by another process fill the device routes' threads; the
// home page still answers while they wait.
TEST_F(HttpLimits, TheHomePageIsNotQueuedBehindDeviceWaiters) {
    auto driver = startDriver({{"embedded", true}}, {}, false, 60);
    ForeignLock held(dir_);
    std::vector<std::unique_ptr<HttpConnection>> waiters;
    for (int i = 0; i < 70; ++i) {
        waiters.push_back(std::make_unique<HttpConnection>(port_));
        waiters.back()->send(rawRequest(port_, "POST", "/receipts", {},
                                        saleReceipt({"Asteapta " + std::to_string(i)})));
    }
    ASSERT_TRUE(waitFor([&] { return count(driver->err(), "Trying to lock file") >= 64; }));
    HttpConnection home(port_);
    home.send(rawRequest(port_, "GET", "/"));
    auto reply = home.read(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // The waiters leave before the device is free: nothing is printed.
    waiters.clear();
    EXPECT_TRUE(waitFor([&] { return count(logText(), "Client cancelled request") == 70; }));
    held.release();
    EXPECT_EQ(stop(*driver), 0);
    EXPECT_TRUE(sim_->ledger("receipt_open").empty());
}

// A lock file that cannot be opened is the driver's failure, never a busy device.
TEST_F(HttpLimits, ALockFileThatCannotBeOpenedIsNotReportedAsABusyDevice) {
    auto driver = startDriver({{"embedded", true}});
    fs::remove(dir_ / "morvane.lock");
    fs::create_directories(dir_ / "morvane.lock" / "nu");
    auto receipt = request("POST", "/receipts", {}, saleReceipt({"Blocat"}));
    EXPECT_EQ(receipt.status, 500);
    EXPECT_THAT(receipt.body, HasSubstr("Eroare la blocarea casei de marcat: "));
    EXPECT_THAT(receipt.body, Not(HasSubstr("Bonul este in executie")));
    auto report = request("POST", "/reports/x");
    EXPECT_EQ(report.status, 500);
    EXPECT_THAT(report.body, HasSubstr("Eroare la blocarea casei de marcat: "));
    fs::remove_all(dir_ / "morvane.lock");
    EXPECT_EQ(request("POST", "/receipts", {}, saleReceipt({"Liber"})).status, 200);
    EXPECT_EQ(stop(*driver), 0);
    EXPECT_THAT(sim_->ledger("receipt_close"), SizeIs(1));
}

} // namespace
