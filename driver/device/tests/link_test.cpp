/*
 * Drives the device link against a scripted device on a simulated clock, so that waits of several
 * seconds can be checked to the exact duration. A test builds the fixture, serial by default or
 * TCP when its second argument is true, queues open failures or incoming bytes, then calls the
 * link and compares open and close counts, log records, events and error texts. Settings and
 * failures meant for the first connection have to be in place before the link is created.
 * Reconnection, outage reporting and the sorting of errors into connection errors and others are
 * covered for both transports where they differ.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/testing/device/link_fixture.h"

namespace morvane::device {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LinkFixture;

// The prefix tells the stages apart: address validation, opening TCP and opening the serial port
// each have their own, followed by the underlying error unchanged. Each block has its own fixture,
// so a queued failure cannot leak into the next.
TEST(Link, NewClientReportsEachOpenFailureBehindItsPrefix) {
    {
        LinkFixture f(DeviceFamily::Datecs, true);
        // The leading zero in 010 makes the address malformed, so the error carries the validation
        // prefix and not the opening one.
        f.settings.port = "tcp://010.0.0.5";
        auto link =
            ReadWriteCloserConn::NewClient(FixedSettings(f.settings), f.log, f.environment());
        ASSERT_FALSE(link.ok());
        EXPECT_EQ(link.error().text(),
                  "problema validare port TCP: adresa de IP nu este scrisa in format corect");
    }
    {
        LinkFixture f(DeviceFamily::Datecs, true);
        f.device.openFailures.push_back(Error("dial tcp 127.0.0.1:3999: i/o timeout"));
        auto link =
            ReadWriteCloserConn::NewClient(FixedSettings(f.settings), f.log, f.environment());
        ASSERT_FALSE(link.ok());
        EXPECT_EQ(link.error().text(),
                  "problema deschidere port TCP: dial tcp 127.0.0.1:3999: i/o timeout");
        // A failed dial must not be recorded as a connect: the shared time stays at 0.
        EXPECT_EQ(f.shared.lastConnectTime.load(), 0);
    }
    {
        LinkFixture f;
        f.device.openFailures.push_back(systemError("open", "/dev/ttyFAKE0", ENOENT));
        auto link =
            ReadWriteCloserConn::NewClient(FixedSettings(f.settings), f.log, f.environment());
        ASSERT_FALSE(link.ok());
        EXPECT_EQ(link.error().text(),
                  "problema deschidere port serial: open /dev/ttyFAKE0: no such file or directory");
    }
    EXPECT_THAT(LinkFixture().events.names(), IsEmpty());
}

TEST(Link, ATcpPortWithoutANumberDialsPort3999) {
    for (const char *port : {"tcp://10.0.0.5", "tcp://10.0.0.5:", "TCP://10.0.0.5"}) {
        LinkFixture f(DeviceFamily::Datecs, true);
        f.settings.port = port;
        f.open();
        EXPECT_EQ(f.device.dialled, std::vector<std::string>{"10.0.0.5:3999"}) << port;
    }
}

TEST(Link, TcpReconnectIsGatedFor15SecondsAfterTheLastConnect) {
    LinkFixture f(DeviceFamily::Datecs, true);
    f.open();
    // At 10 s the call succeeds without touching the stream or logging: still one open and no
    // close. The further 6 s bring the total to 16 s, past the gate, and the next call closes the
    // old stream and opens a new one.
    f.clock.advance(10s);
    ASSERT_TRUE(f.link->Reconnect().ok());
    EXPECT_EQ(f.device.opens(), 1);
    EXPECT_EQ(f.device.closes(), 0);
    EXPECT_THAT(f.sink->records(), IsEmpty());
    f.clock.advance(6s);
    ASSERT_TRUE(f.link->Reconnect().ok());
    EXPECT_EQ(f.device.opens(), 2);
    EXPECT_EQ(f.device.closes(), 1);
    EXPECT_TRUE(f.sink->has("Reconectare reusita la tcp://127.0.0.1:3999."));
    // No outage was marked beforehand, so even the real reconnect announces no recovery.
    EXPECT_THAT(f.events.names(), IsEmpty());
}

// The gate is for TCP. Two reconnects with no time between them give three opens, counting the
// first, and the shared connect time stays at 0.
TEST(Link, SerialReconnectAlwaysReopens) {
    LinkFixture f;
    f.open();
    ASSERT_TRUE(f.link->Reconnect().ok());
    ASSERT_TRUE(f.link->Reconnect().ok());
    EXPECT_EQ(f.device.opens(), 3);
    EXPECT_EQ(f.shared.lastConnectTime.load(), 0);
}

// One second is a minimum duration, not an added delay. An open that fails at once is stretched to
// 1 s, which keeps a retry loop from spinning, while one that itself takes 3 s returns after 3 s
// and not 4.
TEST(Link, AFailedReconnectReturnsNoSoonerThanOneSecond) {
    LinkFixture f;
    f.open();
    f.device.openFailures.push_back(systemError("open", "/dev/ttyFAKE0", ENOENT));
    auto start = f.clock.steadyNow();
    ASSERT_FALSE(f.link->Reconnect().ok());
    EXPECT_EQ(f.clock.steadyNow() - start, 1s);
    EXPECT_FALSE(f.link->IsConnected());

    f.device.openFailures.push_back(systemError("open", "/dev/ttyFAKE0", ENOENT));
    f.device.openFailureTakes = 3s;
    start = f.clock.steadyNow();
    ASSERT_FALSE(f.link->Reconnect().ok());
    EXPECT_EQ(f.clock.steadyNow() - start, 3s);
}

// The first mark starts the outage; the second, 4.6 s later, neither repeats the event nor
// restarts the measurement. The log therefore says 5s, 4.6 rounded to whole seconds, where a
// restarted timer would give 0. The first reconnect ends the outage, so the second logs the short
// message and sends no further device_ok.
TEST(Link, OneOutageGivesOneUnreachableAndOneOk) {
    LinkFixture f;
    f.open();
    f.link->markDisconnected();
    f.clock.advance(4600ms);
    f.link->markDisconnected();
    ASSERT_TRUE(f.link->Reconnect().ok());
    ASSERT_TRUE(f.link->Reconnect().ok());
    EXPECT_EQ(f.events.names(), (std::vector<std::string>{"device_unreachable", "device_ok"}));
    auto events = f.events.events();
    EXPECT_EQ(events[0].message,
              "Casa de marcat nu răspunde. Verificați cablul, rețeaua și că este pornită.");
    EXPECT_EQ(events[1].message, "Comunicarea cu casa de marcat a fost reluată.");
    EXPECT_EQ(events[1].fields.at("port"), Json("/dev/ttyFAKE0"));
    EXPECT_THAT(f.sink->messages(LogLevel::Info),
                ElementsAre("Reconectare reusita la /dev/ttyFAKE0 dupa 5s fara comunicare cu casa.",
                            "Reconectare reusita la /dev/ttyFAKE0."));
}

// Reopening the port shows that the port exists, not that the device answers. It is logged, but no
// device_ok follows, unlike after Reconnect().
TEST(Link, ASerialReopenLeavesTheOutageRunning) {
    LinkFixture f;
    f.open();
    f.link->markDisconnected();
    ASSERT_TRUE(f.link->reopenSerialPort().ok());
    EXPECT_TRUE(f.sink->has("Portul /dev/ttyFAKE0 a fost redeschis"));
    EXPECT_EQ(f.events.names(), (std::vector<std::string>{"device_unreachable"}));
    f.device.openFailures.push_back(systemError("open", "/dev/ttyFAKE0", EACCES));
    // A failed reopen has its own prefix and still counts as a connection error, although the
    // cause is a permission refusal.
    auto failed = f.link->reopenSerialPort();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(),
              "problema redeschidere port serial: open /dev/ttyFAKE0: permission denied");
    EXPECT_TRUE(isConnectionError(failed.error()));
}

// Closing twice is allowed, and afterwards reads and writes return an error instead of using a
// missing stream. Both directions share one text per transport, and the error must classify as a
// connection error so that callers treat it like a lost link.
TEST(Link, WithoutAStreamReadsAndWritesFailAsConnectionErrors) {
    for (bool tcp : {false, true}) {
        LinkFixture f(DeviceFamily::Datecs, tcp);
        f.open();
        ASSERT_TRUE(f.link->Close().ok());
        ASSERT_TRUE(f.link->Close().ok()); // nothing open: no error
        char b;
        auto read = f.link->Read(&b, 1);
        auto write = f.link->Write("x");
        ASSERT_FALSE(read.ok());
        ASSERT_FALSE(write.ok());
        const char *text =
            tcp ? "TCP connection is not established (nil)" : "Serial connection is not open (nil)";
        EXPECT_EQ(read.error().text(), text);
        EXPECT_EQ(write.error().text(), text);
        EXPECT_TRUE(isConnectionError(read.error()));
        EXPECT_FALSE(f.link->IsConnected());
    }
}

// A serial link refuses a deadline with an error instead of ignoring it, so a caller cannot
// believe a time limit is in force. The detail stays reachable through as<NetOpDetail>(), with the
// operation name "set".
TEST(Link, DeadlinesAndAddressesBelongToTcpOnly) {
    LinkFixture f;
    f.open();
    auto set = f.link->SetReadDeadline(f.clock.steadyNow());
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().text(), "set wrap: deadline not supported");
    ASSERT_NE(set.error().as<NetOpDetail>(), nullptr);
    EXPECT_EQ(set.error().as<NetOpDetail>()->op, "set");
    EXPECT_EQ(f.link->RemoteAddr(), "");
    EXPECT_EQ(f.link->LocalAddr(), "");
}

TEST(Link, ASerialReadWaitsFiveSecondsForItsFirstByte) {
    LinkFixture f;
    f.open();
    char b = 0;
    auto start = f.clock.steadyNow();
    auto silent = f.link->Read(&b, 1);
    ASSERT_FALSE(silent.ok());
    EXPECT_TRUE(silent.error().is(ErrNoByteFromDevice));
    // With nothing sent, the read gives up after 5.5 s of simulated time, not exactly 5, and
    // reports that no byte came, which the table at the end keeps apart from connection errors.
    EXPECT_EQ(f.clock.steadyNow() - start, 5500ms);

    // The byte is scheduled 2 s ahead, and the read must return as soon as it arrives instead of
    // waiting out the full period.
    f.device.send("A", 2s);
    start = f.clock.steadyNow();
    auto got = f.link->Read(&b, 1);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(b, 'A');
    EXPECT_EQ(f.clock.steadyNow() - start, 2s);
}

// Five bytes are asked for and three arrive before the peer hangs up. The call fails, yet the
// three bytes stay in the output, so a caller can still see what was received.
TEST(Link, ReadFullReportsWhatCameBeforeTheStreamEnded) {
    LinkFixture f(DeviceFamily::Datecs, true);
    f.open();
    f.device.send("abc");
    f.device.hangUp();
    ASSERT_TRUE(f.link->SetReadDeadline(f.clock.steadyNow() + 1s).ok());
    std::string out;
    auto full = f.link->readFull(out, 5);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(out, "abc");
    EXPECT_TRUE(isConnectionError(full.error()));
}

// Separates a broken stream from a device that is silent or answers badly over a working one. NAK,
// a wrong checksum and a missing byte must stay false, or they would be taken for a lost
// connection.
TEST(Link, ConnectionErrorsAreTheBrokenStreamsOnly) {
    struct Case {
        const char *name;
        Error err;
        bool connection;
    };
    // Wrapping must not change the verdict in either direction, as the wrapped end of stream, path
    // error and missing byte show. The broken pipe and reset entries carry nothing but text, so
    // they are recognised by message, and the mixed capitals of the latter require a comparison
    // that ignores case.
    const Case cases[] = {
        {"broken pipe", Error("write tcp a->b: write: broken pipe"), true},
        {"i/o timeout", netOpError("read", "tcp", "a", "b", ErrIoTimeout), true},
        {"end of stream", ErrEOF, true},
        {"unexpected end", Error::wrap(ErrUnexpectedEOF, "citire"), true},
        {"serial missing", ErrSerialNotOpen, true},
        {"path error wrapped", Error::wrap(systemError("open", "/dev/ttyUSB0", ENODEV), "x"), true},
        {"reset", Error("read: Connection Reset By Peer"), true},
        {"no byte", ErrNoByteFromDevice, false},
        {"wrapped no byte", Error::wrap(ErrNoByteFromDevice, "x"), false},
        {"NAK", ErrNak, false},
        {"checksum", Error("checksum la response incorect"), false},
        {"timed out", Error("TIMED_OUT"), false},
        {"n == 0", Error("n == 0"), false},
        {"raw data", Error("raw data is null, nu s-a putut encoda"), false},
    };
    // EXPECT with the case name lets the loop go on after a mismatch, so one run shows all the
    // misclassified errors.
    for (const auto &c : cases)
        EXPECT_EQ(isConnectionError(c.err), c.connection) << c.name;
}

} // namespace
} // namespace morvane::device
