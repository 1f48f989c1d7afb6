// The real transports: TCP on the loopback and a serial port played by a pseudo-terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "morvane/device/stream.h"
#include "morvane/testing/device/link_fixture.h"

namespace morvane::device {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A listening loopback socket on port 0.
class Listener {
public:
    // Binding to port 0 lets the kernel choose a free port, so tests can run side by side. The
    // backlog lets a dial complete before accept is called, which the tests rely on when they dial
    // and accept in one thread.
    explicit Listener(int backlog = 4) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, backlog), 0);
        // An in-out argument: it must hold the size of the buffer before getsockname fills in the
        // chosen port, which is known only after bind.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Blocks until a connection is there. The caller owns the returned descriptor and closes it.
    int accept() { return ::accept(fd_, nullptr, nullptr); }

private:
    int fd_;
    int port_;
};

// The device end of a pseudo-terminal; the driver opens the other end as its serial port.
class Pty {
public:
    // The other end can be opened only after grantpt and unlockpt, so both run before the path is
    // handed out.
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ::grantpt(master_);
        ::unlockpt(master_);
        // ptsname returns a static buffer that a later call overwrites, so the path is copied at
        // once.
        path_ = ::ptsname(master_);
        // Raw mode stops the terminal layer from echoing or translating bytes. Without it 0x03,
        // which a test below sends, could be taken as the interrupt character.
        termios t{};
        ::tcgetattr(master_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(master_, TCSANOW, &t);
    }
    ~Pty() { ::close(master_); }
    const std::string &path() const { return path_; }
    // ASSERT_EQ leaves the function with a plain return, so this method has to return void.
    void send(std::string_view bytes) {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Collects n bytes over as many reads as it takes. After 2 s without input it returns what it
    // has, so a missing byte shows up as a failed comparison and not as a hang.
    std::string receive(size_t n) {
        std::string out;
        while (out.size() < n) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0)
                break;
            char buf[256];
            // Capped at what is still wanted, so bytes beyond n stay queued for the next call.
            ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0)
                break;
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }

private:
    int master_;
    std::string path_;
};

TEST(TcpStream, CarriesBytesBothWaysAndTimesOutAsIoTimeout) {
    Listener server;
    auto dialled = DialTcp(server.address(), 2s, 30s);
    ASSERT_TRUE(dialled.ok()) << dialled.error().text();
    auto conn = *dialled;
    int peer = server.accept();
    ASSERT_TRUE(conn->writeAll("ping", 1s).ok());
    char buf[8] = {};
    ASSERT_EQ(::read(peer, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_EQ(::write(peer, "pong", 4), 4);
    auto got = conn->readSome(buf, sizeof buf, 1s);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(buf, *got), "pong");
    EXPECT_EQ(conn->remoteAddr(), server.address());

    // The peer is open but quiet, so the read runs into its 50 ms limit. The connection outlives
    // the timeout, as the read after the peer's close still gets a proper end of stream.
    auto silent = conn->readSome(buf, sizeof buf, 50ms);
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().text(),
              "read tcp " + conn->localAddr() + "->" + server.address() + ": i/o timeout");
    EXPECT_NE(silent.error().as<NetOpDetail>(), nullptr);
    EXPECT_TRUE(isConnectionError(silent.error()));

    ::close(peer);
    // An orderly close by the peer is reported as ErrEOF at once, not as a timeout after 1 s.
    auto ended = conn->readSome(buf, sizeof buf, 1s);
    ASSERT_FALSE(ended.ok());
    EXPECT_TRUE(ended.error().sameAs(ErrEOF));
}

TEST(TcpStream, ARefusedDialIsAConnectionError) {
    std::string address;
    {
        // The inner scope closes the listener, so its port is known but nobody listens there and
        // the kernel refuses the dial.
        Listener gone;
        address = gone.address();
    }
    auto dialled = DialTcp(address, 1s, 30s);
    ASSERT_FALSE(dialled.ok());
    EXPECT_EQ(dialled.error().text(), "dial tcp " + address + ": connect: connection refused");
    EXPECT_TRUE(isConnectionError(dialled.error()));
}

TEST(TcpStream, ADialLeftUnansweredGivesUpWhenItsContextEnds) {
    // A listener whose queue is full leaves further connection requests unanswered.
    Listener full(0);
    // With a backlog of 0 Linux still queues one finished connection. This dial takes that place,
    // and no accept ever frees it.
    auto queued = DialTcp(full.address(), 2s, 30s);
    ASSERT_TRUE(queued.ok()) << queued.error().text();
    Context cancel = Context::WithCancel(Context::Background());
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        cancel.cancel();
    });
    // The limit of 120 s is far beyond the 100 ms after which the context is cancelled, so a quick
    // end can come only from the cancellation.
    auto dialled = DialTcp(full.address(), 120s, 30s, &cancel);
    // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
    // joinable thread ends the process.
    stopper.join();
    ASSERT_FALSE(dialled.ok());
    EXPECT_TRUE(dialled.error().is(ErrCanceled)) << dialled.error().text();
    EXPECT_EQ(dialled.error().text(), "dial tcp " + full.address() + ": " + ErrCanceled.text());
}

TEST(TcpStream, CloseWakesABlockedRead) {
    Listener server;
    auto conn = *DialTcp(server.address(), 2s, 30s);
    int peer = server.accept();
    auto reader = std::async(std::launch::async, [conn] {
        char b;
        auto start = Steady::now();
        // Nothing is sent and there is no limit, so only the close from the main thread can end
        // this read.
        auto r = conn->readSome(&b, 1, kNoLimit);
        return std::make_pair(r.ok() ? std::string("data") : r.error().text(),
                              Steady::now() - start);
    });
    // Gives the task time to enter the read, so that the close meets a blocked call.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(conn->close().ok());
    auto [text, took] = reader.get();
    EXPECT_THAT(text, ::testing::EndsWith("use of closed network connection"));
    EXPECT_LT(took, 2s);
    char b;
    EXPECT_EQ(::read(peer, &b, 1), 0); // the device sees the connection end at once
    ::close(peer);
}

TEST(SerialStream, ReadsWritesAndReportsSilenceAsNothing) {
    Pty pty;
    auto opened = OpenSerialPort(SerialOptions{pty.path(), 115200, 500ms});
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    auto port = *opened;
    ASSERT_TRUE(port->writeAll("\x01\x02\x03", kNoLimit).ok());
    EXPECT_EQ(pty.receive(3), "\x01\x02\x03");
    pty.send("ok");
    char buf[4];
    auto got = port->readSome(buf, sizeof buf, 500ms);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(buf, *got), "ok");
    auto start = Steady::now();
    // Silence on a serial port is a success with zero bytes, whereas a TCP read that runs out of
    // time returns an error. Callers have to check the count.
    auto silent = port->readSome(buf, sizeof buf, 100ms);
    ASSERT_TRUE(silent.ok());
    EXPECT_EQ(*silent, 0u);
    EXPECT_GE(Steady::now() - start, 100ms);
}

// A read that finds nothing waits for the bytes, and takes what came while it waited.
TEST(SerialStream, AWaitingReadGetsBytesThatComeLater) {
    Pty pty;
    auto port = *OpenSerialPort(SerialOptions{pty.path(), 115200, 500ms});
    auto reader = std::async(std::launch::async, [port] {
        std::string text;
        char buf[8];
        // The five bytes may come in one read or in several, for example ab and then cde, so the
        // loop goes on until it has them all. An error or an empty read ends it, and the
        // comparison then fails.
        while (text.size() < 5) {
            auto got = port->readSome(buf, sizeof buf, 5s);
            if (!got.ok() || *got == 0)
                break;
            text.append(buf, *got);
        }
        return text;
    });
    std::this_thread::sleep_for(50ms);
    pty.send("ab");
    std::this_thread::sleep_for(20ms);
    pty.send("cde");
    EXPECT_EQ(reader.get(), "abcde");
}

TEST(SerialStream, OpensAtAnySpeedAndReportsAMissingPort) {
    Pty pty;
    // 12345 is not one of the standard speeds, so opening must not depend on a fixed table of
    // them.
    EXPECT_TRUE(OpenSerialPort(SerialOptions{pty.path(), 12345, 500ms}).ok());
    auto missing = OpenSerialPort(SerialOptions{"/dev/morvane-no-such-port", 115200, 500ms});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "open /dev/morvane-no-such-port: no such file or directory");
    EXPECT_TRUE(isConnectionError(missing.error()));
}

TEST(SerialStream, OpeningDropsStaleInput) {
    Pty pty;
    {
        // The first handle goes out of scope with the bytes unread, while the Pty stays open for
        // the second opening.
        auto first = *OpenSerialPort(SerialOptions{pty.path(), 115200, 500ms});
        pty.send("stale");
        std::this_thread::sleep_for(50ms);
    }
    auto port = *OpenSerialPort(SerialOptions{pty.path(), 115200, 500ms});
    char buf[8];
    auto got = port->readSome(buf, sizeof buf, 100ms);
    ASSERT_TRUE(got.ok());
    // Had the old input survived, this read would have returned the 5 bytes of stale.
    EXPECT_EQ(*got, 0u);
}

TEST(SerialStream, CloseWakesABlockedRead) {
    Pty pty;
    auto port = *OpenSerialPort(SerialOptions{pty.path(), 115200, 500ms});
    auto reader = std::async(std::launch::async, [port] {
        char b;
        auto start = Steady::now();
        // The 10 s limit is well above the 2 s checked below, so a read that ends in time was
        // woken by the close and not by its limit.
        auto r = port->readSome(&b, 1, 10s);
        return std::make_pair(r.ok() ? std::string("data") : r.error().text(),
                              Steady::now() - start);
    });
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(port->close().ok());
    auto [text, took] = reader.get();
    EXPECT_THAT(text, ::testing::HasSubstr("closed"));
    EXPECT_LT(took, 2s);
}

// The link's Close from another task while the holder of the device lock waits for an answer.
TEST(LinkOverTcp, CloseFromAnotherTaskEndsAWaitingCommand) {
    Listener server;
    DeviceSettings settings{"tcp://" + server.address(), 115200, 30s, true, DeviceFamily::Datecs};
    LinkEnvironment env;
    env.emit = nullptr;
    // The environment keeps only pointers to these three objects. They are declared before the
    // link, so they are destroyed after it.
    LinkSharedState shared;
    CommandTraceState trace;
    PaperEventState paper;
    env.shared = &shared;
    env.trace = &trace;
    env.paperEvents = &paper;
    auto link = *ReadWriteCloserConn::NewClient(FixedSettings(settings), Logger(), env);
    // The peer accepts but never answers, so the command stays in its wait until the link is
    // closed.
    int peer = server.accept();
    auto call = std::async(std::launch::async, [link] {
        auto start = Steady::now();
        auto r = link->SendCommandAndReceive(Command{3, 74, "", true});
        return std::make_pair(r.ok(), Steady::now() - start);
    });
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(link->Close().ok());
    auto [ok, took] = call.get();
    EXPECT_FALSE(ok);
    EXPECT_LT(took, 3s); // within the reconnect gate no dial: the call ends at once
    ::close(peer);
}

} // namespace
} // namespace morvane::device
