/*
 * Checks the pieces a stop is made of: the one-place StopChannel and the signals routed into it,
 * the bounded close of the device, the HTTP server's shutdown, the wait for the device lock, and
 * the watch that listens for a stop between device commands. Signals enter through offer and leave
 * through receive or take, and a watch consumes them on a thread of its own until it is ended.
 * Lock waits run on a fake clock and are counted, while tests that involve threads use short real
 * delays with generous upper limits.
 */
#include "morvane/cli/shutdown.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "morvane/testing/temp_dir.h"
#include "morvane/util/lock_file.h"
#include "run_support.h"

namespace morvane::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The channel has room for one signal. SIGTERM fills it, so SIGINT is refused and lost; once
// SIGTERM has been received the channel is empty and accepts a new offer. take returns at once,
// while receive waits up to its limit.
TEST(StopChannel, HoldsOneRequestAndDropsTheOthers) {
    StopChannel stop;
    EXPECT_EQ(stop.take(), std::nullopt);
    EXPECT_TRUE(stop.offer(SIGTERM));
    EXPECT_FALSE(stop.offer(SIGINT));
    EXPECT_EQ(stop.receive(10ms), SIGTERM);
    EXPECT_EQ(stop.receive(10ms), std::nullopt);
    EXPECT_TRUE(stop.offer(SIGINT));
    EXPECT_EQ(stop.take(), SIGINT);
}

TEST(StopChannel, AWaitEndsWithAnOfferFromAnotherTaskOrWithItsCancel) {
    StopChannel stop;
    std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        stop.offer(SIGINT);
    });
    // Without arguments there is no time limit, so only the offer from the other thread can end
    // this wait.
    EXPECT_EQ(stop.receive(), SIGINT);
    later.join();

    // An eventfd created with count 1 is readable from the start, so the receive below, which has
    // no time limit, ends at once through its cancel descriptor and returns no signal.
    int cancel = eventfd(1, EFD_CLOEXEC);
    EXPECT_EQ(stop.receive(std::nullopt, cancel), std::nullopt);
    close(cancel);
}

TEST(StopChannel, RoutedSignalsLandInTheChannelInsteadOfEndingTheProcess) {
    StopChannel stop;
    RouteStopSignals(stop);
    // raise returns only after the handler has run, so the signal is already in the channel on the
    // next line. Without the routing, it would end the test process.
    raise(SIGTERM);
    raise(SIGINT); // dropped: the channel is full
    EXPECT_EQ(stop.receive(1s), SIGTERM);
    EXPECT_EQ(stop.take(), std::nullopt);
    // Must come before stop goes out of scope, since the handler puts signals into that channel.
    StopRoutingSignals();
    struct sigaction current {};
    // With a null new action, sigaction only reads the current one, which must be the default
    // again.
    sigaction(SIGTERM, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
    EXPECT_EQ(SignalName(SIGINT), "interrupt");
    EXPECT_EQ(SignalName(SIGTERM), "terminated");
}

// What arrives on the input is read and thrown away; only its end counts, and it is offered as
// SIGINT.
TEST(StopWhenInputCloses, TheEndOfInputIsAnInterrupt) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    StopChannel stop;
    std::thread watch([&] { stopWhenInputCloses(fds[0], stop); });
    (void)!write(fds[1], "ignored\n", 8);
    // Closing the write end is what produces the end of input. The read end stays open until the
    // watcher has been joined, so its descriptor cannot vanish under a read.
    close(fds[1]);
    watch.join();
    close(fds[0]);
    EXPECT_EQ(stop.take(), SIGINT);
}

// Covers three closes: one that succeeds and logs nothing, one that fails and is logged with its
// error, and one that blocks and is given up after the limit.
TEST(CloseDevice, ACloseThatFailsOrHangsIsOnlyAWarning) {
    testing::RecordingLogger quick;
    closeDevice([] { return okStatus(); }, quick.logger);
    EXPECT_TRUE(quick.log->records().empty());

    testing::RecordingLogger failing;
    closeDevice([] { return Status(Error("bad descriptor")); }, failing.logger);
    ASSERT_EQ(failing.log->records().size(), 1u);
    EXPECT_EQ(failing.log->records()[0].msg, "Conexiunea cu casa nu s-a inchis corect");
    EXPECT_EQ(failing.log->records()[0].error, "bad descriptor");

    testing::RecordingLogger hanging;
    auto release = std::make_shared<std::promise<void>>();
    auto started = std::chrono::steady_clock::now();
    // The close function owns its shared future, so it can go on waiting after closeDevice has
    // returned without touching locals of this test.
    closeDevice(
        [gate = release->get_future().share()] {
            gate.wait();
            return okStatus();
        },
        hanging.logger, 50ms);
    // The limit passed is 50ms; five seconds leaves room for a slow machine and still shows that
    // the blocked close was not awaited.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(hanging.log->has(LogLevel::Warn,
                                 "Conexiunea cu casa nu s-a inchis in 50ms, probabil o citire "
                                 "asteapta un raspuns de la casa; driverul se opreste fara sa "
                                 "mai astepte."));
    release->set_value(); // the close ends by itself later
}

// The server's graceful shutdown and the close of what it left, as the stop logs them: a
// shutdown that ran out while requests still worked is noted, and the close tells how they
// ended; any other failure is an error.
TEST(HttpServerStop, TheTimeLimitIsNotedAndTheEndOfTheRequestsLeftTold) {
    // closeEnded is what the fake forced close returns. requestsLeft is what shutdownHTTPServer
    // must return, true only when the time limit was hit.
    struct Case {
        const char *name;
        Status shutdown;
        bool closeEnded;
        bool requestsLeft;
        std::vector<std::pair<LogLevel, std::string>> records;
    };
    const Case cases[] = {
        {"graceful", okStatus(), true, false, {{LogLevel::Info, "Server HTTP oprit graceful."}}},
        {"a receipt that then finished",
         ErrDeadlineExceeded,
         true,
         true,
         {{LogLevel::Info, "Eroare la oprirea serverului HTTP"},
          {LogLevel::Info, "Server HTTP oprit dupa terminarea cererilor in curs."}}},
        {"requests that did not end",
         ErrDeadlineExceeded,
         false,
         true,
         {{LogLevel::Info, "Eroare la oprirea serverului HTTP"},
          {LogLevel::Warn, "Server HTTP oprit: cererile care nu s-au terminat in 5s au ramas "
                           "fara raspuns."}}},
        {"another failure",
         Status(Error("accept tcp: bad file descriptor")),
         true,
         false,
         {{LogLevel::Error, "Eroare la oprirea serverului HTTP"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testing::RecordingLogger rec;
        ServerShutdown server{[&](std::chrono::milliseconds) { return c.shutdown; },
                              [&](std::chrono::milliseconds) { return c.closeEnded; }};
        // The result is handed on to closeHTTPServer, which adds a record only when requests were
        // left. That is why the graceful case and the other failure each end with a single record.
        bool left = shutdownHTTPServer(server, rec.logger);
        EXPECT_EQ(left, c.requestsLeft);
        closeHTTPServer(server, rec.logger, left);
        std::vector<std::pair<LogLevel, std::string>> got;
        for (const auto &r : rec.log->records())
            got.emplace_back(r.level, r.msg);
        EXPECT_EQ(got, c.records);
        // A failed shutdown must carry its error in the first record, whatever the level of that
        // record.
        if (!c.shutdown.ok()) {
            EXPECT_EQ(rec.log->records()[0].error, c.shutdown.error().text());
        }
    }
}

// With nobody holding the lock there is no wait and no waiting record. The returned object keeps
// the lock, so no new receipt can start, until release is called.
TEST(WaitForDeviceIdle, AFreeLockIsTakenAtOnceAndReleasedByTheRelease) {
    morvane::testing::TempDir dir{"morvane-lock-test"};
    std::string path = dir / "morvane.lock";
    testing::RecordingLogger rec;
    FakeClock clock;
    auto device = waitForDeviceIdle(path, 60s, rec.logger, clock);
    EXPECT_TRUE(device.idle);
    EXPECT_TRUE(clock.sleeps().empty());
    LockFile other(path);
    EXPECT_FALSE(*other.tryLock());
    device.release();
    EXPECT_TRUE(*other.tryLock());
    EXPECT_THAT(rec.log->messages(), ElementsAre("Receipt file unlocked for the next printing..."));
}

TEST(WaitForDeviceIdle, AReceiptThatKeepsTheLockPastTheLimitIsLeftBehind) {
    morvane::testing::TempDir dir{"morvane-lock-test"};
    std::string path = dir / "morvane.lock";
    LockFile receipt(path);
    ASSERT_TRUE(*receipt.tryLock());
    testing::RecordingLogger rec;
    FakeClock clock;
    auto device = waitForDeviceIdle(path, 60s, rec.logger, clock);
    EXPECT_FALSE(device.idle);
    // One try every 100ms over 60s gives 600 waits.
    EXPECT_EQ(clock.sleeps().size(), 600u);
    EXPECT_THAT(rec.log->messages(),
                ElementsAre("Se asteapta finalizarea bonului in curs inainte de oprire...",
                            "Casa este inca ocupata dupa 1m0s; driverul se opreste oricum."));
    device.release(); // does nothing: the receipt still holds the lock
    LockFile other(path);
    EXPECT_FALSE(*other.tryLock());
}

TEST(WaitForDeviceIdle, AReceiptThatEndsWithinTheLimitIsAwaited) {
    morvane::testing::TempDir dir{"morvane-lock-test"};
    std::string path = dir / "morvane.lock";
    LockFile receipt(path);
    ASSERT_TRUE(*receipt.tryLock());
    testing::RecordingLogger rec;
    // The receipt ends on the 5th wait.
    struct ReceiptEndsClock : FakeClock {
        LockFile *receipt;
        bool sleepFor(Duration d, const Context *ctx) override {
            // The base records the wait first, so the count below already includes it.
            FakeClock::sleepFor(d, ctx);
            if (sleeps().size() == 5)
                (void)receipt->unlock();
            return true;
        }
    } clock;
    // Has to be set before the wait starts, because the fifth sleep uses the pointer.
    clock.receipt = &receipt;
    auto device = waitForDeviceIdle(path, 60s, rec.logger, clock);
    EXPECT_TRUE(device.idle);
    // The lock is free after the fifth wait, and the next try takes it without a sixth.
    EXPECT_EQ(clock.sleeps().size(), 5u);
    LockFile other(path);
    // The lock has passed from the receipt to the waiting stop, so a third party still cannot take
    // it.
    EXPECT_FALSE(*other.tryLock());
    device.release();
    EXPECT_TRUE(*other.tryLock());
}

TEST(StopBetweenDeviceCommands, AStopRequestWhileConnectingEndsTheStartWithExitCodeOne) {
    StopChannel stop;
    testing::RecordingLogger rec;
    std::promise<int> exited;
    // Given an exit function, the watch calls it from its own thread when a signal comes before
    // connected(). The promise is declared first so that it outlives the watch.
    StopBetweenDeviceCommands watch(
        stop, [&](int code) { exited.set_value(code); }, rec.logger);
    stop.offer(SIGTERM);
    auto code = exited.get_future();
    ASSERT_EQ(code.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(code.get(), 1);
    // Ending the watch before the log is read makes sure its thread has finished writing.
    watch.end();
    EXPECT_TRUE(rec.log->has(LogLevel::Info, "Semnal primit: terminated in timpul conectarii la "
                                             "casa. Driverul se opreste."));
}

TEST(StopBetweenDeviceCommands, AStartWatchOnceEndedLeavesLaterRequestsInTheChannel) {
    StopChannel stop;
    testing::RecordingLogger rec;
    // Atomic because the exit function would run on the watch's thread.
    std::atomic<bool> exited{false};
    StopBetweenDeviceCommands watch(
        stop, [&](int) { exited = true; }, rec.logger);
    watch.end();
    watch.end(); // a second end does nothing
    stop.offer(SIGINT);
    // Gives a watch thread that was wrongly still running time to take the signal before the
    // checks.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(exited);
    EXPECT_EQ(stop.take(), SIGINT);
}

// Without an exit function, a signal cancels the context instead. The watch takes the signal out
// of the channel and keeps it, so signal() and end() both return it while the channel is empty.
TEST(StopBetweenDeviceCommands, ARequestCancelsTheContextAndIsKept) {
    StopChannel stop;
    StopBetweenDeviceCommands watch(stop);
    EXPECT_FALSE(watch.context().done());
    EXPECT_EQ(watch.signal(), std::nullopt);
    stop.offer(SIGTERM);
    EXPECT_TRUE(watch.context().waitFor(5s));
    EXPECT_EQ(watch.signal(), SIGTERM);
    EXPECT_EQ(watch.end(), SIGTERM);
    EXPECT_EQ(stop.take(), std::nullopt);
}

TEST(StopBetweenDeviceCommands, OnceEndedItLeavesLaterRequestsInTheChannel) {
    StopChannel stop;
    StopBetweenDeviceCommands watch(stop);
    EXPECT_EQ(watch.end(), std::nullopt);
    EXPECT_EQ(watch.end(), std::nullopt); // a second end does nothing
    stop.offer(SIGINT);
    std::this_thread::sleep_for(20ms);
    // Neither ending the watch nor the later signal may cancel its context.
    EXPECT_FALSE(watch.context().done());
    EXPECT_EQ(stop.take(), SIGINT);
}

// After connected(), a signal no longer calls the exit function; it cancels the context and is
// returned by end(), as with a watch that has none.
TEST(StopBetweenDeviceCommands, AStartWatchOnceConnectedCancelsInsteadOfEndingTheProcess) {
    StopChannel stop;
    testing::RecordingLogger rec;
    std::atomic<bool> exited{false};
    StopBetweenDeviceCommands watch(
        stop, [&](int) { exited = true; }, rec.logger);
    watch.connected();
    stop.offer(SIGINT);
    EXPECT_TRUE(watch.context().waitFor(5s));
    EXPECT_EQ(watch.end(), SIGINT);
    EXPECT_FALSE(exited);
    EXPECT_FALSE(rec.log->has(LogLevel::Info, "Semnal primit: interrupt in timpul conectarii la "
                                              "casa. Driverul se opreste."));
}

// The start's watch on each road out of the connection: the device failed to answer (ended
// or dropped before connected()), or the one-shot work ended (after connected()). Its thread
// is joined on every road, and a later request is left to the run that comes next.
TEST(StopBetweenDeviceCommands, AStartWatchEndsOnEveryRoadOutOfTheStart) {
    // Combines both states of the connection with both ways of finishing, by end() or by
    // destruction alone.
    struct Road {
        const char *name;
        bool connected;
        bool endedByOwner; // end() called; otherwise the owner is destroyed with it running
    } roads[] = {
        {"connection failed, ended", false, true},
        {"connection failed, owner dropped", false, false},
        {"one-shot work done, ended", true, true},
        {"one-shot work failed, owner dropped", true, false},
    };
    for (const Road &road : roads) {
        StopChannel stop;
        testing::RecordingLogger rec;
        std::atomic<int> exits{0};
        {
            // Held by pointer in an inner scope, so that the watch is destroyed before the signal
            // is offered, also on the roads where end() is not called.
            auto watch = std::make_unique<StopBetweenDeviceCommands>(
                stop, [&](int) { ++exits; }, rec.logger);
            if (road.connected)
                watch->connected();
            if (road.endedByOwner) {
                EXPECT_EQ(watch->end(), std::nullopt) << road.name;
            }
        }
        stop.offer(SIGTERM);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(exits, 0) << road.name;
        // The signal is still in the channel, which shows that no thread of the finished watch was
        // left to take it.
        EXPECT_EQ(stop.take(), SIGTERM) << road.name;
    }
}

} // namespace
} // namespace morvane::cli
