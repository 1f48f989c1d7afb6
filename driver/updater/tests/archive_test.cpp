// The archive rules, the extraction into the payload folder and the install plan with its
// backups, on archives that the release tool writes field by field.
#include <gmock/gmock.h>
#include <unistd.h>

#include "morvane/core/text.h"
#include "morvane/updater/archive.h"
#include "updater_support.h"

namespace morvane::updater {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The target is handed to each inspection, which looks for this target's executable name at the
// archive root.
const releaseTarget kLinux = *resolveTarget("linux", "amd64");

// Octal 0100755 is the regular-file type plus mode 0755. Rows add this entry so that the
// missing-executable rule does not hide the rule they test.
json exe() { return fileEntry("morvane", "#!/bin/sh\n", 0100755); }

class Archive : public ::testing::Test {
protected:
    // Calls with the same name write the same path, so a returned path stands for the archive only
    // until the next call with that name. A test that needs two archives side by side passes two
    // names.
    std::string zip(const std::vector<json> &entries, const std::string &name = "a.zip") {
        fs::path p = dir_.path() / name;
        writeZip(p, {{"entries", entries}});
        return p.string();
    }
    // Flattens the outcome to "ok" or the error text, so one string comparison covers accepted and
    // refused archives alike.
    std::string inspect(const std::vector<json> &entries) {
        auto r = inspectArchive(zip(entries), kLinux);
        return r.ok() ? "ok" : r.error().text();
    }
    TempDir dir_;
};

// Reserved names are matched from the root and without regard to case: "Config.json" is refused
// while "templates/config.json" passes. Names differing only in case collide even for the Linux
// target. A file-directory conflict is found in either order, and the error names the entry that
// came second. A directory must end in a slash: "docs/" with mode 040755 passes, but the same mode
// without the slash is refused.
TEST_F(Archive, RefusesEveryUnsafeOrReservedPath) {
    struct Case {
        // Sizes are declared in bytes. One file may reach 268435456, and the sum may reach
        // 536870912, in which the 10 bytes of the executable count: 268435456 + 268435446 + 10 is
        // exactly the limit, and one byte more is refused.
        std::vector<json> entries;
        std::string result;
    } cases[] = {
        {{exe(), fileEntry("templates/config.json", "{}")}, "ok"},
        {{exe(), {{"name", "docs/"}, {"mode", 040755}}, fileEntry("docs/readme.txt", "r")}, "ok"},
        {{exe(), fileEntry("Config.json", "{}")},
         "arhiva incearca sa modifice calea rezervata \"Config.json\""},
        {{exe(), fileEntry("ANAF/x.xml", "x")},
         "arhiva incearca sa modifice calea rezervata \"ANAF/x.xml\""},
        {{exe(), {{"name", ".morvane-update-old/"}}},
         "arhiva incearca sa modifice calea rezervata \".morvane-update-old/\""},
        {{exe(), fileEntry("docs", "d"), fileEntry("docs/readme.txt", "r")},
         "arhiva contine un conflict fisier-director la \"docs/readme.txt\""},
        {{exe(), fileEntry("docs/readme.txt", "r"), fileEntry("docs", "d")},
         "arhiva contine un conflict fisier-director la \"docs\""},
        {{exe(), fileEntry("Readme.txt", "a"), fileEntry("readme.txt", "b")},
         "arhiva contine intrari duplicate sau incompatibile: \"Readme.txt\" si \"readme.txt\""},
        {{exe(), fileEntry("./x", "x")}, "arhiva contine o cale nesigura: \"./x\""},
        {{exe(), fileEntry("a//b", "x")}, "arhiva contine o cale nesigura: \"a//b\""},
        {{exe(), fileEntry("a/../b", "x")}, "arhiva contine o cale nesigura: \"a/../b\""},
        {{exe(), fileEntry("../x", "x")}, "arhiva contine o cale nesigura: \"../x\""},
        {{exe(), fileEntry("/etc/x", "x")}, "arhiva contine o cale absoluta sau goala: \"/etc/x\""},
        {{exe(), fileEntry("C:x", "x")}, "arhiva contine o cale absoluta sau goala: \"C:x\""},
        {{exe(), fileEntry("a\\b", "x")}, "arhiva contine o cale invalida: \"a\\\\b\""},
        {{exe(), {{"name_hex", "610062"}}}, "arhiva contine o cale invalida: \"a\\x00b\""},
        {{fileEntry("bin/morvane", "x", 0100755)},
         "arhiva trebuie sa contina exact un fisier \"morvane\" la radacina"},
        {{exe(), fileEntry("link", "/etc/passwd", 0120777)},
         "intrarea \"link\" nu este un fisier normal"},
        {{exe(), fileEntry("dir-without-slash", "", 040755)},
         "intrarea \"dir-without-slash\" nu este un fisier normal"},
        {{exe(), fileEntry("fifo", "", 010644)}, "intrarea \"fifo\" nu este un fisier normal"},
        {{exe(), {{"name", "big"}, {"size", 268435456}}}, "ok"},
        {{exe(), {{"name", "big"}, {"size", 268435457}}},
         "fisierul \"big\" depaseste limita de extractie"},
        {{exe(), {{"name", "a"}, {"size", 268435456}}, {{"name", "b"}, {"size", 268435446}}}, "ok"},
        {{exe(), {{"name", "a"}, {"size", 268435456}}, {{"name", "b"}, {"size", 268435447}}},
         "continutul arhivei depaseste limita de extractie"},
        {{exe(), {{"name", "x"}, {"data", "x"}, {"zip64", true}}},
         "intrarea \"x\" foloseste formatul ZIP64, care nu este acceptat"},
        {{}, "arhiva contine un numar invalid de intrari: 0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(inspect(c.entries), c.result) << json(c.entries).dump().substr(0, 120);
}

// The entry count has an upper bound of 10000, executable included, and a file with no ZIP
// structure gives an error rather than an empty listing.
TEST_F(Archive, CountsEntriesAndRefusesWhatIsNoZip) {
    std::vector<json> entries = {exe()};
    // Adds 9999 entries to the executable, which makes exactly 10000, the largest count accepted.
    for (int i = 1; i < 10000; ++i)
        entries.push_back({{"name", "f/" + std::to_string(i)}, {"method", "store"}});
    EXPECT_EQ(inspect(entries), "ok");
    // One entry past the bound, giving the 10001 in the error text.
    entries.push_back({{"name", "f/last"}, {"method", "store"}});
    EXPECT_EQ(inspect(entries), "arhiva contine un numar invalid de intrari: 10001");

    // The text starts with the letters of a ZIP signature, so a look at the first two bytes would
    // not be enough to refuse it.
    writeFile(dir_.path() / "not.zip", "PK but not a zip at all");
    auto r = inspectArchive((dir_.path() / "not.zip").string(), kLinux);
    EXPECT_EQ(r.ok() ? "ok" : r.error().text(),
              "arhiva nu este un ZIP valid: zip: not a valid zip file");
}

// Two entries carry a host and an external value in place of a Unix mode: 0x20 must come out as
// 0666, and 0x21, with the lowest bit set, as the read-only 0444.
TEST_F(Archive, ExtractsWithTheRecordedModesAndTimes) {
    std::vector<json> entries = {
        exe(),
        {{"name", "fat.txt"}, {"data", "fat"}, {"host", 0}, {"external", 0x20}},
        {{"name", "readonly.txt"}, {"data", "ro"}, {"host", 11}, {"external", 0x21}},
        {{"name", "docs/a.txt"}, {"data", "aaa"}, {"mtime", 1700000000}, {"method", "store"}},
    };
    std::string archive = zip(entries);
    // Extraction takes the entry list that inspection returned, so inspection has to come first
    // and succeed.
    auto inspected = inspectArchive(archive, kLinux);
    ASSERT_TRUE(inspected.ok()) << inspected.error().text();
    fs::path payload = dir_.path() / "payload";
    // Only the payload folder itself is made here. The archive has no "docs/" entry, so extraction
    // has to create that parent for docs/a.txt.
    fs::create_directory(payload);
    ASSERT_TRUE(extractArchive(archive, payload.string(), inspected->entries).ok());
    EXPECT_EQ(readFile(payload / "morvane"), "#!/bin/sh\n");
    EXPECT_EQ(fileMode(payload / "morvane"), 0755u);
    // Under a common umask of 022 a plainly created file would end up 0644, so 0666 shows that the
    // mode is set explicitly after creation.
    EXPECT_EQ(fileMode(payload / "fat.txt"), 0666u);
    EXPECT_EQ(fileMode(payload / "readonly.txt"), 0444u);
    EXPECT_EQ(readFile(payload / "docs/a.txt"), "aaa");
    // The recorded time is in system-clock seconds while the file system reports its own clock, so
    // the expected value is converted before comparing.
    EXPECT_EQ(
        fs::last_write_time(payload / "docs/a.txt").time_since_epoch(),
        fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(1700000000))
            .time_since_epoch());
}

// Inspection accepts both damaged archives, and the fault shows only once the content is unpacked:
// a wrong CRC in one, and in the other a declared size of 9 for the 7 bytes of "content".
TEST_F(Archive, ADamagedOrChangedEntryFailsTheExtraction) {
    struct Case {
        json damaged;
        std::string error;
    } cases[] = {
        {{{"name", "x"}, {"data", "content"}, {"crc", 1}}, "zip: checksum error"},
        {{{"name", "x"}, {"data", "content"}, {"size", 9}, {"method", "store"}},
         "dimensiune invalida dupa extractia \"x\""},
    };
    for (const auto &c : cases) {
        std::string archive = zip({exe(), c.damaged});
        auto inspected = inspectArchive(archive, kLinux);
        ASSERT_TRUE(inspected.ok());
        fs::path payload = dir_.path() / "payload";
        // Clears what the previous row extracted, so each row starts with an empty payload folder.
        fs::remove_all(payload);
        fs::create_directory(payload);
        auto s = extractArchive(archive, payload.string(), inspected->entries);
        EXPECT_EQ(s.ok() ? "ok" : s.error().text(), c.error);
    }
    // Inspects one archive and extracts another, as if the file had been swapped between the two
    // steps. The executable is identical in both, so the mismatch is reported at "x", 3 bytes
    // against 6.
    auto inspected = inspectArchive(zip({exe(), fileEntry("x", "one")}, "first.zip"), kLinux);
    std::string other = zip({exe(), fileEntry("x", "longer")}, "second.zip");
    fs::path payload = dir_.path() / "payload2";
    fs::create_directory(payload);
    auto s = extractArchive(other, payload.string(), inspected->entries);
    EXPECT_EQ(s.ok() ? "ok" : s.error().text(),
              "arhiva s-a schimbat in timpul extractiei la \"x\"");
}

// Gives each test a complete payload and an empty install folder. Tests then shape the install
// folder and call plan(), whose result goes to applyInstallPlan.
class InstallPlan : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = dir_.path() / "install";
        payload_ = dir_.path() / "payload";
        // Neither this folder nor its parent is created here, so applying a plan has to make them.
        backup_ = dir_.path() / "stage/backup";
        fs::create_directories(install_);
        fs::create_directories(payload_ / "templates");
        writeFile(payload_ / "morvane", "new exe");
        writeFile(payload_ / "templates/page.html", "new page");
        writeFile(payload_ / "notes.txt", "new notes");
        // The executable must stay at index 0, because plan() passes that element as the
        // executable. The payload files have to exist by now, since entry() reads their sizes.
        entries_ = {entry("morvane", 0755), entry("templates/page.html", 0644),
                    entry("notes.txt", 0600)};
    }
    archiveEntry entry(const std::string &path, mode_t mode) {
        return {path, mode, kArchiveTime, readFile(payload_ / path).size()};
    }
    void setTime(const fs::path &p, FileTime t) {
        fs::last_write_time(p, fs::file_time_type::clock::from_sys(t));
    }
    Result<std::vector<installEntry>> plan() {
        return buildInstallPlan(install_.string(), payload_.string(), entries_, entries_[0]);
    }
    // All entries share this time, so a test makes an installed file older or newer by shifting
    // from it.
    const FileTime kArchiveTime = std::chrono::system_clock::from_time_t(1767323046);
    TempDir dir_;
    fs::path install_, payload_, backup_;
    std::vector<archiveEntry> entries_;
};

// notes.txt is an hour newer than the archive and drops out of the plan, and the older page is
// replaced. The executable is replaced despite being a day newer, and comes last although it is
// first in the entries.
TEST_F(InstallPlan, KeepsNewerFilesAndReplacesTheExecutableLast) {
    writeFile(install_ / "morvane", "old exe");
    setTime(install_ / "morvane", kArchiveTime + std::chrono::hours(24)); // newer, still replaced
    writeFile(install_ / "notes.txt", "edited by the shop");
    setTime(install_ / "notes.txt", kArchiveTime + std::chrono::hours(1));
    fs::create_directories(install_ / "templates");
    writeFile(install_ / "templates/page.html", "old page");
    setTime(install_ / "templates/page.html", kArchiveTime - std::chrono::hours(1));
    auto p = plan();
    ASSERT_TRUE(p.ok()) << p.error().text();
    std::vector<std::string> order;
    // A plus sign marks a file that was there before the installation.
    for (const auto &e : *p)
        order.push_back(e.relativePath + (e.existed ? "+" : ""));
    EXPECT_THAT(order, ElementsAre("templates/page.html+", "morvane+"));
    ASSERT_TRUE(applyInstallPlan(*p, backup_.string()).ok());
    EXPECT_EQ(readFile(install_ / "morvane"), "new exe");
    // The mode comes from the archive entry; SetUp sets none on the payload file.
    EXPECT_EQ(fileMode(install_ / "morvane"), 0755u);
    EXPECT_EQ(readFile(install_ / "templates/page.html"), "new page");
    EXPECT_EQ(readFile(install_ / "notes.txt"), "edited by the shop");
    EXPECT_EQ(fileMode(backup_), 0700u);
    // After success the backup folders may remain, but no file in them.
    for (const auto &e : fs::recursive_directory_iterator(backup_))
        EXPECT_TRUE(e.is_directory()) << e.path() << " is a backup left behind";
    for (const auto &e : fs::recursive_directory_iterator(install_))
        EXPECT_FALSE(e.path().filename().string().starts_with(".morvane-install-"));
}

TEST_F(InstallPlan, RefusesLinksInTheInstallFolder) {
    // The link leads to a real directory, so a check that followed links would accept it.
    fs::create_directories(dir_.path() / "elsewhere");
    fs::create_directory_symlink(dir_.path() / "elsewhere", install_ / "templates");
    auto p = plan();
    EXPECT_EQ(p.ok() ? "ok" : p.error().text(), "parintele " +
                                                    quote((install_ / "templates").string()) +
                                                    " nu este un director sigur");
    // Removes the link and not its target. Otherwise the parent check would fail again before
    // notes.txt was judged.
    fs::remove(install_ / "templates");
    fs::create_symlink("/etc/passwd", install_ / "notes.txt");
    p = plan();
    EXPECT_EQ(p.ok() ? "ok" : p.error().text(),
              "destinatia \"notes.txt\" nu este un fisier normal");
}

TEST_F(InstallPlan, AFailedReplacementBringsBackAVanishedFile) {
    // Leaves the executable and notes.txt. As the executable goes last, the first replacement is
    // the one for notes.txt.
    entries_ = {entries_[0], entries_[2]};
    auto saved = replaceFileFunc;
    struct Case {
        std::string name;
        bool removeFirst;
        bool backupStays;
    } cases[] = {{"destination vanished", true, false}, {"destination in place", false, true}};
    for (const auto &c : cases) {
        fs::remove_all(backup_);
        writeFile(install_ / "notes.txt", "old notes");
        setTime(install_ / "notes.txt", kArchiveTime - std::chrono::hours(1));
        // The first replacement fails; the restore's own replacement works.
        int calls = 0;
        // The hook is shared state and the lambda holds references to calls and c, so it is put
        // back right after the plan is applied.
        replaceFileFunc = [&](const std::string &tmp, const std::string &dest) -> Status {
            if (++calls > 1)
                return replaceFile(tmp, dest);
            // Imitates a replacement that fails after the old file is already gone, which only the
            // backup can repair.
            if (c.removeFirst)
                ::unlink(dest.c_str());
            return Error("rename refused");
        };
        auto p = plan();
        ASSERT_TRUE(p.ok());
        auto applied = applyInstallPlan(*p, backup_.string());
        replaceFileFunc = saved;
        // The caller sees the first failure, even when the restore afterwards worked.
        EXPECT_EQ(applied.ok() ? "ok" : applied.error().text(),
                  "instalare \"notes.txt\": rename refused")
            << c.name;
        EXPECT_EQ(readFile(install_ / "notes.txt"), "old notes") << c.name;
        // A vanished file is restored from its backup, which is then gone. When the destination is
        // still in place, the backup is left where it is.
        EXPECT_EQ(fs::exists(backup_ / "notes.txt"), c.backupStays) << c.name;
        for (const auto &e : fs::directory_iterator(install_))
            EXPECT_FALSE(e.path().filename().string().starts_with(".morvane-install-")) << c.name;
    }
}

} // namespace
} // namespace morvane::updater
