/*
 * Checks the file helpers on real files, with a temporary folder for each test: whole-file
 * replacement, copying, reading, existence checks and the creation of folders and empty files. The
 * tests look at the returned status first and then at the folder itself: contents, mode bits and
 * the complete list of names, which would show a temporary file left behind. Several fix the
 * process's umask, since the mode of a newly created file otherwise depends on the environment
 * they run in.
 */
#include "morvane/util/files.h"

#include <gtest/gtest.h>

#include <functional>

#include "test_support.h"

namespace morvane {
namespace {

using testing::modeOf;
using testing::TempDir;

// Restores the process's file-creation mask.
struct UmaskScope {
    // `umask` sets the new mask and returns the former one, which the destructor puts back even
    // when a failed ASSERT leaves the test early. The mask belongs to the whole process, so it
    // also affects other threads.
    explicit UmaskScope(mode_t mask) : old(::umask(mask)) {}
    ~UmaskScope() { ::umask(old); }
    mode_t old;
};

TEST(WriteFileAtomically, ReplacesTheFileWithExactlyTheBytesAndMode) {
    TempDir dir;
    // Under this mask a plain create with 0644 would give 0600, so finding 0644 below shows that
    // the mode is set explicitly.
    UmaskScope mask(077);
    dir.write("config.json", "old content that is longer");
    ASSERT_TRUE(WriteFileAtomically(dir / "config.json", "new", 0644).ok());
    EXPECT_EQ(dir.read("config.json"), "new");
    EXPECT_EQ(modeOf(dir / "config.json"), 0644u); // the mask does not apply
    // The length is given because the text starts with a zero byte; without it the string would be
    // empty. The bytes are that zero and the six letters.
    ASSERT_TRUE(WriteFileAtomically(dir / "key", std::string("\0secret", 7), 0600).ok());
    EXPECT_EQ(dir.read("key"), std::string("\0secret", 7));
    EXPECT_EQ(modeOf(dir / "key"), 0600u);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"config.json", "key"}));
}

TEST(WriteFileAtomically, MissingFolderFailsAndCreatesNothing) {
    TempDir dir;
    auto done = WriteFileAtomically(dir / "missing/config.json", "x", 0600);
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.error().text().find("no such file or directory"), std::string::npos)
        << done.error().text();
    EXPECT_TRUE(dir.names().empty());
}

TEST(WriteFileAtomically, FailingRenameLeavesNoTemporaryFileAndTheTargetUnchanged) {
    TempDir dir;
    // A non-empty folder cannot be replaced by a file.
    std::filesystem::create_directory(dir / "target");
    dir.write("target/inside", "kept");
    // A target that is a folder makes only the last step fail, when the new content is already in
    // its temporary file. The listing below shows that this file is removed.
    auto done = WriteFileAtomically(dir / "target", "x", 0644);
    ASSERT_FALSE(done.ok());
    EXPECT_TRUE(done.error().text().starts_with("rename ")) << done.error().text();
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"target"}));
    EXPECT_EQ(dir.read("target/inside"), "kept");
}

// The replacement is as whole as with `WriteFileAtomically`, but the sync is left to a later
// `SyncFileAndFolder`. That call opens the file by its path, so it reports an error if the file
// has gone in the meantime.
TEST(WriteFileAtomicallyUnsynced, ReplacesTheFileWholeAndItsSyncFindsIt) {
    TempDir dir;
    dir.write("record.json", "old content that is longer");
    ASSERT_TRUE(WriteFileAtomicallyUnsynced(dir / "record.json", "new", 0600).ok());
    EXPECT_EQ(dir.read("record.json"), "new");
    EXPECT_EQ(modeOf(dir / "record.json"), 0600u);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"record.json"}));
    EXPECT_TRUE(SyncFileAndFolder(dir / "record.json").ok());
    auto missing = SyncFileAndFolder(dir / "gone.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().text().starts_with("open ")) << missing.error().text();
}

TEST(WriteContentOnFile, CreatesOrTruncatesAndWrites) {
    TempDir dir;
    ASSERT_TRUE(WriteContentOnFile(dir / "Z.txt", "first, long text").ok());
    ASSERT_TRUE(WriteContentOnFile(dir / "Z.txt", "second").ok());
    EXPECT_EQ(dir.read("Z.txt"), "second");
}

// Both functions take the folder as an argument because the cases are built before any test runs,
// when its path is not yet known.
struct ErrorCase {
    const char *name;
    std::function<Status(const TempDir &)> call;
    std::function<std::string(const TempDir &)> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

class FileErrors : public ::testing::TestWithParam<ErrorCase> {};

// The cases rely on what is set up here: "src.txt" and "folder" exist, while "none", "out" and
// "missing" do not.
TEST_P(FileErrors, GiveTheirMessages) {
    TempDir dir;
    dir.write("src.txt", "data");
    std::filesystem::create_directory(dir / "folder");
    Status s = GetParam().call(dir);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), GetParam().expected(dir));
}

// The cases differ in the step that fails, and each step has its own prefix. Their names become
// parts of test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileErrors,
    ::testing::Values(
        ErrorCase{"WriteContentCannotCreate",
                  [](const TempDir &d) { return WriteContentOnFile(d / "missing/r.txt", "x"); },
                  [](const TempDir &) { return std::string("fisierul nu a putut fi creat"); }},
        ErrorCase{"CopyMissingSource",
                  [](const TempDir &d) { return CopyFile(d / "none", d / "out"); },
                  [](const TempDir &d) {
                      return "Eroare deschidere fisier: open " + (d / "none").string() +
                             ": no such file or directory";
                  }},
        ErrorCase{"CopyCannotCreate",
                  [](const TempDir &d) { return CopyFile(d / "src.txt", d / "missing/out"); },
                  [](const TempDir &d) {
                      return "Problema creare fisier: open " + (d / "missing/out").string() +
                             ": no such file or directory";
                  }},
        ErrorCase{
            "CopyCannotWrite",
            [](const TempDir &d) { return CopyFile(d / "src.txt", "/dev/full"); },
            [](const TempDir &) {
                // On Linux /dev/full can be opened for writing but fails the write with ENOSPC, so
                // this case gets past the creation step.
                return std::string(
                    "Problema copiere fisier executat: write /dev/full: no space left on device");
            }},
        ErrorCase{"CopyCannotRead",
                  [](const TempDir &d) { return CopyFile(d / "folder", d / "out"); },
                  [](const TempDir &d) {
                      // A folder opens for reading without error and fails at the first read with
                      // EISDIR, so the message speaks of copying and not of opening.
                      return "Problema copiere fisier executat: read " + (d / "folder").string() +
                             ": is a directory";
                  }}),
    [](const auto &info) { return std::string(info.param.name); });

// A text that does not fit (the file-size limit stands for a full disk) leaves the earlier file
// whole and no temporary beside it; the cause stays in the chain.
TEST(WriteContentOnFile, ATextThatDoesNotFitLeavesTheEarlierFileWhole) {
    TempDir dir;
    dir.write("Z.txt", "zNo=1\r\n");
    Status s = okStatus();
    {
        // 10000 bytes do not fit in 4096, so the write fails with EFBIG. The inner block lifts the
        // limit before the checks run, and `s` is declared outside it to outlive it.
        testing::FileSizeLimit limit(4096);
        s = WriteContentOnFile(dir / "Z.txt", std::string(10000, 'z'));
    }
    ASSERT_FALSE(s.ok());
    // The path that fails is a temporary file beside the target. It has to be in the same
    // filesystem, as `rename` cannot cross to another.
    EXPECT_TRUE(s.error().text().starts_with("problema la scriere fisier: write " +
                                             (dir / ".morvane-").string()))
        << s.error().text();
    const auto *sys = s.error().as<SystemDetail>();
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->code, EFBIG);
    EXPECT_EQ(dir.read("Z.txt"), "zNo=1\r\n");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"Z.txt"}));
}

// The file is replaced whole (a reader sees the old one or the new one), with the mode a file
// created in place gets; a folder in the way stays and no temporary is left.
TEST(WriteContentOnFile, ReplacesTheFileWholeWithTheModeOfANewFile) {
    TempDir dir;
    UmaskScope mask(022);
    ASSERT_TRUE(WriteContentOnFile(dir / "X.txt", "zNo=2\r\n").ok());
    // The usual 0666 of a new file, less the mask 022, gives 0644.
    EXPECT_EQ(modeOf(dir / "X.txt"), 0644u);
    std::filesystem::create_directory(dir / "folder");
    dir.write("folder/inside", "kept");
    auto s = WriteContentOnFile(dir / "folder", "x");
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().text().starts_with("problema la salvare informatii in fisier: rename "))
        << s.error().text();
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"X.txt", "folder"}));
}

TEST(CopyFile, CopiesIntoANewOrTruncatedFile) {
    TempDir dir;
    UmaskScope mask(022);
    dir.write("a.inp", "receipt");
    // The copy has 7 bytes and the older content 27, so without truncation 20 old bytes would
    // remain after "receipt".
    dir.write("b.inp", "a much longer older content");
    ASSERT_TRUE(CopyFile(dir / "a.inp", dir / "b.inp").ok());
    ASSERT_TRUE(CopyFile(dir / "a.inp", dir / "c.inp").ok());
    EXPECT_EQ(dir.read("b.inp"), "receipt");
    EXPECT_EQ(dir.read("c.inp"), "receipt");
    EXPECT_EQ(modeOf(dir / "c.inp"), 0644u);
}

TEST(ReadHelpers, SizeAndContent) {
    TempDir dir;
    dir.write("f", "hello");
    // No real size is -1, so this fallback tells a failed call from an empty file, whose size is
    // 0.
    EXPECT_EQ(ReadFileSize(dir / "f").valueOr(-1), 5);
    EXPECT_EQ(ReadFileSize(dir / "none").valueOr(-1), -1);
    EXPECT_EQ(ReadContentFromFile(dir / "f").valueOr(""), "hello");
    auto missing = ReadContentFromFile(dir / "none");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(),
              "open " + (dir / "none").string() + ": no such file or directory");
}

// A path that cannot be examined counts as existing, so a true answer does not promise that it can
// be opened.
TEST(FileOrDirectoryExists, OnlyAbsenceCountsAsMissing) {
    TempDir dir;
    dir.write("f", "");
    EXPECT_TRUE(FileOrDirectoryExists(dir / "f"));
    EXPECT_TRUE(FileOrDirectoryExists(dir.path()));
    EXPECT_FALSE(FileOrDirectoryExists(dir / "none"));
    // Examining below a file fails with "not a directory", which is not absence.
    EXPECT_TRUE(FileOrDirectoryExists(dir / "f/x"));
}

TEST(CreateDirIfNotExist, MakesParentsAndLeavesExistingPathsAlone) {
    TempDir dir;
    UmaskScope mask(022);
    ASSERT_TRUE(CreateDirIfNotExist(dir / "a/b/c").ok());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
    // Parents made on the way get the same mode as the last folder: 0777 less the mask 022 is
    // 0755.
    EXPECT_EQ(modeOf(dir / "a/b"), 0755u);
    dir.write("file", "kept");
    // Success means that the path exists, not that it is a folder: a plain file there is accepted
    // and left as it is.
    EXPECT_TRUE(CreateDirIfNotExist(dir / "file").ok());
    EXPECT_EQ(dir.read("file"), "kept");
    // Here the lookup fails with something other than absence, so the error is returned and names
    // `stat`, not the creation of a folder.
    auto below = CreateDirIfNotExist(dir / "file/x");
    ASSERT_FALSE(below.ok());
    EXPECT_EQ(below.error().text(), "stat " + (dir / "file/x").string() + ": not a directory");
}

TEST(CreateFileIfNotExists, CreatesAnEmptyFileOnlyWhenMissing) {
    TempDir dir;
    ASSERT_TRUE(CreateFileIfNotExists(dir / "new").ok());
    EXPECT_EQ(ReadFileSize(dir / "new").valueOr(-1), 0);
    dir.write("old", "content");
    ASSERT_TRUE(CreateFileIfNotExists(dir / "old").ok());
    EXPECT_EQ(dir.read("old"), "content");
    // Unlike `CreateDirIfNotExist`, this does not make missing parent folders.
    EXPECT_FALSE(CreateFileIfNotExists(dir / "missing/new").ok());
}

} // namespace
} // namespace morvane
