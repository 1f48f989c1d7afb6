// The server in process over loopback TCP and a pseudo-terminal: whole receipts, the ledger,
// the repeated-SEQ cache, reconnects and pseudo-terminal reopens.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "devsim/server.h"
#include "test_client.h"

using namespace devsim;
using devsim::test::Client;
using devsim::test::content;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// An empty pty selects TCP on a port the system picks; otherwise pty is the path at which the
// pseudo-terminal will appear. Failure throws, because gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::unique_ptr<Server> startServer(Family family, const std::string &pty = "", int baud = 0) {
    ServerOptions o;
    o.family = family;
    o.baud = baud;
    if (pty.empty())
        o.tcp = "127.0.0.1:0";
    else
        o.pty = pty;
    auto server = Server::create(o, defaultState(family));
    if (!server)
        throw std::runtime_error(server.error().text());
    (*server)->start();
    return std::move(*server);
}

// The process id in the name keeps test processes running at the same time from taking each
// other's link.
std::string tempPath(const std::string &name) {
    return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid())))
        .string();
}

std::vector<std::string> ops(const json &ledger) {
    std::vector<std::string> out;
    for (auto &e : ledger)
        out.push_back(e["op"]);
    return out;
}

// Frames and the start entry are left out, so a test can compare the exact list of connection
// events however many frames were exchanged.
std::vector<std::string> events(const json &log) {
    std::vector<std::string> out;
    for (auto &e : log) {
        std::string ev = e["ev"];
        if (ev != "rx" && ev != "tx" && ev != "start")
            out.push_back(ev);
    }
    return out;
}

// A complete receipt: 2.000 * 2.50 plus 1.000 * 6.00 is 11.00, which is what command 53 pays and
// what the closing entry records as total. The ledger must list the six steps in the order sent.
TEST(Server, DatecsFiscalReceiptOverTcp) {
    auto server = startServer(Family::Datecs);
    auto client = Client::tcp(Family::Datecs, std::stoi(server->address()));
    client.command(48, "1\t0001\t1\t\t\t");
    client.command(49, "Paine\t1\t2.50\t2.000\t0\t\t1\tBUC\t");
    client.command(49, "Lapte\t2\t6.00\t1.000\t0\t\t1\tL\t");
    client.command(51, "\t\t0\t\t");
    client.command(53, "0\t11.00\t");
    auto close = client.command(56);
    EXPECT_EQ(content(Family::Datecs, close), (std::vector<std::string>{"1", "1", "1"}));

    auto ledger = server->ledger();
    EXPECT_EQ(ops(ledger), (std::vector<std::string>{"receipt_open", "sale", "sale", "subtotal",
                                                     "payment", "receipt_close"}));
    EXPECT_EQ(ledger[1]["name"], "Paine");
    EXPECT_EQ(ledger[5]["receipt"], 1);
    EXPECT_EQ(ledger[5]["total"], "11.00");
    EXPECT_EQ(ledger[5]["cmd"], 56);

    // The opening answers with the number of the new receipt, so 2 shows that closing the first
    // one moved the counter on.
    auto again = client.command(48, "1\t0001\t1\t\t\t");
    EXPECT_EQ(content(Family::Datecs, again), std::vector<std::string>{"2"});
    EXPECT_EQ(server->stats()["connects"], 1);
}

TEST(Server, RepeatedSeqIsAnsweredFromTheCacheAndNotExecutedAgain) {
    auto server = startServer(Family::Datecs);
    auto client = Client::tcp(Family::Datecs, std::stoi(server->address()));
    client.command(48, "1\t0001\t1\t\t\t");
    auto first = client.exchange(40, 49, "Paine\t1\t2.50\t1.000\t0\t\t1\tBUC\t");
    auto resent = client.exchange(40, 49, "Paine\t1\t2.50\t1.000\t0\t\t1\tBUC\t");
    // The answers are compared in encoded form, so the repeat must match the first byte for byte,
    // status included.
    EXPECT_EQ(encodeAnswer(Family::Datecs, first), encodeAnswer(Family::Datecs, resent));
    EXPECT_EQ(ops(server->ledger()), (std::vector<std::string>{"receipt_open", "sale"}));
    EXPECT_EQ(server->stats()["replayed"], 1);
    EXPECT_EQ(server->snapshot().receipt.sales.size(), 1u);

    // A new SEQ is executed; the same SEQ with another command is too.
    client.exchange(41, 49, "Paine\t1\t2.50\t1.000\t0\t\t1\tBUC\t");
    client.exchange(41, 76, "");
    // One sale came from SEQ 40 and one from SEQ 41. The resend of 40 added none, and command 76
    // is not a sale.
    EXPECT_EQ(server->snapshot().receipt.sales.size(), 2u);

    // With the cache off, a repeated SEQ no longer protects anything: both of the following
    // requests execute, and sales go from 2 to 4.
    ASSERT_TRUE(server->setState({{"seqCache", false}}).ok());
    client.exchange(41, 49, "Paine\t1\t2.50\t1.000\t0\t\t1\tBUC\t");
    client.exchange(41, 49, "Paine\t1\t2.50\t1.000\t0\t\t1\tBUC\t");
    EXPECT_EQ(server->snapshot().receipt.sales.size(), 4u);
}

// The customer code, the department and the article are set up before the receipt, which then
// sells article 4242. The ledger must keep that order, preparation included.
TEST(Server, DaisyFiscalReceiptOverPty) {
    auto link = tempPath("devsim-daisy-pty");
    auto server = startServer(Family::Daisy, link);
    // For a pseudo-terminal the address is the path of the link, not a port number.
    EXPECT_EQ(server->address(), link);
    auto client = Client::pty(Family::Daisy, link);
    client.command(152, "PRO123456");
    client.command(131, "P10,Departament 10\r1,0,9,0");
    client.command(107, "P 4242,1,Paine alba\r,10,1");
    client.command(48, "1,0000");
    client.command(58, "+4242*2.000@2.50");
    client.command(53, "\t3,10.00");
    auto close = client.command(56);
    EXPECT_EQ(content(Family::Daisy, close), (std::vector<std::string>{"1", "1"}));
    auto ledger = server->ledger();
    EXPECT_EQ(ops(ledger),
              (std::vector<std::string>{"customer_code", "department", "article", "receipt_open",
                                        "sale", "payment", "receipt_close"}));
    // The code was sent as "PRO123456"; the leading P is not part of it. It is recorded with the
    // opening of the receipt that follows.
    EXPECT_EQ(ledger[3]["customerCode"], "RO123456");
    EXPECT_EQ(ledger[4]["plu"], 4242);
    // 2.000 * 2.50 is 5.00. The payment was 10.00, so the total is what was sold and not what was
    // handed over.
    EXPECT_EQ(ledger[6]["total"], "5.00");
}

TEST(Server, PtySurvivesTheClientClosingAndReopening) {
    auto link = tempPath("devsim-reopen-pty");
    auto server = startServer(Family::Datecs, link);
    for (int round = 0; round < 3; ++round) {
        auto client = Client::pty(Family::Datecs, link);
        auto a = client.command(90, "\t");
        EXPECT_EQ(content(Family::Datecs, a).size(), 7u);
        client.close();
        // Gives the server time to notice the close. If the next round opened the terminal sooner,
        // a close and an open could merge and the event list below would come out shorter.
        usleep(100 * 1000);
    }
    auto seen = events(server->log());
    EXPECT_EQ(seen, (std::vector<std::string>{"pty_open", "pty_close", "pty_open", "pty_close",
                                              "pty_open", "pty_close"}));
    server.reset();
    // symlink_status looks at the link itself. A plain exists() on the path would follow it and
    // report a dangling link as gone, hiding one that the server left behind.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

// A device set to 9600 baud hears a port opened at another speed as noise: it answers only
// once the port is set to its own speed.
TEST(Server, PtyWithALineSpeedIgnoresBytesSentAtAnotherSpeed) {
    auto link = tempPath("devsim-speed-pty");
    auto server = startServer(Family::Daisy, link, 9600);
    auto client = Client::pty(Family::Daisy, link);
    // Opens the same terminal a second time to change its speed. The setting belongs to the
    // terminal and not to the descriptor, so it also holds for the client that is already
    // connected and stays after this descriptor is closed.
    auto setSpeed = [&](speed_t speed) {
        int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
        ::tcsetattr(fd, TCSANOW, &t);
        ::close(fd);
    };
    setSpeed(B115200);
    client.sendRequest(1, 90, "1");
    EXPECT_EQ(client.receive(300ms).kind, Client::Received::Nothing);
    // The ignored bytes must still be logged with their reason. value() supplies an empty text for
    // entries that have no error field.
    bool noise = false;
    for (auto &e : server->log())
        noise |= e["ev"] == "rx" && e.value("error", "") == "wrong line speed";
    EXPECT_TRUE(noise);
    EXPECT_EQ(server->stats()["executed"], 0);

    // The client is not reopened: the new speed alone is enough for its next request to be
    // answered.
    setSpeed(B9600);
    auto a = client.exchange(2, 90, "1");
    EXPECT_EQ(content(Family::Daisy, a).size(), 5u);
}

// Two broken requests must each get NAK and be counted, without ending the connection. Leaving the
// inner block closes the first client, so the log reads connect, close, connect.
TEST(Server, TcpReconnectsAreCountedAndBadFramesGetNak) {
    auto server = startServer(Family::Datecs);
    int port = std::stoi(server->address());
    {
        auto client = Client::tcp(Family::Datecs, port);
        auto frame = encodeRequest(Family::Datecs, {3, 74, ""});
        // The last byte ends the frame and the one before it is the final checksum digit. Flipping
        // its lowest bit leaves the framing whole, so only the checksum can be at fault.
        frame[frame.size() - 2] ^= 1;
        client.write(frame);
        EXPECT_EQ(client.receive().kind, Client::Received::Nak);
        client.write("\x01\x30\x30\x32\x41"); // LEN with a byte outside the nibbles
        EXPECT_EQ(client.receive().kind, Client::Received::Nak);
    }
    // Lets the server record the close before the second client connects.
    usleep(100 * 1000);
    auto client = Client::tcp(Family::Datecs, port);
    client.command(74);
    auto stats = server->stats();
    EXPECT_EQ(stats["connects"], 2);
    EXPECT_EQ(stats["badFrames"], 2);
    EXPECT_EQ(events(server->log()), (std::vector<std::string>{"connect", "close", "connect"}));
    bool sawBadChecksum = false;
    for (auto &e : server->log())
        if (e["ev"] == "rx" && e["ok"] == false && e["error"] == "bad checksum")
            sawBadChecksum = true;
    EXPECT_TRUE(sawBadChecksum);
}

TEST(Server, FrameLogRecordsEveryFrameWithItsFields) {
    auto server = startServer(Family::Daisy);
    auto client = Client::tcp(Family::Daisy, std::stoi(server->address()));
    client.exchange(5, 74, "");
    json rx, tx;
    usleep(50 * 1000); // the answer's own record follows its last byte
    for (auto &e : server->log()) {
        if (e["ev"] == "rx")
            rx = e;
        if (e["ev"] == "tx")
            tx = e;
    }
    // LEN 24 is 0x20 plus the four bytes from LEN to 05, and SEQ 5 travels as 25. The checksum is
    // their sum, 24 + 25 + 4A + 05 = 98 in hex, sent as four digits each added to 0x30: 30 30 39
    // 38.
    EXPECT_EQ(rx["hex"], "01 24 25 4A 05 30 30 39 38 03");
    EXPECT_EQ(rx["ok"], true);
    EXPECT_EQ(rx["seq"], 5);
    EXPECT_EQ(rx["cmd"], 74);
    // Built the same way with the data byte 50 ("P"), a 04 and six status bytes: twelve bytes give
    // LEN 2C, and their sum 3F4 becomes 30 33 3F 34.
    EXPECT_EQ(tx["hex"], "01 2C 25 4A 50 04 80 80 80 80 80 80 05 30 33 3F 34 03");
    EXPECT_EQ(tx["kind"], "answer");
    EXPECT_TRUE(rx.contains("time"));
    server->resetLog();
    EXPECT_TRUE(server->log().empty());
}

// Command 69 is set to last 200 ms. With a SYN at once and then every 60 ms that makes four (0,
// 60, 120, 180); three are required, to allow for a late timer.
TEST(Server, CommandsThatTakeTimeSendSynMeanwhile) {
    auto server = startServer(Family::Daisy);
    ASSERT_TRUE(server->setState({{"commandTimeMs", {{"69", 200}}}}).ok());
    auto client = Client::tcp(Family::Daisy, std::stoi(server->address()));
    client.sendRequest(1, 69, "2");
    int syns = 0;
    auto r = client.receive();
    for (; r.kind == Client::Received::Syn; r = client.receive())
        ++syns;
    EXPECT_EQ(r.kind, Client::Received::Frame);
    EXPECT_GE(syns, 3);
    // The whole state read back is accepted as a state to set.
    EXPECT_TRUE(server->setState(server->state()).ok());
}

// The server serves one TCP client at a time. The first is closed by the arrival of the second,
// and the close is logged before the new connect.
TEST(Server, ANewTcpClientReplacesTheConnectedOne) {
    auto server = startServer(Family::Datecs);
    int port = std::stoi(server->address());
    auto first = Client::tcp(Family::Datecs, port);
    first.command(74);
    auto second = Client::tcp(Family::Datecs, port);
    second.command(74);
    EXPECT_EQ(first.receive(300ms).kind, Client::Received::Closed);
    EXPECT_EQ(events(server->log()), (std::vector<std::string>{"connect", "close", "connect"}));
}

TEST(Server, ControlOperations) {
    auto server = startServer(Family::Datecs);
    EXPECT_EQ(
        server->control({{"op", "set"}, {"state", {{"paper", "low"}, {"zNumber", 41}}}})["ok"],
        true);
    // A bad value and an unknown key are both refused, and neither disturbs what was set before:
    // the state read below still has the paper low and Z number 41.
    EXPECT_EQ(server->control({{"op", "set"}, {"state", {{"paper", "wet"}}}})["ok"], false);
    EXPECT_EQ(server->control({{"op", "set"}, {"state", {{"noSuchKey", 1}}}})["ok"], false);
    auto state = server->control({{"op", "state"}})["state"];
    EXPECT_EQ(state["paper"], "low");
    EXPECT_EQ(state["zNumber"], 41);
    EXPECT_EQ(state["receipt"]["kind"], "none");
    auto client = Client::tcp(Family::Datecs, std::stoi(server->address()));
    auto a = client.command(74);
    // Low paper set through the control operation reaches the wire as bit 1 of status byte 2.
    EXPECT_EQ(static_cast<unsigned char>(a.status[2]) & 2, 2);
    EXPECT_EQ(server->control({{"op", "fault"}, {"fault", {{"kind", "nak"}, {"cmd", 74}}}})["id"],
              1);
    EXPECT_EQ(server->control({{"op", "faults"}})["faults"]["queued"].size(), 1u);
    EXPECT_EQ(server->control({{"op", "fault"}, {"fault", {{"kind", "bogus"}}}})["ok"], false);
    EXPECT_EQ(server->control({{"op", "clear_faults"}})["ok"], true);
    EXPECT_EQ(server->control({{"op", "ledger_reset"}})["ok"], true);
    EXPECT_EQ(server->control({{"op", "nope"}})["ok"], false);
    EXPECT_EQ(server->control({{"op", "reset"}})["ok"], true);
    // The reset returns to the default state, so the Z number goes from 41 back to 1.
    EXPECT_EQ(server->state()["zNumber"], 1);
}

} // namespace
