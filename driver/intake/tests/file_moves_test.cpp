/*
 * Exercises RenameNoReplace on real files in a temporary directory, expecting 1 for an occupied
 * target, 0 for a completed move and -1 for a missing source.
 */
#include <gtest/gtest.h>

#include "intake/src/file_moves.h"
#include "loopback_fakes.h"

namespace morvane::intake {
namespace {

TEST(RenameNoReplace, NeverReplacesAFileAlreadyThere) {
    morvane::testing::TempDir dir;
    auto a = dir.path() / "a", b = dir.path() / "b";
    morvane::testing::writeFile(a, "first");
    morvane::testing::writeFile(b, "arrived meanwhile");
    EXPECT_EQ(RenameNoReplace(a.string(), b.string()), 1);
    EXPECT_EQ(morvane::testing::readFile(a), "first");
    EXPECT_EQ(morvane::testing::readFile(b), "arrived meanwhile");

    std::filesystem::remove(b);
    EXPECT_EQ(RenameNoReplace(a.string(), b.string()), 0);
    EXPECT_EQ(morvane::testing::readFile(b), "first");
    // The move above took a away while b still exists, so a missing source must win over an
    // occupied target.
    EXPECT_EQ(RenameNoReplace(a.string(), b.string()), -1);
}

} // namespace
} // namespace morvane::intake
