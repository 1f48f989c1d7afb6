/*
 * Checks ZipFile from the outside: each test builds a source in a TempDir folder, runs ZipFile and
 * looks at the Result and at what it left behind. Archives that should be readable go through
 * readArchive, which uses libzip and turns them into plain ZipEntry values to compare. The last
 * two tests aim at destinations that fail, one while writing and one while opening, and compare
 * the full error text.
 */
#include "morvane/util/zip.h"

#include <gtest/gtest.h>
#include <utime.h>
#include <zip.h>

#include "test_support.h"

namespace morvane {
namespace {

using testing::TempDir;

struct ZipEntry {
    std::string name;
    std::string data;
    uint16_t method;
    time_t mtime;
};

// Reads an archive back with libzip, checking its consistency and every CRC.
std::vector<ZipEntry> readArchive(const std::string &path) {
    int err = 0;
    // ZIP_CHECKCONS makes the open itself fail when the central directory and the local headers
    // disagree.
    zip_t *za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    EXPECT_NE(za, nullptr) << "libzip error " << err;
    // The failure is already recorded, so a caller that expects an empty archive still fails when
    // the open does.
    if (!za)
        return {};
    std::vector<ZipEntry> out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        ZipEntry e{st.name, "", st.comp_method, st.mtime};
        zip_file_t *f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        char buf[4096];
        zip_int64_t n;
        // zip_fread gives 0 at the end of the entry and -1 on an error, a CRC mismatch included,
        // so the loop stops on both and the check below tells them apart.
        while ((n = zip_fread(f, buf, sizeof buf)) > 0)
            e.data.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(n, 0) << "read error in " << e.name << ": " << zip_strerror(za);
        zip_fclose(f);
        out.push_back(std::move(e));
    }
    zip_close(za);
    return out;
}

std::vector<std::string> names(const std::vector<ZipEntry> &entries) {
    std::vector<std::string> out;
    for (const auto &e : entries)
        out.push_back(e.name);
    return out;
}

TEST(ZipFile, FolderEntriesStartWithItsNameInLexicalOrder) {
    TempDir dir;
    std::filesystem::create_directories(dir / "09-26/sub");
    dir.write("09-26/b.xml", "<b/>");
    dir.write("09-26/a.xml", "<a>" + std::string(1000, 'x') + "</a>");
    dir.write("09-26/sub/c.xml", "");
    // An even second, as the DOS time of a zip entry counts in steps of two seconds.
    struct utimbuf old {
        1700000000, 1700000000
    };
    utime((dir / "09-26/a.xml").c_str(), &old);

    // The source is given with a trailing slash, and the entry names must still begin with
    // "09-26/".
    ASSERT_TRUE(ZipFile(dir / "09-26/", dir / "09-26.zip").ok());
    auto entries = readArchive(dir / "09-26.zip");
    EXPECT_EQ(names(entries), (std::vector<std::string>{"09-26/", "09-26/a.xml", "09-26/b.xml",
                                                        "09-26/sub/", "09-26/sub/c.xml"}));
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].method, ZIP_CM_STORE);
    EXPECT_EQ(entries[1].method, ZIP_CM_DEFLATE);
    EXPECT_EQ(entries[1].data, "<a>" + std::string(1000, 'x') + "</a>");
    EXPECT_EQ(entries[1].mtime, 1700000000);
    EXPECT_EQ(entries[2].data, "<b/>");
    EXPECT_EQ(entries[4].data, "");
}

TEST(ZipFile, FileSourceIsOneEntryNamedByTheFile) {
    TempDir dir;
    // Large and hardly compressible: many deflate rounds and buffer flushes.
    std::string data;
    // A fixed seed gives the same bytes on every run; the top byte is taken because the low bits
    // of such a generator repeat quickly.
    uint32_t x = 12345;
    for (int i = 0; i < 300000; ++i) {
        x = x * 1103515245u + 12345u;
        data += static_cast<char>(x >> 24);
    }
    dir.write("a.xml", data);
    ASSERT_TRUE(ZipFile(dir / "a.xml", dir / "out.zip").ok());
    auto entries = readArchive(dir / "out.zip");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "a.xml");
    // A plain truth check keeps a mismatch from printing 300000 bytes.
    EXPECT_TRUE(entries[0].data == data);
}

TEST(ZipFile, MissingSourceGivesTheErrorAndLeavesAnEmptyArchive) {
    TempDir dir;
    dir.write("out.zip", "previous archive bytes");
    auto done = ZipFile(dir / "none", dir / "out.zip");
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(),
              "lstat " + (dir / "none").string() + ": no such file or directory");
    EXPECT_TRUE(readArchive(dir / "out.zip").empty());
    // An archive without entries is just the 22-byte end record. The old text is 22 bytes long
    // too, so it is readArchive above that shows it was replaced.
    EXPECT_EQ(std::filesystem::file_size(dir / "out.zip"), 22u);
}

TEST(ZipFile, FailureWhileFinishingTheArchiveIsReported) {
    TempDir dir;
    std::filesystem::create_directory(dir / "09-26");
    dir.write("09-26/a.xml", "<a/>");
    // Everything fits the write buffer, so the first write is the one of the central directory.
    auto done = ZipFile(dir / "09-26", "/dev/full");
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(), "write /dev/full: no space left on device");
}

TEST(ZipFile, UncreatableDestinationIsAnError) {
    TempDir dir;
    dir.write("a.xml", "x");
    auto done = ZipFile(dir / "a.xml", dir / "missing/out.zip");
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(),
              "open " + (dir / "missing/out.zip").string() + ": no such file or directory");
}

} // namespace
} // namespace morvane
