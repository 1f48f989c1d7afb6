/*
 * Runs the XML export entry points against scripted fake devices and compares what they leave
 * behind: folders, names, bytes, error texts and the commands sent. A Datecs test fills the fake's
 * file list and contents first, may plant read failures or earlier files on disk, and only then
 * calls the export, which writes into a temporary directory of that test. The Daisy cases feed a
 * scripted block stream instead. Bad ranges run on both families, while the OPIS name and the
 * choice of the month are tested directly, without a device.
 */
#include "morvane/device/anaf_export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "morvane/testing/device/fake_anaf.h"
#include "morvane/testing/device/link_fixture.h"
#include "morvane/testing/temp_dir.h"
#include "morvane/util/files.h"

namespace morvane::device {
namespace {

using testing::contentOf;
using testing::hasTemporaryFiles;
using testing::namesIn;

using testing::daisyBlock;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LinkFixture;
using testing::signedXml;

namespace fs = std::filesystem;

// Gives the permission bits alone, without the file type, and 0 when stat fails, so a missing file
// also fails a comparison with 0644.
mode_t modeOf(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Noon keeps the date well away from midnight, where a shift of an hour would give the
// neighbouring day and perhaps another month.
void setLocalNoon(FakeClock &clock, int y, int m, int d) {
    CivilTime c{y, m, d, 12};
    clock.setSystemTime(FromCivil(c, Zone::Local).time);
}

// A link to a fake Datecs device that serves the files a test adds. `anaf` is bound to the base's
// `device` before open(), and the serial number set here returns in the expected OPIS names.
struct DatecsExportFixture : LinkFixture {
    DatecsExportFixture() : anaf(device) {
        open();
        info.SerialNumber = "DT000123";
    }
    // Three files of February 2025 and the period file.
    void february() {
        add("FM/0225/Z0122_1740700800.p7b", "Z0122.p7b", "<Z nr=\"122\"/>");
        add("FM/0225/Z0123_1740787200.p7b", "Z0123.p7b", "<Z nr=\"123\"/>");
        add("FM/0225/PER.p7b", "Perioada_raportare.p7b", "<P/>");
    }
    // Registers a file under its device name, by which it is read, and its `saveas`, under which
    // it is stored. The list is rebuilt from all entries each time, so a test that sets anaf.list
    // by hand must not call add() afterwards.
    void add(const std::string &name, const std::string &saveas, const std::string &body) {
        entries.push_back({name, saveas});
        anaf.files[name] = signedXml(body);
        anaf.list = testing::listXml(entries);
    }
    std::string root() const { return dir.path().string(); }

    testing::DatecsAnafDevice anaf;
    DeviceInformation info;
    morvane::testing::TempDir dir;
    std::vector<std::pair<std::string, std::string>> entries;
};

// The sign in "+5" is accepted. It is dropped in the selection sent to the device but stays in the
// folder name, which uses the text as given.
TEST(AnafExport, DatecsZRangeSavesEveryFileAndTheOpisCopy) {
    DatecsExportFixture f;
    f.february();
    auto done = GetXMLReportByZNumber(*f.link, f.info, f.root(), "+5", "10");
    ASSERT_TRUE(done.ok()) << done.error().text();

    // The first recorded text is the selection; the tests read it to see which range the export
    // asked for.
    EXPECT_EQ(f.anaf.seen.front(), "0\t5\t10\t");
    std::string folder = f.dir / "Z+5-10";
    EXPECT_EQ(namesIn(folder),
              (std::vector<std::string>{"OPIS_morvane_RO123_DT000123_02-25.p7b",
                                        "Perioada_raportare.p7b", "Z0122.p7b", "Z0123.p7b"}));
    EXPECT_EQ(contentOf(folder + "/Z0123.p7b"), signedXml("<Z nr=\"123\"/>"));
    EXPECT_EQ(modeOf(folder + "/Z0123.p7b"), 0644u);
    EXPECT_EQ(contentOf(folder + "/OPIS_morvane_RO123_DT000123_02-25.p7b"),
              contentOf(folder + "/Perioada_raportare.p7b"));
    // Three files are announced though the folder ends up with four, because the OPIS file is a
    // copy made locally and not a download.
    EXPECT_TRUE(f.sink->has("Exista un total de 3 fisiere pentru descarcare!"));
    EXPECT_TRUE(
        f.sink->has("Procesam si pregatim pentru salvare fisierul Z0122.p7b (Incercarea 1/3)"));
}

// Both files lie in the device's 03-25 folder, yet the target folder and the OPIS name say 02-25:
// for a date range the from date decides, not the files.
TEST(AnafExport, DatecsDateRangeTakesItsFolderAndPeriodFromTheFromDate) {
    DatecsExportFixture f;
    f.add("FM/0325/Z0130_1741000000.p7b", "Z0130.p7b", "<Z/>");
    f.add("FM/0325/PER.p7b", "Perioada_raportare.p7b", "<P/>");
    ASSERT_TRUE(GetXMLReportByDate(*f.link, f.info, f.root(), "28-02-25", "03-03-25").ok());
    // The days are widened to whole ones, from 00:00:00 of the first to 23:59:59 of the last.
    EXPECT_EQ(f.anaf.seen.front(), "0\t28-02-25 00:00:00\t03-03-25 23:59:59\t");
    EXPECT_EQ(namesIn(f.dir / "02-25"),
              (std::vector<std::string>{"OPIS_morvane_RO123_DT000123_02-25.p7b",
                                        "Perioada_raportare.p7b", "Z0130.p7b"}));
}

TEST(AnafExport, DatecsPreviousMonthSelectsItsFirstToItsLastDay) {
    DatecsExportFixture f;
    // A day in January makes the previous month cross the year: 15 January 2026 must give 1 to 31
    // December 2025.
    setLocalNoon(f.clock, 2026, 1, 15);
    f.add("FM/1225/Z0200_1766000000.p7b", "Z0200.p7b", "<Z/>");
    ASSERT_TRUE(GetXMLReportByPreviousMonth(*f.link, f.info, f.root()).ok());
    EXPECT_EQ(f.anaf.seen.front(), "0\t01-12-25 00:00:00\t31-12-25 23:59:59\t");
    // The list has no period file and the folder held none before, so there is nothing to copy and
    // no OPIS file appears.
    EXPECT_EQ(namesIn(f.dir / "12-25"), std::vector<std::string>{"Z0200.p7b"});
}

TEST(AnafExport, UnreadableFilesAreRetriedThenSkippedAndReportedByName) {
    DatecsExportFixture f;
    f.add("FM/0225/Z1_1.p7b", "A.p7b", "<a/>");
    f.add("FM/0225/Z2_1.p7b", "B.p7b", "<b/>");
    f.add("FM/0225/Z3_1.p7b", "C.p7b", "<c/>");
    f.add("FM/0225/Z4_1.p7b", "D.p7b", "<d/>");
    // Four outcomes in one export: A reads at once, B on the last of three attempts, C never, and
    // D is given up for its declared size.
    f.anaf.corruptReads["FM/0225/Z2_1.p7b"] = 2; // reads on the third attempt
    f.anaf.refusedReads["FM/0225/Z3_1.p7b"] = 3; // never reads
    f.anaf.declaredFor["FM/0225/Z4_1.p7b"] = "1572865";
    auto done = GetXMLReportByZNumber(*f.link, f.info, f.root(), "1", "4");
    ASSERT_FALSE(done.ok());
    std::string folder = f.dir / "Z1-4";
    // The failed files are named by their `saveas`, in list order, and the total counts every
    // listed file.
    EXPECT_EQ(done.error().text(), "au fost salvate 2 din 4 fisiere in " + folder +
                                       "; nu au putut fi citite de pe casa: C.p7b, D.p7b");
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"A.p7b", "B.p7b"}));
    EXPECT_EQ(contentOf(folder + "/B.p7b"), signedXml("<b/>"));
    EXPECT_EQ(f.anaf.descriptionsOf("FM/0225/Z2_1.p7b"), 3);
    EXPECT_EQ(f.anaf.descriptionsOf("FM/0225/Z3_1.p7b"), 3);
    // D was asked for once only: its failure is final, whereas corrupt and refused reads are tried
    // again.
    EXPECT_EQ(f.anaf.descriptionsOf("FM/0225/Z4_1.p7b"), 1);
    EXPECT_TRUE(f.sink->has("Fisierul C.p7b a fost sarit"));
    EXPECT_TRUE(f.sink->has("Fisierul D.p7b a fost sarit"));
    EXPECT_TRUE(f.sink->has("Procesam si pregatim pentru salvare fisierul B.p7b (Incercarea 3/3)"));
}

TEST(AnafExport, SavesReplaceEarlierFilesWholeAndAFailedWriteIsNotRetried) {
    DatecsExportFixture f;
    f.add("FM/0225/Z1_1.p7b", "A.p7b", "<a/>");
    f.add("FM/0225/Z2_1.p7b", "B.p7b", "<b/>");
    // The directory lets B be read from the device but not saved, which separates a write failure
    // from a read failure.
    fs::create_directories(f.dir / "Z1-2/B.p7b"); // a folder where the file should go
    f.dir.write("Z1-2/A.p7b", "OLD");
    auto done = GetXMLReportByZNumber(*f.link, f.info, f.root(), "1", "2");
    ASSERT_FALSE(done.ok());
    EXPECT_THAT(done.error().text(), HasSubstr("nu au putut fi citite de pe casa: B.p7b"));
    EXPECT_EQ(contentOf(f.dir / "Z1-2/A.p7b"), signedXml("<a/>"));
    // One description means one attempt, although the message above lists B among the files that
    // could not be read.
    EXPECT_EQ(f.anaf.descriptionsOf("FM/0225/Z2_1.p7b"), 1);
    // Neither the replaced file nor the failed one may leave a temporary file behind.
    for (const auto &name : namesIn(f.dir / "Z1-2"))
        EXPECT_NE(name.rfind(".morvane-", 0), 0u) << name;
}

TEST(AnafExport, AnEmptyListIsAnErrorAndMakesNoFolder) {
    DatecsExportFixture f;
    // A well-formed list without files, as opposed to a refused or invalid one.
    f.anaf.list = "<list><dir></dir></list>";
    auto done = GetXMLReportByZNumber(*f.link, f.info, f.root(), "1", "2");
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(), "Nu exista fisiere disponibile");
    EXPECT_THAT(namesIn(f.root()), IsEmpty());
}

TEST(AnafExport, ARefusedSelectionOrListEndsTheExport) {
    DatecsExportFixture selection;
    selection.february();
    // The code is the one error_tables.h calls kCodeAccessDenied, and the caller must still be
    // able to recognise it in the export's error.
    selection.anaf.selectionCodes = {"-101014"};
    auto refused =
        GetXMLReportByZNumber(*selection.link, selection.info, selection.root(), "1", "2");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(IsXmlAccessDenied(refused.error()));
    EXPECT_THAT(namesIn(selection.root()), IsEmpty());

    DatecsExportFixture list;
    // Saved as given, this name would land outside the export folder. The one bad entry rejects
    // the whole list, before any folder is made.
    list.anaf.list = "<list><dir><file name=\"A\" saveas=\"../x.p7b\"/></dir></list>";
    auto unsafe = GetXMLReportByZNumber(*list.link, list.info, list.root(), "1", "2");
    ASSERT_FALSE(unsafe.ok());
    EXPECT_THAT(unsafe.error().text(), HasSubstr("intrare invalida"));
    EXPECT_THAT(namesIn(list.root()), IsEmpty());
}

// Slashes and backslashes in the CIF or serial number would split the file name into directories,
// so they become underscores: RO/12\x turns into RO_12_x and DT/9 into DT_9.
TEST(AnafExport, TheOpisNameIsMadeSafeAndTheCopyFollowsAnEarlierPeriodFile) {
    DatecsExportFixture f;
    f.info.SerialNumber = "DT/9";
    f.anaf.firmCif = " CIF: RO/12\\x ";
    f.add("FM/0225/Z1_1.p7b", "A.p7b", "<a/>");
    fs::create_directories(f.dir / "Z1-1");
    // The device lists only A.p7b, so the period file on disk stays as it was, and the OPIS copy
    // takes its content.
    f.dir.write("Z1-1/Perioada_raportare.p7b", "from an earlier export");
    ASSERT_TRUE(GetXMLReportByZNumber(*f.link, f.info, f.root(), "1", "1").ok());
    EXPECT_EQ(contentOf(f.dir / "Z1-1/OPIS_morvane_RO_12_x_DT_9_02-25.p7b"),
              "from an earlier export");

    DatecsExportFixture noFirm;
    noFirm.add("FM/0225/Z1_1.p7b", "Perioada_raportare.p7b", "<p/>");
    // Copied before the replacement below, which calls it for the other commands. Going through
    // device.script there would call the replacement itself without end.
    auto script = noFirm.device.script;
    noFirm.device.script = [script](testing::FakeDevice &d, const testing::Request &r) {
        // Only this command is refused. The export must still succeed, with the CIF left empty in
        // the name, which gives the two underscores in a row.
        if (r.cmd == 123)
            return d.answer(r, "-100005\t");
        script(d, r);
    };
    ASSERT_TRUE(
        GetXMLReportByDate(*noFirm.link, noFirm.info, noFirm.root(), "01-02-25", "28-02-25").ok());
    EXPECT_EQ(
        namesIn(noFirm.dir / "02-25"),
        (std::vector<std::string>{"OPIS_morvane__DT000123_02-25.p7b", "Perioada_raportare.p7b"}));
}

TEST(AnafExport, OpisNames) {
    EXPECT_EQ(OpisFileName("RO123", "DT1", "02-25"), "OPIS_morvane_RO123_DT1_02-25.p7b");
    // Each unsuitable character becomes one underscore. The newline's own underscore is followed
    // by the separator, hence two before the D.
    EXPECT_EQ(OpisFileName("R/O\\1\n", "D\x01T", "02-25"), "OPIS_morvane_R_O_1__D_T_02-25.p7b");
    EXPECT_EQ(opisCif(" CIF: RO123 "), "RO123");
    // The prefix is removed as often as it occurs at the start, not just once.
    EXPECT_EQ(opisCif("CIF:CIF:1"), "1");
    EXPECT_EQ(opisCif(""), "");
}

TEST(AnafExport, TheMonthFoundInTheFiles) {
    FakeClock clock;
    // Sets the month of last resort: cases in which the files tell nothing expect 07-26.
    setLocalNoon(clock, 2026, 7, 10);
    auto z = [](std::string name, uint64_t number, int64_t closedAt) {
        return XmlFile{std::move(name), "a.p7b", number, closedAt, false};
    };
    const int64_t march2025 = 1740787200; // 2025-03-01 00:00:00 UTC
    struct Case {
        const char *name;
        std::vector<XmlFile> files;
        std::string month;
    };
    // The file with the greatest Z decides, and the first one among equals: of Z 5, 7 and 6 the
    // second wins, so FM/1124 gives 11-24. Its four-digit folder comes before its closing time,
    // which counts only when the folder is no valid month. Z 0 is never chosen, so a list of such
    // files falls back to the clock even with a good folder.
    const Case cases[] = {
        {"device folder", {z("FM/0225/Z0123_1.p7b", 123, march2025)}, "02-25"},
        {"greatest Z", {z("FM/0125/a", 5, 0), z("FM/1124/b", 7, 0), z("FM/0325/c", 6, 0)}, "11-24"},
        {"first of equals", {z("FM/0125/a", 7, 0), z("FM/0325/b", 7, 0)}, "01-25"},
        {"Z 0 never chosen", {z("FM/0925/a", 0, 0), z("FM/0125/b", 1, 0)}, "01-25"},
        {"month out of range", {z("FM/1325/a", 1, march2025)}, "03-25"},
        {"folder of three", {z("FM/025/a", 1, march2025)}, "03-25"},
        {"two parts only", {z("0225/a", 1, march2025)}, "03-25"},
        {"signed folder", {z("FM/+225/a", 1, march2025)}, "03-25"},
        {"nothing known", {z("a", 1, 0)}, "07-26"},
        {"no Z files", {z("FM/0225/a", 0, march2025)}, "07-26"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(monthFoundInFiles(c.files, clock), c.month);
    }
}

TEST(AnafExport, BadZAndDateTextsStopBeforeAnyCommandOnBothDevices) {
    struct Case {
        bool byZ;
        const char *from;
        const char *to;
        std::string error;
    };
    // The errors quote both texts unchanged, so an empty start reads "-1". The 20-digit number
    // does not fit 64 bits, and 29-02-25 is no date because 2025 is not a leap year.
    const Case cases[] = {
        {true, "a", "10", "xml ANAF: interval Z invalid a-10"},
        {true, "5", "++6", "xml ANAF: interval Z invalid 5-++6"},
        {true, "", "1", "xml ANAF: interval Z invalid -1"},
        {true, "-1", "2", "xml ANAF: interval Z invalid -1-2"},
        {true, "1", "99999999999999999999", "xml ANAF: interval Z invalid 1-99999999999999999999"},
        {true, "../1", "2", "xml ANAF: interval Z invalid ../1-2"},
        {false, "1-02-24", "03-03-25", "xml ANAF: interval de date invalid 1-02-24 - 03-03-25"},
        {false, "29-02-25", "01-03-25", "xml ANAF: interval de date invalid 29-02-25 - 01-03-25"},
        {false, "01-02-25", "../../x", "xml ANAF: interval de date invalid 01-02-25 - ../../x"},
    };
    for (auto family : {DeviceFamily::Datecs, DeviceFamily::Daisy}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.from) + " " + c.to);
            // A fresh link and directory for each case, so the empty checks below speak for this
            // case alone.
            LinkFixture f(family);
            f.open();
            morvane::testing::TempDir dir;
            DeviceInformation info;
            auto done =
                c.byZ ? GetXMLReportByZNumber(*f.link, info, dir.path().string(), c.from, c.to)
                      : GetXMLReportByDate(*f.link, info, dir.path().string(), c.from, c.to);
            ASSERT_FALSE(done.ok());
            EXPECT_EQ(done.error().text(), c.error);
            // The range is checked before anything is sent. As the link is already open, this also
            // shows that opening it sends no request.
            EXPECT_THAT(f.device.requests(), IsEmpty());
            EXPECT_THAT(namesIn(dir.path().string()), IsEmpty());
        }
    }
}

TEST(AnafExport, DaisyEntryPointsBuildTheirReportCommandAndLabel) {
    struct Case {
        const char *name;
        std::function<Status(ReadWriteCloserConn &, const DeviceInformation &, const std::string &)>
            run;
        int command;
        std::string data;
        std::string label;
    };
    // The Daisy command keeps the sign of "+5", unlike the Datecs selection, and writes dates
    // without dashes: 28-02-25 becomes 280225. The folder labels follow the same rules as on
    // Datecs.
    const Case cases[] = {
        {"Z range",
         [](auto &c, auto &i, auto &root) { return GetXMLReportByZNumber(c, i, root, "+5", "10"); },
         73, "+5,10,SignRep", "Z+5-10"},
        {"dates",
         [](auto &c, auto &i, auto &root) {
             return GetXMLReportByDate(c, i, root, "28-02-25", "03-03-25");
         },
         94, "280225,030325,SignRep", "02-25"},
        {"previous month",
         [](auto &c, auto &i, auto &root) { return GetXMLReportByPreviousMonth(c, i, root); }, 94,
         "011225,311225,SignRep", "12-25"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LinkFixture f(DeviceFamily::Daisy);
        // Only the previous month case depends on the clock: January 2026 gives 011225 to 311225.
        setLocalNoon(f.clock, 2026, 1, 15);
        testing::DaisyStreamDevice daisy(f.device);
        // A short scripted stream, expected to end as a single saved file. It is set up before the
        // export because the export reads it right after its report command.
        daisy.blocks({daisyBlock(4, "x", 1), daisyBlock(5), daisyBlock(8)});
        f.open();
        morvane::testing::TempDir dir;
        DeviceInformation info;
        info.SerialNumber = "DY1";
        info.Name = "Daisy Compact M";
        auto done = c.run(*f.link, info, dir.path().string());
        ASSERT_TRUE(done.ok()) << done.error().text();
        // Exactly one report command may be sent, and the check must be fatal because the next
        // lines index it.
        ASSERT_EQ(daisy.reports.size(), 1u);
        EXPECT_EQ(daisy.reports[0].cmd, c.command);
        EXPECT_EQ(daisy.reports[0].data, c.data);
        auto names = namesIn(dir / c.label);
        ASSERT_EQ(names.size(), 1u);
        // In the file name the device name loses its first word, and the blank becomes an
        // underscore: "Daisy Compact M" reads Compact_M.
        EXPECT_THAT(names[0], HasSubstr("DY1_Compact_M_RO_FM_"));
    }
}

} // namespace
} // namespace morvane::device
