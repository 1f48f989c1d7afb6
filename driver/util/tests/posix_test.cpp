/*
 * Checks the file helpers on real files in a temporary folder: appending, writing, reading,
 * syncing a folder and taking the folder part of a path. The helpers report failure in two ways,
 * as a bare errno value or as an error whose text names the operation and the path.
 */
#include "morvane/util/posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace morvane::util {
namespace {

using testing::FileSizeLimit;
using testing::TempDir;

// A line that does not fit is not left cut at the end of the file; once it fits it goes whole.
TEST(Posix, AppendWholeWritesALineWholeOrNotAtAll) {
    TempDir dir;
    dir.write("log", "{\"a\":1}\n");
    std::string path = (dir / "log").string();
    // The line is 6 + 40 + 3 = 49 bytes long, and the file already holds 8.
    auto out = OpenFile(path, O_WRONLY | O_APPEND);
    ASSERT_TRUE(out.ok());
    const std::string line = "{\"b\":\"" + std::string(40, 'x') + "\"}\n";
    {
        // A limit of 20 leaves room for 12 of the 49 bytes, so the start of the line may reach the
        // file and must be taken back.
        FileSizeLimit limit(20);
        EXPECT_EQ(AppendWhole(out->get(), line), EFBIG);
        EXPECT_EQ(dir.read("log"), "{\"a\":1}\n");
        // Nothing fits: nothing to cut.
        FileSizeLimit none(8);
        EXPECT_EQ(AppendWhole(out->get(), line), EFBIG);
    }
    EXPECT_EQ(dir.read("log"), "{\"a\":1}\n");
    EXPECT_EQ(AppendWhole(out->get(), line), 0);
    EXPECT_EQ(dir.read("log"), "{\"a\":1}\n" + line);
}

TEST(Posix, DirNameIsTheFolderOfAPath) {
    // A path without a slash lies in ".", and a double slash counts as one separator. "a/" gives
    // "a", where the POSIX dirname would give ".".
    struct Case {
        const char *path, *folder;
    } cases[] = {
        {"a/b", "a"},           {"b", "."}, {"/b", "/"}, {"a//b", "a"},
        {"/x/y/z.txt", "/x/y"}, {"/", "/"}, {"a/", "a"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DirName(c.path), c.folder) << c.path;
}

TEST(Posix, WritesEveryByteAndNamesTheFileOfAFailure) {
    TempDir dir;
    std::string path = (dir / "f").string();
    std::string data(1 << 20, 'x');
    auto out = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_TRUE(WriteAll(out->get(), data, path).ok());
    EXPECT_EQ(out->close(), 0);
    // A closed handle must forget its descriptor, because the system may give the same number to
    // the next file opened.
    EXPECT_FALSE(out->valid());
    EXPECT_EQ(dir.read("f"), data);

    auto in = OpenFile(path, O_RDONLY);
    ASSERT_TRUE(in.ok());
    // WriteEvery returns the errno value alone; WriteAll below turns the same failure into a text
    // with the path.
    EXPECT_EQ(WriteEvery(in->get(), "y"), EBADF);
    auto refused = WriteAll(in->get(), "y", path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "write " + path + ": bad file descriptor");
    std::string back;
    // The content arrives in pieces, which the callback joins. The refused writes have not moved
    // the read position, so reading starts at the first byte.
    EXPECT_TRUE(ReadAll(in->get(), path, [&](std::string_view piece) {
                    back += piece;
                    return okStatus();
                }).ok());
    EXPECT_EQ(back, data);
}

TEST(Posix, SyncsAFolderAndNamesAMissingOne) {
    TempDir dir;
    EXPECT_TRUE(SyncFolder(dir.path().string()).ok());
    std::string missing = (dir / "absent").string();
    auto s = SyncFolder(missing);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "open " + missing + ": no such file or directory");
}

} // namespace
} // namespace morvane::util
