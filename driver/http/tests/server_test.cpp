// The server engine over real loopback sockets: request bodies within their limit, keep-alive
// and streamed replies, the client that leaves while its handler runs, the read time-out and
// the write deadline, the bounded handler pool, and the shutdown that waits for requests in
// progress only within its limit.
#include "morvane/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "http_test_support.h"
#include "morvane/http/router.h"
#include "morvane/testing/http_client.h"

namespace morvane::http {
namespace {

using namespace std::chrono_literals;
using morvane::testing::HttpConnection;
using morvane::testing::httpRequest;
using morvane::testing::rawRequest;
using ::testing::HasSubstr;

// Polls `done` for up to 10 s.
bool waitUntil(const std::function<bool()> &done) {
    // 1000 rounds of 10 ms make up the 10 s. The condition is tested before each sleep, so one
    // that already holds costs no wait, and once more after the last sleep.
    for (int i = 0; i < 1000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// A latch a handler waits on and the test opens.
struct Gate {
    // The future is shared so that several handler threads can wait on one gate. Once open it
    // stays open, and later waits return at once; a promise takes its value a single time, so
    // open() may be called once per gate.
    std::promise<void> opened;
    std::shared_future<void> wait = opened.get_future().share();
    void open() { opened.set_value(); }
};

// Runs one server per test, with Serve on a thread of its own. TearDown runs after the test body's
// locals are gone, so a handler that captured a gate or promise by reference must be released and
// finished with it before the body ends.
class Engine : public ::testing::Test {
protected:
    void start(Handler handler, ServerOptions options = {}) {
        // Tests that set no limit get 16 bytes, small enough for a short literal to reach it.
        if (!options.bodyLimit)
            options.bodyLimit = [](const Request &) { return size_t{16}; };
        server_ =
            Server::Create("127.0.0.1:0", std::move(handler), std::move(options), log_.logger);
        // Listening comes before Serve starts, so the port is bound and known before a test
        // connects. Port 0 in the address lets the system choose a free one, which keeps parallel
        // runs from colliding.
        auto port = server_->Listen();
        ASSERT_TRUE(port.ok()) << port.error().text();
        port_ = *port;
        // The task holds its own shared pointer, so the server outlives the Serve call whatever
        // becomes of the fixture's pointer.
        serving_ = std::async(std::launch::async, [s = server_] { return s->Serve(); });
    }
    void TearDown() override {
        // A test that never called start has nothing to stop. Otherwise Shutdown is asked for even
        // if the test already did so, its result ignored, and Serve must then return with
        // ErrServerClosed within 10 s.
        if (!server_)
            return;
        (void)server_->Shutdown(2s);
        ASSERT_EQ(serving_.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(serving_.get().error().is(ErrServerClosed));
    }

    testing::RecordingLogger log_;
    std::shared_ptr<Server> server_;
    std::future<Status> serving_;
    int port_ = 0;
};

// Echoes what the handler saw of the request.
void echo(ResponseWriter &w, Request &r) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(r.Method + " " + r.Path + " ?" + r.RawQuery + " body=" + r.Body +
                  (r.BodyComplete ? " complete" : " cut") + " from=" + r.RemoteAddr);
}

TEST_F(Engine, TheHandlerSeesTheDecodedPathTheQueryAndTheBodyWithinItsLimit) {
    start(echo);
    // The body is exactly 16 bytes, the fixture's limit, and still counts as complete. The path
    // reaches the handler decoded (%20 becomes a space), while the query stays raw and keeps its
    // %41.
    auto reply = httpRequest(port_, "POST", "/a%20b/c?x=1&y=%41", {}, "sixteen bytes ok");
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.body, HasSubstr("POST /a b/c ?x=1&y=%41 body=sixteen bytes ok complete"));
    EXPECT_THAT(reply.body, HasSubstr("from=127.0.0.1:"));
}

TEST_F(Engine, ABodyPastTheLimitIsReadOneBytePastItAndTheConnectionThenCloses) {
    std::promise<Request> seen;
    start([&](ResponseWriter &w, Request &r) {
        // The request is copied into the promise because the test looks at it after the handler
        // has returned.
        seen.set_value(r);
        (void)w.Write("ok");
    });
    HttpConnection c(port_);
    std::string body(5000, 'x');
    c.send(rawRequest(port_, "POST", "/", {}, body));
    auto reply = c.read();
    ASSERT_TRUE(reply);
    // Only 17 of the 5000 bytes are handed on. The connection cannot be reused, since the rest of
    // the body would stand where the next request's head is expected.
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());
    Request r = seen.get_future().get();
    // The limit is 16, so the seventeenth byte is what tells a body that is too long from one that
    // just fits. BodySize still reports the full 5000.
    EXPECT_EQ(r.Body, std::string(17, 'x'));
    EXPECT_FALSE(r.BodyComplete);
    EXPECT_EQ(r.BodySize(), 5000u);
}

TEST_F(Engine, AChunkedBodyAndAnExpectedContinueAreRead) {
    start(echo);
    HttpConnection c(port_);
    c.send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    // The chunks of 3 and 2 bytes arrive joined as "abcde", without their framing. The next
    // request goes over the same connection, so the closing zero chunk must have been consumed
    // exactly.
    auto chunked = c.read();
    ASSERT_TRUE(chunked);
    EXPECT_THAT(chunked->body, HasSubstr("body=abcde complete"));

    c.send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    // The 100 Continue comes before the body is sent; the reader skips it.
    std::this_thread::sleep_for(50ms);
    c.send("xyz");
    auto expected = c.read();
    ASSERT_TRUE(expected);
    EXPECT_THAT(expected->body, HasSubstr("body=xyz complete"));
}

TEST_F(Engine, KeepAliveServesSeveralRequestsAndALongReplyArrivesWhole) {
    std::string big(300000, 'b');
    // The letter changes every 1000 bytes, so a piece that is lost or out of place shows up in the
    // comparison, which a run of one letter would hide.
    for (size_t i = 0; i < big.size(); i += 1000)
        big[i] = char('a' + (i / 1000) % 26);
    start([&](ResponseWriter &w, Request &r) {
        if (r.Path == "/big") {
            // 300000 bytes in steps of 7000 take 43 writes; substr cuts the last one to the
            // remaining 6000.
            for (size_t i = 0; i < big.size(); i += 7000)
                ASSERT_TRUE(w.Write(std::string_view(big).substr(i, 7000)).ok());
            return;
        }
        (void)w.Write("small " + r.Path);
    });
    HttpConnection c(port_);
    // The three requests are sent without waiting for replies, so the server must answer them in
    // order on the one connection.
    c.send(rawRequest(port_, "GET", "/one"));
    c.send(rawRequest(port_, "GET", "/big"));
    c.send(rawRequest(port_, "GET", "/two"));
    auto one = c.read(), longOne = c.read(), two = c.read();
    ASSERT_TRUE(one && longOne && two);
    EXPECT_EQ(one->body, "small /one");
    // "small /one" is 10 bytes. A short reply gets its length worked out by the server, whereas
    // the long one goes out in chunks because its handler stated no length.
    EXPECT_EQ(one->header("Content-Length"), "10");
    EXPECT_EQ(longOne->header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(longOne->body, big);
    EXPECT_EQ(two->body, "small /two");
}

TEST_F(Engine, AClientThatLeavesEndsTheRequestContextAndItsWritesFail) {
    std::promise<Status> write;
    std::promise<bool> ended;
    start([&](ResponseWriter &w, Request &r) {
        // waitFor gives true when the context ended and false when the 10 s ran out, so the value
        // shows that the client's departure was noticed. The write comes afterwards, when the
        // connection is known to be gone.
        ended.set_value(r.ctx.waitFor(10s));
        write.set_value(w.Write("too late"));
    });
    {
        // The inner scope closes the client at its end. The 100 ms pause lets the request reach
        // its handler first, so that the client leaves while the handler is waiting.
        HttpConnection c(port_);
        c.send(rawRequest(port_, "GET", "/wait"));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(ended.get_future().get());
    Status written = write.get_future().get();
    ASSERT_FALSE(written.ok());
    EXPECT_THAT(written.error().text(), HasSubstr("connection closed by the client"));
}

TEST_F(Engine, ARequestHeadThatDoesNotArriveWithinTheReadTimeOutEndsTheConnection) {
    ServerOptions options;
    options.readTimeout = 200ms;
    start(echo, options);
    HttpConnection c(port_);
    // The blank line that ends a head is missing, so no request is complete and echo is not
    // called. The 200 ms time-out is what closes the connection, well inside the 5 s the test
    // allows.
    c.send("GET / HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(c.closedByServer(5s));
}

TEST_F(Engine, AWriteAfterTheWriteDeadlineFailsUnlessTheHandlerMovedIt) {
    ServerOptions options;
    options.writeTimeout = 100ms;
    std::promise<std::string> outcome;
    start(
        [&](ResponseWriter &w, Request &r) {
            if (r.Path == "/moved") {
                EXPECT_TRUE(SetWriteDeadline(w, std::chrono::steady_clock::now() + 10s).ok());
            }
            // The sleep of 200 ms outlasts the write time-out of 100 ms, so the deadline has
            // passed by the time of the write. For "/moved" it was set 10 s ahead beforehand, and
            // the same write succeeds.
            std::this_thread::sleep_for(200ms);
            // Past the reply buffer, so the write goes to the connection now.
            Status s = w.Write(std::string(100000, 'x'));
            outcome.set_value(s.ok() ? "ok" : s.error().text());
        },
        options);
    HttpConnection late(port_);
    late.send(rawRequest(port_, "GET", "/late"));
    EXPECT_THAT(outcome.get_future().get(), HasSubstr("i/o timeout"));
    EXPECT_TRUE(late.closedByServer());

    // A promise can be set once and hands out its future once, so the second request needs a fresh
    // one. The first result has been read by now.
    outcome = {};
    auto moved = httpRequest(port_, "GET", "/moved");
    EXPECT_EQ(moved.status, 200);
    EXPECT_EQ(moved.body.size(), 100000u);
}

TEST_F(Engine, HandlersBeyondThePoolBoundWaitForAFreeThread) {
    ServerOptions options;
    options.handlerThreads = 2;
    Gate gate;
    std::atomic<int> running{0}, most{0};
    start(
        [&](ResponseWriter &w, Request &) {
            // The increment returns the count with this handler included, and the highest value
            // seen is kept in most. Handlers then block at the gate, which holds their threads for
            // as long as the test wants.
            int now = ++running;
            most = std::max(most.load(), now);
            gate.wait.wait();
            --running;
            (void)w.Write("done");
        },
        options);
    std::vector<std::future<int>> replies;
    for (int i = 0; i < 4; ++i)
        replies.push_back(std::async(std::launch::async,
                                     [this] { return httpRequest(port_, "GET", "/").status; }));
    // Four clients ask and two threads exist. After 300 ms two handlers must be inside and two
    // requests queued; most is checked again at the end, once the queued pair has run too.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(running.load(), 2);
    gate.open();
    for (auto &r : replies)
        EXPECT_EQ(r.get(), 200);
    EXPECT_EQ(most.load(), 2);
}

TEST_F(Engine, AnExceptionThatEscapesAHandlerClosesItsConnectionAndTheServerGoesOn) {
    start([](ResponseWriter &w, Request &r) {
        if (r.Path == "/boom")
            throw std::runtime_error("boom");
        (void)w.Write("fine");
    });
    HttpConnection c(port_);
    c.send(rawRequest(port_, "GET", "/boom"));
    // No reply arrives for the request whose handler threw. The next request uses a new connection
    // and is answered, which shows that the exception took down neither the server nor its handler
    // threads.
    EXPECT_FALSE(c.read(5s));
    EXPECT_EQ(httpRequest(port_, "GET", "/").body, "fine");
    // Exactly one log line names the failure, and the last record carries the exception's text.
    // The good request that followed must therefore have logged nothing after it.
    ASSERT_EQ(log_.log->starting("http: panic serving 127.0.0.1:").size(), 1u);
    EXPECT_THAT(log_.log->records().back().line, HasSubstr("\"panic\":\"boom\""));
}

TEST_F(Engine, ShutdownClosesIdleConnectionsAndLetsARequestInProgressFinish) {
    Gate gate;
    std::promise<void> inHandler;
    start([&](ResponseWriter &w, Request &) {
        inHandler.set_value();
        gate.wait.wait();
        (void)w.Write("finished");
    });
    HttpConnection idle(port_);
    HttpConnection busy(port_);
    busy.send(rawRequest(port_, "GET", "/"));
    // Waiting here makes sure the busy request is inside its handler before the shutdown starts;
    // otherwise its connection might still count as idle and be closed.
    inHandler.get_future().wait();
    // Shutdown blocks until the busy request is done, and the gate is opened further down by this
    // same thread, so the call has to run on another one.
    auto stopped = std::async(std::launch::async, [this] { return server_->Shutdown(5s); });
    // This check comes before the connection attempt because it waits until the shutdown is really
    // under way; the refusal to accept could otherwise be tested too early.
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_THROW(HttpConnection{port_}, std::runtime_error); // no longer accepting
    gate.open();
    auto reply = busy.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "finished");
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(stopped.get().ok());
}

// A request still at work when the shutdown's limit runs out is told the server stops, keeps
// its connection and context and replies; Close then waits for it.
TEST_F(Engine, ARequestLeftAtTheShutdownsLimitIsToldToStopAndStillReplies) {
    std::promise<void> inHandler;
    std::promise<bool> stopped, cancelledEarly;
    start([&](ResponseWriter &w, Request &r) {
        inHandler.set_value();
        // Two signals are told apart: stop announces that the server is stopping, while ctx ends
        // the request itself. After the 200 ms limit the first must be set and the second not yet.
        stopped.set_value(r.stop.waitFor(30s));
        cancelledEarly.set_value(r.ctx.done());
        // Keeps the handler at work for a while after the stop, so that Close has something to
        // wait for; 100 ms is well within its 5 s, and it returns true.
        std::this_thread::sleep_for(100ms);
        (void)w.Write("finished after the stop");
    });
    HttpConnection busy(port_);
    busy.send(rawRequest(port_, "GET", "/"));
    inHandler.get_future().wait();
    Status shut = server_->Shutdown(200ms);
    ASSERT_FALSE(shut.ok());
    EXPECT_TRUE(shut.error().is(ErrDeadlineExceeded));
    EXPECT_TRUE(stopped.get_future().get());
    EXPECT_FALSE(cancelledEarly.get_future().get());
    EXPECT_TRUE(server_->Close(5s));
    auto reply = busy.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "finished after the stop");
    EXPECT_EQ(reply->header("Connection"), "close");
}

TEST_F(Engine, CloseGivesUpAfterItsLimitAndEndsTheContextsLeft) {
    std::promise<bool> cancelled;
    // The handler waits on its context and ignores the stop signal, so the shutdown runs into its
    // 200 ms limit. Its own 30 s limit would yield false, so a true value proves that the context
    // was ended from outside.
    start([&](ResponseWriter &, Request &r) { cancelled.set_value(r.ctx.waitFor(30s)); });
    HttpConnection busy(port_);
    busy.send(rawRequest(port_, "GET", "/"));
    // Another connection has sent half a request: no handler of its own, it is closed at once.
    HttpConnection reading(port_);
    reading.send("GET / HTTP/1.1\r\nHost: x\r\n");
    // The server must have read the half request before the shutdown begins, so that the case
    // tested is a head in progress and not a connection that has sent nothing.
    ASSERT_TRUE(reading.readByServer());
    std::this_thread::sleep_for(100ms);
    Status stopped = server_->Shutdown(200ms);
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(stopped.error().is(ErrDeadlineExceeded));
    EXPECT_TRUE(reading.closedByServer());
    // False means that the limit passed with the handler still at work. The context is ended all
    // the same, which releases the handler, and the busy client loses its connection without a
    // reply.
    EXPECT_FALSE(server_->Close(200ms));
    EXPECT_TRUE(cancelled.get_future().get());
    EXPECT_TRUE(busy.closedByServer());
}

TEST_F(Engine, AHandlerThatIgnoresItsContextDoesNotHoldTheStopPastItsBound) {
    Gate gate;
    std::promise<void> inHandler, handlerDone;
    ServerOptions options;
    options.endLimit = 50ms;
    start(
        [&](ResponseWriter &w, Request &) {
            inHandler.set_value();
            // Neither stop nor ctx is looked at, so nothing the server does can move this handler.
            // Shutdown and Close must both return without it, reporting the expired deadline and
            // false.
            gate.wait.wait();
            (void)w.Write("late");
            handlerDone.set_value();
        },
        options);
    HttpConnection busy(port_);
    busy.send(rawRequest(port_, "GET", "/"));
    inHandler.get_future().wait();
    // The handler is let go only once the stop returned.
    Status stopped = server_->Shutdown(50ms);
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(stopped.error().is(ErrDeadlineExceeded));
    EXPECT_FALSE(server_->Close(50ms));
    EXPECT_TRUE(busy.closedByServer());
    gate.open();
    // The gate and the promises are locals of this test and the handler refers to them, so the
    // test may not end before the handler has passed its last use of them.
    handlerDone.get_future().wait();
}

// A client that asks and never reads, with a small receive buffer: a reply far larger than
// what the sockets hold cannot all be written while it does not read.
class NonReadingClient {
public:
    NonReadingClient(int port, const std::string &request)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // The receive buffer is made small before connecting, because the window offered to the
        // server is settled when the connection is set up.
        int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The request has to go out in one send; a short count is treated as a failure like an
        // error. MSG_NOSIGNAL turns a broken connection into an error return in place of a SIGPIPE
        // that would end the process.
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size()))
            throw std::runtime_error("the client could not ask");
    }
    ~NonReadingClient() { ::close(fd_); }

private:
    int fd_;
};

// The handler hands its reply over and its thread serves the next request.
TEST_F(Engine, AClientThatDoesNotReadItsReplyHoldsNoHandlerThread) {
    ServerOptions options;
    // With a single thread, one handler stuck on a stalled client would be enough to block the
    // small request for good.
    options.handlerThreads = 1;
    std::atomic<int> returned{0};
    start(
        [&](ResponseWriter &w, Request &r) {
            if (r.Path == "/big") {
                // Sixteen writes of 1 MiB give 16 MiB per client, 48 MiB for the three. That is
                // far beyond the socket buffers, so the unsent part has to wait somewhere other
                // than in the handler.
                for (int i = 0; i < 16; ++i)
                    (void)w.Write(std::string(1 << 20, 'x'));
            } else {
                (void)w.Write("small");
            }
            ++returned;
        },
        options);
    // The clients must stay alive until the end, since destroying one closes its socket and would
    // end the stall. Unique pointers let the vector grow without copying an object that owns a
    // descriptor.
    std::vector<std::unique_ptr<NonReadingClient>> stalled;
    for (int i = 0; i < 3; ++i)
        stalled.push_back(
            std::make_unique<NonReadingClient>(port_, rawRequest(port_, "GET", "/big")));
    auto reply = httpRequest(port_, "GET", "/small");
    EXPECT_EQ(reply.body, "small");
    // The three large replies and the small one: every handler has returned although no stalled
    // client has read a byte.
    EXPECT_EQ(returned.load(), 4);
}

TEST_F(Engine, AFileHandedToTheConnectionIsSentAsTheClientReadsIt) {
    testing::TempDir dir("morvane-engine");
    std::string content(3 << 20, 'f');
    // One differing byte in 3 MiB of 'f' fixes a position, so that content sent from a wrong
    // offset does not compare equal by accident.
    content[12345] = 'g';
    testing::writeFile(dir.path() / "f.txt", content);
    start([&](ResponseWriter &w, Request &) {
        int fd = ::open((dir.path() / "f.txt").c_str(), O_RDONLY | O_CLOEXEC);
        // The length is stated before the file is handed over, as the head must go out ahead of
        // the content. The handler does not close the descriptor itself, since sending goes on at
        // the pace of the client.
        w.Header().Set("Content-Length", std::to_string(content.size()));
        EXPECT_TRUE(w.SendFile(fd, content.size()));
    });
    auto reply = httpRequest(port_, "GET", "/");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, content);
}

// Requests of the routes that never use the device run apart from device requests that wait.
TEST_F(Engine, AQuickLaneRequestIsNotQueuedBehindDeviceWaiters) {
    ServerOptions options;
    options.handlerThreads = 2;
    options.quickLane = [](const Request &r) { return r.Path == "/home"; };
    Gate gate;
    std::atomic<int> waiting{0};
    start(
        [&](ResponseWriter &w, Request &r) {
            if (r.Path != "/home") {
                ++waiting;
                gate.wait.wait();
            }
            (void)w.Write("ok " + r.Path);
        },
        options);
    std::vector<std::future<int>> waiters;
    for (int i = 0; i < 5; ++i)
        waiters.push_back(std::async(
            std::launch::async, [this] { return httpRequest(port_, "POST", "/device").status; }));
    // Both threads must be held at the gate before "/home" is asked for. The count stops at 2
    // while the gate is shut: of the five device requests, three stay queued. The quick request is
    // then answered with the gate still closed.
    while (waiting.load() < 2)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(httpRequest(port_, "GET", "/home").body, "ok /home");
    gate.open();
    for (auto &w : waiters)
        EXPECT_EQ(w.get(), 200);
}

TEST_F(Engine, AtTheConnectionCapTheOldestIdleConnectionMakesRoom) {
    ServerOptions options;
    // Three connections and 1 MiB for request bodies. The options are copied into the server, but
    // the limits are behind a shared pointer, so the counts read here are the server's own.
    options.limits = std::make_shared<ServerLimits>(3, 1 << 20);
    Gate gate;
    start(
        [&](ResponseWriter &w, Request &r) {
            if (r.Path == "/hold")
                gate.wait.wait();
            (void)w.Write("ok");
        },
        options);
    HttpConnection oldest(port_);
    // A short gap gives the two idle connections distinct ages, so which of them is the oldest is
    // not left to chance.
    std::this_thread::sleep_for(20ms);
    HttpConnection idle(port_);
    HttpConnection busy(port_);
    busy.send(rawRequest(port_, "GET", "/hold"));
    // Gives the held request time to reach its handler; from then on its connection is at work and
    // cannot be chosen to make room.
    std::this_thread::sleep_for(100ms);
    // A fourth: the oldest idle one goes, and the new one is served.
    HttpConnection fourth(port_);
    EXPECT_TRUE(oldest.closedByServer());
    fourth.send(rawRequest(port_, "GET", "/"));
    auto reply = fourth.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ok");
    EXPECT_EQ(options.limits->openConnections(), 3u);
    // With every connection at work, a new one is turned away at once.
    idle.send(rawRequest(port_, "GET", "/hold"));
    fourth.send(rawRequest(port_, "GET", "/hold"));
    std::this_thread::sleep_for(100ms);
    HttpConnection refused(port_);
    EXPECT_TRUE(refused.closedByServer());
    gate.open();
    EXPECT_TRUE(busy.read());
    EXPECT_TRUE(idle.read());
    EXPECT_TRUE(fourth.read());
    EXPECT_EQ(options.limits->openConnections(), 3u);
}

// A client that sends part of a head and then a byte now and then is closed at the head
// time-out, counted from its first byte; one that has sent nothing waits for the read time-out.
TEST_F(Engine, ARequestHeadMustArriveWithinTheHeadTimeOutOfItsFirstByte) {
    ServerOptions options;
    options.readTimeout = 10s;
    options.headTimeout = 300ms;
    start(echo, options);
    HttpConnection silent(port_);
    HttpConnection dribbling(port_);
    dribbling.send("POST /bonuri HTTP/1.1\r\nHost: x\r\n");
    auto began = std::chrono::steady_clock::now();
    bool closed = false;
    for (int i = 0; i < 20 && !closed; ++i) {
        // Once the server has closed the connection, a send may throw. That is an expected end of
        // the loop, so the exception is swallowed and closedByServer decides.
        try {
            dribbling.send("X");
        } catch (const std::exception &) {
        }
        closed = dribbling.closedByServer(100ms);
    }
    EXPECT_TRUE(closed);
    // A byte goes out about every 100 ms and must not renew the 300 ms allowance. The bound of
    // 1500 ms is far below the read time-out of 10 s, so the head time-out must be what ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
    EXPECT_FALSE(silent.closedByServer(50ms));
    // The silent one still gets its answer, and a head sent at once is read whole.
    silent.send(rawRequest(port_, "GET", "/late"));
    auto reply = silent.read();
    ASSERT_TRUE(reply);
    EXPECT_THAT(reply->body, HasSubstr("GET /late"));
}

// One client address may keep only so many connections that are sending a head: one more
// closes its oldest such connection, and leaves other addresses and its own connections that
// are idle alone.
TEST_F(Engine, AClientAddressWithTooManyHeadsInProgressLosesItsOldestForANewOne) {
    ServerOptions options;
    options.peerHeadLimit = 3;
    start(echo, options);
    HttpConnection served(port_, "127.0.0.1", "127.0.0.2");
    served.send(rawRequest(port_, "GET", "/a"));
    ASSERT_TRUE(served.read());
    std::vector<std::unique_ptr<HttpConnection>> heads;
    for (int i = 0; i < 3; ++i) {
        heads.push_back(std::make_unique<HttpConnection>(port_, "127.0.0.1", "127.0.0.2"));
        heads.back()->send("GET / HTTP/1.1\r\n");
        // Each head must have been read before the next client starts, which makes heads[0] the
        // oldest beyond doubt.
        ASSERT_TRUE(heads.back()->readByServer());
    }
    HttpConnection other(port_, "127.0.0.1", "127.0.0.3");
    other.send("GET / HTTP/1.1\r\n");
    ASSERT_TRUE(other.readByServer());
    HttpConnection silent(port_, "127.0.0.1", "127.0.0.2");
    HttpConnection fourth(port_, "127.0.0.1", "127.0.0.2");
    // Connecting alone does not count: the fourth client and the silent one have sent nothing yet,
    // so the three heads stay within the limit. It is the first bytes of the fourth that push
    // heads[0] out.
    EXPECT_FALSE(heads[0]->closedByServer(50ms));
    fourth.send(rawRequest(port_, "GET", "/b"));
    EXPECT_TRUE(heads[0]->closedByServer(2s));
    EXPECT_FALSE(heads[1]->closedByServer(50ms));
    EXPECT_FALSE(other.closedByServer(50ms));
    EXPECT_FALSE(silent.closedByServer(50ms));
    auto reply = fourth.read();
    ASSERT_TRUE(reply);
    EXPECT_THAT(reply->body, HasSubstr("GET /b"));
    served.send(rawRequest(port_, "GET", "/c"));
    EXPECT_TRUE(served.read());
}

// At the cap, a connection still sending its head makes room as an idle one does: the one that
// has waited longest goes.
TEST_F(Engine, AtTheConnectionCapTheOldestConnectionStillSendingItsHeadMakesRoom) {
    ServerOptions options;
    options.limits = std::make_shared<ServerLimits>(2, 1 << 20);
    start(echo, options);
    HttpConnection oldest(port_, "127.0.0.1", "127.0.0.2");
    oldest.send("POST /bonuri HTTP/1.1\r\n");
    ASSERT_TRUE(oldest.readByServer());
    std::this_thread::sleep_for(20ms);
    HttpConnection newer(port_, "127.0.0.1", "127.0.0.3");
    newer.send("POST /bonuri HTTP/1.1\r\n");
    ASSERT_TRUE(newer.readByServer());
    // The third connection exceeds the cap of 2 with no finished request on either of the others.
    // The first is 20 ms older and goes; the newer one must still be open after the new client has
    // been served.
    HttpConnection client(port_);
    EXPECT_TRUE(oldest.closedByServer(2s));
    client.send(rawRequest(port_, "GET", "/ok"));
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_THAT(reply->body, HasSubstr("GET /ok"));
    EXPECT_FALSE(newer.closedByServer(50ms));
}

// Clients from elsewhere that hold every shared place turn away others from elsewhere, while
// clients on this computer still get in through the server's reserve, and a second server of
// the process through its own.
TEST_F(Engine, ClientsFromElsewhereNeverTakeTheReservesOfTheServers) {
    auto limits = std::make_shared<ServerLimits>(12, 1 << 20);
    ServerOptions options;
    options.limits = limits;
    options.reservedConnections = 2;
    options.ownClient = [](std::string_view host) { return host == "127.0.0.1"; };
    Gate gate;
    Handler held = [&](ResponseWriter &w, Request &r) {
        if (r.Path == "/hold")
            gate.wait.wait();
        (void)w.Write("ok " + r.Path);
    };
    start(held, options);
    // Both servers are given the same limits object and the same handler, which makes them compete
    // for one pool of 12 places. The fixture stops only its own server, so the test has to shut
    // this one down itself.
    auto second = Server::Create("127.0.0.1:0", held, options, log_.logger);
    auto secondPort = second->Listen();
    ASSERT_TRUE(secondPort.ok());
    second->ServeInTask("second", false, nullptr, nullptr, log_.logger);
    // Two servers reserve 2 places each, so 12 - 2 * 2 = 8 are shared. The eight outside clients
    // below fill exactly these.
    ASSERT_EQ(limits->sharedCap(), 8u);

    std::vector<std::unique_ptr<HttpConnection>> outside;
    for (int i = 0; i < 8; ++i) {
        std::string from = "127.0.0." + std::to_string(10 + i);
        outside.push_back(std::make_unique<HttpConnection>(port_, "127.0.0.1", from.c_str()));
        outside.back()->send(rawRequest(port_, "GET", "/hold"));
    }
    // The next client must come after all eight have been counted, or it could take a shared place
    // itself. They are held at the gate, so none is idle and can be dropped for it.
    ASSERT_TRUE(waitUntil([&] { return limits->openConnections() == 8; }));
    HttpConnection turnedAway(port_, "127.0.0.1", "127.0.0.30");
    EXPECT_TRUE(turnedAway.closedByServer(2s));
    // One client of this computer gets through on either port while the shared places are still
    // full, the gate being shut until after the loop.
    for (int port : {port_, *secondPort}) {
        HttpConnection own(port);
        own.send(rawRequest(port, "GET", "/own"));
        auto reply = own.read();
        ASSERT_TRUE(reply) << port;
        EXPECT_EQ(reply->body, "ok /own");
    }
    gate.open();
    for (auto &c : outside)
        EXPECT_TRUE(c->read());
    outside.clear();
    (void)second->Shutdown(2s);
}

// A request the server is told never waits is answered by the I/O thread: no handler thread
// starts for it.
TEST_F(Engine, ARequestThatNeverWaitsIsAnsweredWithoutAHandlerThread) {
    ServerOptions options;
    // The predicate is a promise that the handler does not block: it runs on the I/O thread, which
    // would serve no other connection in the meantime.
    options.immediate = [](const Request &r) { return r.Path == "/home"; };
    start(echo, options);
    HttpConnection c(port_);
    for (int i = 0; i < 3; ++i) {
        c.send(rawRequest(port_, "GET", "/home"));
        auto reply = c.read();
        ASSERT_TRUE(reply);
        EXPECT_THAT(reply->body, HasSubstr("GET /home"));
    }
    // Three requests were answered and no handler thread exists. The first request outside the
    // predicate starts one, and it is still there after its reply, waiting for more work.
    EXPECT_EQ(server_->HandlerThreads(), 0u);
    EXPECT_EQ(httpRequest(port_, "GET", "/other").status, 200);
    EXPECT_EQ(server_->HandlerThreads(), 1u);
}

// Two pipelined requests, the second with a method that is not a token, and then the end of
// the client's sending side, whether it comes while the first request's handler runs or with
// the requests: the connection ends within the read time-out in every order.
TEST_F(Engine, PipelinedRequestsWithAGarbageMethodAndAHalfCloseEndTheConnection) {
    ServerOptions options;
    options.readTimeout = 2s;
    std::atomic<bool> holdFirst{false};
    Gate gate;
    start(
        [&](ResponseWriter &w, Request &r) {
            if (holdFirst.load() && r.Path == "/a")
                gate.wait.wait();
            (void)w.Write("ok " + r.Path);
        },
        options);
    // The control character 0x01 is not allowed in a method. The escape ends before the T because
    // T is not a hexadecimal digit; a letter from A to F in its place would be read as part of the
    // number.
    const std::string bytes =
        rawRequest(port_, "GET", "/a") + "G\x01T /b HTTP/1.1\r\nHost: x\r\n\r\n";
    // In the first pass nothing blocks. In the second the bad request and the end of sending
    // arrive while the first handler is held. The gate is opened in that pass alone, as it can be
    // opened once.
    for (bool held : {false, true}) {
        holdFirst = held;
        HttpConnection c(port_);
        c.send(bytes);
        // Closes the sending side only, so the client can still see how the server ends the
        // connection.
        c.shutdownWrite();
        if (held) {
            std::this_thread::sleep_for(100ms);
            gate.open();
        }
        EXPECT_TRUE(c.closedByServer(5s)) << (held ? "held" : "at once");
    }
}

TEST_F(Engine, ABodyBeyondTheBudgetIsNotReadAndReachesItsHandlerIncomplete) {
    ServerOptions options;
    options.limits = std::make_shared<ServerLimits>(100, 300 * 1024);
    // The limit per body is 1 MiB, well above the sizes used here, so a cut body can be put down
    // to the shared budget of 300 KiB.
    options.bodyLimit = [](const Request &) { return size_t{1} << 20; };
    Gate gate;
    std::promise<void> holding;
    start(
        [&](ResponseWriter &w, Request &r) {
            if (r.Path == "/hold") {
                holding.set_value();
                gate.wait.wait();
            }
            (void)w.Write(std::to_string(r.Body.size()) + (r.BodyComplete ? " whole" : " cut"));
        },
        options);
    HttpConnection first(port_);
    first.send(rawRequest(port_, "POST", "/hold", {}, std::string(200 * 1024, 'a')));
    holding.get_future().wait();
    // With 200 KiB held, another 200 would make 400 and exceed the 300 KiB budget, so that body
    // arrives empty and marked cut. The one of 60 KiB brings the sum to 260 and is read whole.
    EXPECT_EQ(options.limits->bodyBytesHeld(), 200u * 1024);
    EXPECT_EQ(httpRequest(port_, "POST", "/", {}, std::string(200 * 1024, 'b')).body, "0 cut");
    // A small body is taken all the same.
    EXPECT_EQ(httpRequest(port_, "POST", "/", {}, std::string(60 * 1024, 'c')).body,
              std::to_string(60 * 1024) + " whole");
    gate.open();
    // The first reply is read before the last 200 KiB request is sent, so that its share of the
    // budget has been given back and the new body fits.
    auto held = first.read();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body, std::to_string(200 * 1024) + " whole");
    EXPECT_EQ(httpRequest(port_, "POST", "/", {}, std::string(200 * 1024, 'd')).body,
              std::to_string(200 * 1024) + " whole");
    // A chunked body is held as it comes.
    HttpConnection chunked(port_);
    std::string text = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The chunk size is hexadecimal: 0x19000 is 102400 bytes, or 100 KiB. Four of them exceed the
    // budget, but no length is announced, so this shows only while the chunks come in. How much
    // was kept is not checked.
    for (int i = 0; i < 4; ++i)
        text += "19000\r\n" + std::string(0x19000, 'e') + "\r\n";
    chunked.send(text + "0\r\n\r\n");
    auto cut = chunked.read();
    ASSERT_TRUE(cut);
    EXPECT_THAT(cut->body, HasSubstr(" cut"));
    // The budget must return to zero after whole and cut bodies alike. It is polled because the
    // release may come slightly after the client has its reply.
    EXPECT_TRUE(waitUntil([&] { return options.limits->bodyBytesHeld() == 0; }));
}

TEST_F(Engine, HandlerThreadsWithoutWorkEnd) {
    ServerOptions options;
    options.idleThreadLimit = 100ms;
    Gate gate;
    std::atomic<int> running{0};
    start(
        [&](ResponseWriter &w, Request &) {
            ++running;
            gate.wait.wait();
            (void)w.Write("ok");
        },
        options);
    std::vector<std::future<int>> replies;
    for (int i = 0; i < 6; ++i)
        replies.push_back(std::async(std::launch::async,
                                     [this] { return httpRequest(port_, "GET", "/").status; }));
    // All six handlers have to be inside at once, so that no thread can serve two requests and the
    // count is exactly six.
    while (running.load() < 6)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server_->HandlerThreads(), 6u);
    gate.open();
    for (auto &r : replies)
        EXPECT_EQ(r.get(), 200);
    // Threads end after 100 ms without work, some time after the last reply, hence the polling
    // down to zero.
    EXPECT_TRUE(waitUntil([&] { return server_->HandlerThreads() == 0; }));
}

TEST_F(Engine, ListeningOnAPortInUseFails) {
    start(echo);
    auto second = Server::Create("127.0.0.1:" + std::to_string(port_), echo, {}, log_.logger);
    // Creating the server succeeds; the clash appears when it tries to bind. A server that never
    // served can still be shut down without an error.
    auto listened = second->Listen();
    ASSERT_FALSE(listened.ok());
    EXPECT_THAT(listened.error().text(), HasSubstr("address already in use"));
    EXPECT_TRUE(second->Shutdown(1s).ok());
}

TEST(Router, PathsMatchExactlyByTheirSubtreeOrFallToTheCatchAll) {
    Router router;
    auto named = [](std::string name) {
        // The name is captured by value, since the handler is kept by the router and called after
        // this lambda's argument is gone.
        return [name](ResponseWriter &w, Request &) { (void)w.Write(name); };
    };
    router.Handle("/", named("home"));
    // The third argument is the largest request body the route takes, read back through BodyLimit
    // at the end of the test.
    router.Handle("/status", named("status"), 10);
    router.Handle("/raspuns/", named("listing"), 0);
    // "/status" has no closing slash and matches that text alone, so "/status/" and "/Status" fall
    // to "/". "/raspuns/" covers what lies below it. A path with "..", "." or a doubled slash is
    // redirected to its tidy form, whether or not a route of its own exists there.
    struct Case {
        const char *path;
        int status;
        const char *body;
        const char *location;
    } cases[] = {
        {"/status", 200, "status", ""},
        {"/status/", 200, "home", ""},
        {"/Status", 200, "home", ""},
        {"/raspuns/", 200, "listing", ""},
        {"/raspuns/a/b.txt", 200, "listing", ""},
        {"/raspuns", 301, "", "/raspuns/"},
        {"/raspuns/../config.json", 301, "", "/config.json"},
        {"/raspuns//a", 301, "", "/raspuns/a"},
        {"/a/./b/", 301, "", "/a/b/"},
        {"/nothing", 200, "home", ""},
    };
    for (const auto &c : cases) {
        RecordingWriter w;
        Request r;
        r.Method = "GET";
        r.Path = c.path;
        router.ServeHTTP(w, r);
        EXPECT_EQ(w.status, c.status) << c.path;
        // The body is compared for direct answers alone; for a redirect the status and the
        // Location count. An answer of 200 must have no Location, which reads back as an empty
        // string.
        if (c.status == 200) {
            EXPECT_EQ(w.body, c.body) << c.path;
        }
        EXPECT_EQ(w.headers.Get("Location"), c.location) << c.path;
    }
    EXPECT_EQ(router.BodyLimit("/status"), 10u);
    // This path would be answered with a redirect, so no handler would use its body and none is
    // accepted, even though the tidy form is "/status" with its limit of 10.
    EXPECT_EQ(router.BodyLimit("/raspuns/../status"), kNoBody);

    // With no routes there is no catch-all either, and the router answers 404 itself.
    Router bare;
    RecordingWriter w;
    Request r;
    r.Path = "/x";
    bare.ServeHTTP(w, r);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "404 page not found\n");
}

} // namespace
} // namespace morvane::http
