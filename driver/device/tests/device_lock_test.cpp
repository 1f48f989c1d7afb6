/*
 * Checks that a lock file has one holder at a time, between handles of one process and between two
 * processes, and that waitForLock tries, waits and gives up as its limit and context demand. Most
 * tests run on a fake clock, so a limit of 30 s costs no real time and tick times can be compared
 * exactly; the forked child uses the real clock. The number from DeviceWaiters must be back at its
 * start once a wait ends, however it ended. The last test stands apart and checks which directory
 * entries count as pending receipts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "morvane/device/device_lock.h"
#include "morvane/testing/temp_dir.h"

namespace morvane::device {
namespace {

using namespace std::chrono_literals;
using morvane::testing::TempDir;

// A fake clock that runs a hook at every sleep, so a test can act "while" a wait goes on.
class HookedClock : public FakeClock {
public:
    std::function<void()> onSleep;
    bool sleepFor(Duration d, const Context *ctx) override {
        // The time moves first and the hook runs afterwards, so the hook sees the clock as it
        // stands at the next try.
        bool whole = FakeClock::sleepFor(d, ctx);
        if (onSleep)
            onSleep();
        return whole;
    }
};

class DeviceLockTest : public ::testing::Test {
protected:
    // The path lies in a directory made for this test, so a lock left by another test cannot
    // interfere.
    std::string lockPath() const { return dir / kDeviceLockFile; }
    TempDir dir;
    HookedClock clock;
    Context ctx = Context::Background();
};

TEST_F(DeviceLockTest, TwoHandlesOfOneProcessExcludeEachOther) {
    LockFile first(lockPath()), second(lockPath());
    auto taken = waitForLock(ctx, first, 0s, clock);
    ASSERT_TRUE(taken.ok());
    EXPECT_TRUE(*taken);
    auto refused = waitForLock(ctx, second, 0s, clock);
    ASSERT_TRUE(refused.ok());
    // A busy lock is a successful result holding false; an error is kept for a file that cannot be
    // used at all.
    EXPECT_FALSE(*refused);
    EXPECT_TRUE(clock.sleeps().empty()); // a limit of 0: no second try
    ASSERT_TRUE(first.unlock().ok());
    EXPECT_TRUE(*waitForLock(ctx, second, 0s, clock));
    EXPECT_EQ(DeviceWaiters(), 0);
}

TEST_F(DeviceLockTest, AWaiterGivesUpAtItsLimitAndIsCountedWhileItWaits) {
    LockFile holder(lockPath()), waiter(lockPath());
    ASSERT_TRUE(*holder.tryLock());
    int32_t before = DeviceWaiters();
    // -1 cannot be a count, so it would show that the hook never ran.
    int32_t during = -1;
    clock.onSleep = [&] { during = DeviceWaiters(); };
    auto start = clock.steadyNow();
    auto r = waitForLock(ctx, waiter, 1s, clock);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    // The wait ends exactly at the limit, not one tick later.
    EXPECT_EQ(clock.steadyNow() - start, 1s);
    EXPECT_EQ(during, before + 1);
    EXPECT_EQ(DeviceWaiters(), before);
}

TEST_F(DeviceLockTest, ALockReleasedAt250msIsTakenOnThe300msTick) {
    LockFile holder(lockPath()), waiter(lockPath());
    ASSERT_TRUE(*holder.tryLock());
    auto start = clock.steadyNow();
    // The hook sees 100, 200 and then 300 ms. Only the last is at least 250, so the lock is freed
    // just before the try of that tick. Checking locked() prevents a second unlock.
    clock.onSleep = [&] {
        if (clock.steadyNow() - start >= 250ms && holder.locked())
            (void)holder.unlock();
    };
    // The ticks come at 100, 200, 300 ms; the release happens during the wait for 300 ms.
    auto r = waitForLock(ctx, waiter, 30s, clock);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
    EXPECT_EQ(clock.steadyNow() - start, 300ms);
}

TEST_F(DeviceLockTest, AnEndedContextStillGetsTheFirstTry) {
    Context ended = Context::WithCancel(ctx);
    ended.cancel();
    LockFile free(lockPath());
    EXPECT_TRUE(*waitForLock(ended, free, 30s, clock));
    // The first handle still holds the lock, so this try fails. The ended context then stops the
    // wait at once, with false and no error, despite the limit of 30 s.
    LockFile busy(lockPath());
    auto r = waitForLock(ended, busy, 30s, clock);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_EQ(DeviceWaiters(), 0);
}

TEST_F(DeviceLockTest, AnUnopenableLockFileIsAnErrorAtOnce) {
    // The directory does not exist, so the file cannot be created. Waiting would not help, hence
    // no sleep is expected.
    LockFile missing(dir / "no-such-dir/morvane.lock");
    auto r = waitForLock(ctx, missing, 30s, clock);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), ::testing::HasSubstr("no such file or directory"));
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_EQ(DeviceWaiters(), 0);
}

TEST_F(DeviceLockTest, AReleaseCountsOffOnce) {
    int32_t before = DeviceWaiters();
    auto release = WaitForDevice();
    EXPECT_EQ(DeviceWaiters(), before + 1);
    release();
    // The second call must do nothing; if it counted again, the number would end at before - 1.
    release();
    EXPECT_EQ(DeviceWaiters(), before);
}

// The stale-lock clean-up removes the file while holding it; a waiter that opened the removed
// file must not take that lock while another user holds the file now at the path.
TEST_F(DeviceLockTest, ALockFileReplacedUnderAWaiterNeverGivesTwoHolders) {
    LockFile cleaner(lockPath()), waiter(lockPath());
    ASSERT_TRUE(*cleaner.tryLock());
    ASSERT_FALSE(*waiter.tryLock()); // the waiter now holds the old file open
    // Removes the name alone. The handles already open keep the old file, and its lock, alive.
    ASSERT_EQ(::unlink(lockPath().c_str()), 0);
    ASSERT_TRUE(cleaner.unlock().ok());
    LockFile newcomer(lockPath());
    ASSERT_TRUE(*newcomer.tryLock()); // creates and locks the new file
    // The old file is free now, so locking the open handle without a look at the path would
    // succeed and give two holders.
    auto r = waitForLock(ctx, waiter, 0s, clock);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    ASSERT_TRUE(newcomer.unlock().ok());
    // The same handle succeeds once the newcomer lets go, so it has moved on to the file now at
    // the path.
    EXPECT_TRUE(*waitForLock(ctx, waiter, 0s, clock));
}

TEST_F(DeviceLockTest, AWaitingProcessNeverHoldsAReplacedLockFile) {
    LockFile cleaner(lockPath());
    ASSERT_TRUE(*cleaner.tryLock());
    // One pipe for each direction; their single bytes put the steps of the two processes in order.
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        LockFile waiter(lockPath());
        // An error is turned into x as well, so w proves that the file was opened and found busy.
        char c = waiter.tryLock().valueOr(true) ? 'x' : 'w'; // opens the file, finds it busy
        (void)::write(fromChild[1], &c, 1);
        (void)::read(toChild[0], &c, 1); // the file is replaced now
        // Needs the real clock, because the lock is released by another process in real time.
        auto r = waitForLock(Context::Background(), waiter, 5s, RealClock());
        // e is an error, t a lock taken and f a wait that ran out. The child then leaves through
        // _exit, so it runs no destructors or exit handlers that belong to the parent's test.
        c = !r.ok() ? 'e' : *r ? 't' : 'f';
        (void)::write(fromChild[1], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(fromChild[0], &c, 1), 1);
    ASSERT_EQ(c, 'w');
    ASSERT_EQ(::unlink(lockPath().c_str()), 0);
    ASSERT_TRUE(cleaner.unlock().ok());
    LockFile newcomer(lockPath());
    ASSERT_TRUE(*newcomer.tryLock());
    ASSERT_EQ(::write(toChild[1], "go", 1), 1);
    ::usleep(400 * 1000); // the child keeps trying every 100 ms meanwhile
    // A timeout of 0 just looks: a letter already in the pipe would mean that the child finished
    // its wait while the newcomer held the lock.
    pollfd p{fromChild[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the waiter took a lock while another holder had the file";
    ASSERT_TRUE(newcomer.unlock().ok());
    // Blocks until the child reports. It has 5 s in all, so the 400 ms spent above leave it time
    // for t.
    ASSERT_EQ(::read(fromChild[0], &c, 1), 1);
    EXPECT_EQ(c, 't');
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST_F(DeviceLockTest, PendingReceiptsAreFilesThatAReceiptIntakeWouldTake) {
    namespace fs = std::filesystem;
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        const char *name;
        std::function<void(const TempDir &)> fill;
        bool pending;
    };
    const Case cases[] = {
        {"a directory named like a receipt",
         [](const TempDir &d) { fs::create_directory(d / "x.inp"); }, false},
        {"a cloud command file", [&](const TempDir &d) { d.write("cloud_" + uuid + ".inp", "x"); },
         false},
        {"one byte over the size limit",
         [](const TempDir &d) { d.write("big.inp", std::string(209716, 'x')); }, false},
        {"another extension", [](const TempDir &d) { d.write("a.txt", "1234567890"); }, false},
        {"a link to a small file",
         [](const TempDir &d) {
             // The target has another extension, so the link is the only candidate, and a link
             // does not count even if it leads to a regular file.
             d.write("target.txt", "1234567890");
             fs::create_symlink(d / "target.txt", d / "link.inp");
         },
         false},
        {"a pipe", [](const TempDir &d) { ::mkfifo((d / "pipe.inp").c_str(), 0600); }, false},
        {"a receipt in capitals", [](const TempDir &d) { d.write("A.INP", "1234567890"); }, true},
        {"at the size limit",
         [](const TempDir &d) { d.write("max.inp", std::string(209715, 'x')); }, true},
    };
    for (const auto &c : cases) {
        // A new directory for each case, so the one entry made by fill decides the result.
        TempDir scan;
        c.fill(scan);
        // With no extensions given, .inp is the one looked for, in either case. A size of 209715
        // bytes still counts and 209716 does not.
        EXPECT_EQ(localJournalReceiptsPending({true, scan.path(), {}}), c.pending) << c.name;
    }
    TempDir bon;
    bon.write("r.bon", "1");
    // The .bon file counts only when its extension is listed. A missing directory simply has
    // nothing pending.
    EXPECT_TRUE(localJournalReceiptsPending({true, bon.path(), {".inp", ".bon"}}));
    EXPECT_FALSE(localJournalReceiptsPending({true, bon.path(), {}}));
    EXPECT_FALSE(localJournalReceiptsPending({true, dir / "missing", {}}));
}

} // namespace
} // namespace morvane::device
