/*
 * Checks that a held lock shuts out a second handle in this process as well as another process,
 * and that it is released by an unlock or by the end of its handle. The other process is a
 * short-lived flock command run on the same path. The file itself stays on disk after a release,
 * and the two unlock helpers each write one log record.
 */
#include "morvane/util/lock_file.h"

#include <gtest/gtest.h>

#include "morvane/testing/child_process.h"
#include "test_support.h"

namespace morvane {
namespace {

using testing::LogRecorder;
using testing::TempDir;

// Another process's non-blocking try on the same file (util-linux flock).
bool otherProcessCanLock(const std::string &path) {
    // With -n the command gives up at once, and -E 7 makes it exit with 7 if the lock is held.
    // Code 0 thus means that it got the lock and ran "true"; its lock ends with it.
    auto result =
        testing::RunChild({.args = {"flock", "-n", "-E", "7", path, "true"}, .searchPath = true});
    return result.exitCode == 0;
}

TEST(LockFile, ExcludesOtherHandlesOfThisAndOtherProcesses) {
    TempDir dir;
    std::string path = dir / "morvane.lock";
    // Two handles in one process must exclude each other, which a lock owned by the whole process,
    // like a classic fcntl one, would not do.
    LockFile first(path), second(path);
    ASSERT_TRUE(first.tryLock().value());
    EXPECT_TRUE(first.locked());
    EXPECT_TRUE(first.tryLock().value()); // already held by this handle
    EXPECT_EQ(testing::modeOf(path) & 0777, 0600u);
    EXPECT_FALSE(second.tryLock().value());
    EXPECT_FALSE(second.locked());
    EXPECT_FALSE(otherProcessCanLock(path));

    auto sink = LogRecorder::Make();
    UnlockFile(first, Logger::Create(LogLevel::Info, sink));
    EXPECT_FALSE(first.locked());
    EXPECT_TRUE(std::filesystem::exists(path)); // the lock file stays
    EXPECT_TRUE(second.tryLock().value());
    UnlockFileWithReceiptID(second, "aB3-_@#x9", Logger::Create(LogLevel::Info, sink));
    EXPECT_TRUE(otherProcessCanLock(path));

    auto records = sink->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, LogLevel::Info);
    EXPECT_EQ(records[0].find("msg")->str(), "Receipt file unlocked for the next printing...");
    EXPECT_EQ(records[1].find("msg")->str(),
              "Receipt [aB3-_@#x9] - File unlocked for the next printing...");
}

TEST(LockFile, ClosingTheHandleReleasesTheLock) {
    TempDir dir;
    std::string path = dir / "morvane.lock";
    {
        LockFile held(path);
        ASSERT_TRUE(held.tryLock().value());
        // The lock moves with the handle and is not dropped on the way; the end of the block then
        // releases it.
        LockFile moved = std::move(held);
        EXPECT_TRUE(moved.locked());
        EXPECT_FALSE(otherProcessCanLock(path));
    }
    EXPECT_TRUE(otherProcessCanLock(path));
}

TEST(LockFile, UnopenableFileIsAnError) {
    TempDir dir;
    LockFile lock(dir / "missing/morvane.lock");
    // The missing folder shows up here, as an error and not as a lock held elsewhere, which would
    // be a false value.
    auto taken = lock.tryLock();
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().text(),
              "open " + (dir / "missing/morvane.lock").string() + ": no such file or directory");
    // Releasing a handle that holds nothing succeeds quietly.
    EXPECT_TRUE(lock.unlock().ok());
}

} // namespace
} // namespace morvane
