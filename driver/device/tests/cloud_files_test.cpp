/*
 * Checks which file names count as cloud command files and how they are removed from a folder,
 * using real files in a temporary directory. Removal reports the deleted names and an optional
 * joined error side by side, so a partly failed run still shows what is gone. One test passes its
 * own delete function to produce failures on demand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "morvane/device/cloud_files.h"
#include "morvane/testing/temp_dir.h"

namespace morvane::device {
namespace {

// kUpper is the same identifier in capitals, since both letter cases must be accepted. Capitals
// sort before small letters, so a name with kUpper is also listed first.
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kUpper = "0F8FAD5B-D9CB-469F-A165-70867728950E";

TEST(CloudFiles, CommandFileNames) {
    // A name needs the exact prefix "cloud_", one identifier or two joined by an underscore, and a
    // dot with something after it. Near misses include a bare dot, a dangling underscore, an
    // identifier one character short, a wrong separator and the non-hex letter g.
    const std::pair<std::string, bool> cases[] = {
        {"cloud_" + kUuid + ".inp", true},
        {"cloud_" + kUpper + ".x", true},
        {"cloud_" + kUuid + "_" + kUuid + ".inp", true},
        {"cloud_" + kUuid + ".", false},
        {"cloud_" + kUuid, false},
        {"cloud_" + kUuid + "_.inp", false},
        {"cloud_" + kUuid + "_" + kUuid, false},
        {"Cloud_" + kUuid + ".inp", false},
        {"cloud_" + kUuid.substr(1) + ".inp", false},
        {"cloud_0f8fad5bXd9cb-469f-a165-70867728950e.inp", false},
        {"cloud_0f8fad5g-d9cb-469f-a165-70867728950e.inp", false},
        {"x_cloud_" + kUuid + ".inp", false},
        {"bon.inp", false},
        {"", false},
    };
    for (const auto &[name, expected] : cases)
        EXPECT_EQ(IsCommandFile(name), expected) << name;
}

TEST(CloudFiles, RemoveCommandFilesDeletesOnlyCommandFiles) {
    morvane::testing::TempDir dir;
    std::string a = "cloud_" + kUuid + ".inp";
    std::string b = "cloud_" + kUuid + "_" + kUpper + ".bon";
    dir.write(a, "x");
    dir.write(b, "x");
    dir.write("bon.inp", "x");
    // This folder has a valid command file name but must stay, because only files are deleted.
    std::filesystem::create_directory(dir / ("cloud_" + kUpper + ".inp"));
    auto removed = RemoveCommandFiles(dir.path().string());
    EXPECT_FALSE(removed.error.has_value());
    // The names are compared in order: a comes first because "." sorts before "_".
    EXPECT_EQ(removed.names, (std::vector<std::string>{a, b}));
    EXPECT_TRUE(std::filesystem::exists(dir / "bon.inp"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / ("cloud_" + kUpper + ".inp")));
    EXPECT_FALSE(std::filesystem::exists(dir / a));

    // A folder that cannot be listed gives an error and no names, so it differs from a folder with
    // nothing to delete.
    auto missing = RemoveCommandFiles(dir / "missing");
    EXPECT_TRUE(missing.names.empty());
    EXPECT_TRUE(missing.error.has_value());
}

TEST(CloudFiles, FailedDeletionsAreJoined) {
    morvane::testing::TempDir dir;
    const std::string a = "cloud_" + kUpper + ".inp";
    const std::string b = "cloud_" + kUuid + ".inp";
    // A deletion that fails as on a busy or read-only path, which root meets as well; the file
    // named "cloud_0F8F..." (first in listing order) alone where `onlyFirst` is set.
    static bool onlyFirst = false;
    // onlyFirst is static, so the lambda can read it without a capture and each row can switch it.
    auto refusing = [](const char *path) {
        if (onlyFirst && std::string_view(path).find("cloud_0F") == std::string_view::npos)
            return ::unlink(path);
        // It fails the way unlink does, with errno set and -1 returned; the text "device or
        // resource busy" checked below comes from that errno.
        errno = EBUSY;
        return -1;
    };
    struct Case {
        bool onlyFirst;
        std::vector<std::string> removed, left;
        size_t errors;
    } cases[] = {
        {false, {}, {a, b}, 2},
        {true, {b}, {a}, 1},
    };
    for (const auto &c : cases) {
        // Both files are written again for each row, as a row may have deleted one of them.
        dir.write(a, "x");
        dir.write(b, "x");
        onlyFirst = c.onlyFirst;
        auto removed = RemoveCommandFiles(dir.path().string(), refusing);
        EXPECT_EQ(removed.names, c.removed);
        ASSERT_TRUE(removed.error.has_value());
        // Each file that could not be deleted adds one error, and the run goes on to the next: in
        // the second row a fails and b is still removed.
        EXPECT_EQ(removed.error->joined().size(), c.errors);
        EXPECT_THAT(removed.error->text(),
                    ::testing::HasSubstr((dir / a).string() + ": device or resource busy"));
        for (const auto &name : c.left)
            EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    }

    // Without root, a folder without write permission refuses the real deletion too.
    if (::geteuid() != 0) {
        ::chmod(dir.path().c_str(), 0500);
        auto removed = RemoveCommandFiles(dir.path().string());
        ::chmod(dir.path().c_str(), 0700);
        EXPECT_TRUE(removed.names.empty());
        ASSERT_TRUE(removed.error.has_value());
        EXPECT_EQ(removed.error->joined().size(), 2u);
    }
}

} // namespace
} // namespace morvane::device
