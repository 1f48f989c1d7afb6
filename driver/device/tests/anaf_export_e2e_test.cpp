// The ANAF XML export against the simulated devices: the Datecs transfer over TCP and the Daisy
// stream over a pseudo-terminal, with the simulator's ANAF faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "morvane/device/anaf_export.h"
#include "morvane/device/xml_validate.h"
#include "morvane/testing/device/fake_anaf.h"
#include "morvane/testing/device/simulator_fixture.h"
#include "morvane/util/files.h"

namespace morvane::device {
namespace {

using testing::contentOf;
using testing::hasTemporaryFiles;
using testing::namesIn;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::SimulatorFixture;
using ::testing::StartsWith;

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Z reports 7 to 10, closed on the last three days of February 2025 and on 1 March.
Json fourZReports() {
    // Builds the fiscal memory that every simulator in these tests starts with. The last report
    // closes in March while the others close in February, which the date range tests need to cross
    // a month end.
    Json z = Json::array();
    const char *times[] = {"26-02-25 20:00:00", "27-02-25 20:00:00", "28-02-25 20:00:00",
                           "01-03-25 20:00:00"};
    // The Z number and the receipt count both run with i: i = 3 gives Z 10 with 6 receipts, closed
    // on 1 March.
    for (int i = 0; i < 4; ++i)
        z.push_back({{"z", 7 + i},
                     {"time", times[i]},
                     {"receipts", 3 + i},
                     {"rates", {21, 11, 0}},
                     {"totals", {"100.50", "9.00", "1.00"}}});
    return z;
}

// One simulator with an open link and the device information already read, so a test can call an
// export at once. Each test builds its own, so a planted fault cannot reach the next test.
struct AnafSimulator : SimulatorFixture {
    AnafSimulator(DeviceFamily family, Json state = Json::object())
        : SimulatorFixture(family, family == DeviceFamily::Datecs) {
        // Cut to 1 ms each before open(), so the link is never opened with longer pauses.
        timings.writePause = 1ms;
        timings.attemptTick = 1ms;
        timings.readTick = 1ms;
        // `state` is the constructor's own copy. Other keys a test passes, such as "anaf", stay,
        // but a "fiscalMemory" of its own would be replaced here.
        state["fiscalMemory"] = fourZReports();
        auto set = sim->setState(state);
        // GoogleTest's fatal assertions cannot be used in a constructor, so a failed setup throws
        // and the test is reported as failed.
        if (!set.ok())
            throw std::runtime_error(set.error().text());
        open();
        // Needs the opened link, and the simulator's state must be set before it. The exports take
        // this information as an argument.
        auto read = RetriveDeviceInformation(*link, 1);
        if (!read.ok())
            throw std::runtime_error(read.error().text());
        info = **read;
    }
    void anafFault(const Json &f) { SimulatorFixture::fault(f); }
    // Nothing here creates this directory, so the empty list test can tell from its absence that
    // an export wrote nothing.
    std::string root() const { return (dir / "ANAF"); }
    std::string folder(const std::string &label) const { return root() + "/" + label; }

    DeviceInformation info;
};

class AnafAgainstTheSimulator : public ::testing::Test {
protected:
    // Fixes the zone to UTC, so local times do not depend on the machine. tzset() makes the C
    // library take the new value over.
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
    }
};

// Every saved file holds one readable signed document.
void expectReadable(const std::string &folder) {
    // An empty folder passes without a check, so the callers count the files themselves where the
    // number matters.
    for (const auto &name : namesIn(folder)) {
        SCOPED_TRACE(name);
        std::string bytes = contentOf(folder + "/" + name);
        // Leaves the function on an empty file, so the next line can index the first byte. The
        // caller goes on, and the remaining names are not checked.
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes[0], '\x30');
        auto checked = ValidateP7bXml(bytes);
        EXPECT_TRUE(checked.ok()) << checked.error().text();
    }
}

// rfind with position 0 can match only at the start, so this is a prefix test: "Z0007..." is kept,
// while the OPIS and period files are left out.
std::vector<std::string> zFilesIn(const std::string &folder) {
    std::vector<std::string> out;
    for (const auto &name : namesIn(folder))
        if (name.rfind("Z00", 0) == 0)
            out.push_back(name);
    return out;
}

// A Z range carries no date, so the month in the OPIS name has to come from the files. Z 7 to 9
// all closed in February, hence 02-25.
TEST_F(AnafAgainstTheSimulator, DatecsZRangeSavesTheFilesAndAnOpisCopyOfThePeriodFile) {
    AnafSimulator f(DeviceFamily::Datecs);
    auto done = GetXMLReportByZNumber(*f.link, f.info, f.root(), "7", "9");
    ASSERT_TRUE(done.ok()) << done.error().text();
    std::string folder = f.folder("Z7-9");
    auto names = namesIn(folder);
    // Must be fatal: the indexes below rely on five names in sorted order, OPIS before Perioada
    // before the three Z files.
    ASSERT_EQ(names.size(), 5u) << ::testing::PrintToString(names);
    EXPECT_EQ(zFilesIn(folder).size(), 3u);
    EXPECT_THAT(names[0], StartsWith("OPIS_morvane_RO12345678_DT100001_02-25.p7b"));
    EXPECT_EQ(names[1], "Perioada_raportare.p7b");
    EXPECT_EQ(contentOf(folder + "/" + names[0]), contentOf(folder + "/Perioada_raportare.p7b"));
    expectReadable(folder);
}

// The range crosses a month end. Z 10 closed in March but is still saved under 02-25, because the
// first day alone picks the folder.
TEST_F(AnafAgainstTheSimulator, DatecsDateRangeGoesIntoTheMonthOfItsFirstDay) {
    AnafSimulator f(DeviceFamily::Datecs);
    auto done = GetXMLReportByDate(*f.link, f.info, f.root(), "27-02-25", "01-03-25");
    ASSERT_TRUE(done.ok()) << done.error().text();
    std::string folder = f.folder("02-25");
    EXPECT_EQ(zFilesIn(folder).size(), 3u); // Z 8, 9 and 10
    EXPECT_EQ(contentOf(folder + "/OPIS_morvane_RO12345678_DT100001_02-25.p7b"),
              contentOf(folder + "/Perioada_raportare.p7b"));
    expectReadable(folder);
}

TEST_F(AnafAgainstTheSimulator, DatecsFileFailingThreeTimesIsReportedByNameAndTheOthersSaved) {
    AnafSimulator f(DeviceFamily::Datecs);
    // Three failures use up the three attempts, so Z 8 is skipped. The two corrupt reads of Z 9
    // leave it the third attempt, which succeeds.
    f.anafFault({{"kind", "file_fails"}, {"target", "Z8"}, {"times", 3}});
    f.anafFault({{"kind", "file_fails"}, {"target", "Z9"}, {"times", 2}, {"mode", "corrupt"}});
    auto done = GetXMLReportByZNumber(*f.link, f.info, f.root(), "7", "9");
    ASSERT_FALSE(done.ok());
    std::string folder = f.folder("Z7-9");
    // The 4 files are Z 7, 8, 9 and the period file; the OPIS copy is not counted. Only the start
    // is compared because the device's name goes on after Z0008.
    EXPECT_THAT(done.error().text(), StartsWith("au fost salvate 3 din 4 fisiere in " + folder +
                                                "; nu au putut fi citite de pe casa: Z0008"));
    auto zFiles = zFilesIn(folder);
    ASSERT_EQ(zFiles.size(), 2u);
    EXPECT_THAT(zFiles[0], StartsWith("Z0007"));
    EXPECT_THAT(zFiles[1], StartsWith("Z0009"));
    EXPECT_TRUE(FileOrDirectoryExists(folder + "/Perioada_raportare.p7b"));
    expectReadable(folder);
}

TEST_F(AnafAgainstTheSimulator, DatecsEmptyListMakesNoFolder) {
    AnafSimulator f(DeviceFamily::Datecs);
    // Fiscal memory holds only Z 7 to 10, so the device has nothing to list for this range. Not
    // even the root directory may appear.
    auto done = GetXMLReportByZNumber(*f.link, f.info, f.root(), "100", "200");
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text(), "Nu exista fisiere disponibile");
    EXPECT_FALSE(FileOrDirectoryExists(f.root()));
}

TEST_F(AnafAgainstTheSimulator, EveryAnafFaultOfTheListMapsToItsError) {
    struct Case {
        const char *name;
        Json fault;
        bool list; // the fault hits the list; otherwise the file of Z 7
        std::function<void(const Error &)> check;
    };
    // Makes a check that looks for one part of the error text. The part is captured by value
    // because the returned check outlives this call.
    auto text = [](std::string part) {
        return [part](const Error &e) { EXPECT_THAT(e.text(), HasSubstr(part)); };
    };
    // The unsafe name is aimed at Z 7 but has to fail in the list, since the name to save under is
    // part of the list entry. The other faults aimed at Z 7 leave the list readable and fail on
    // the file.
    const Case cases[] = {
        {"access denied",
         {{"kind", "access_denied"}},
         true,
         [](const Error &e) { EXPECT_TRUE(IsXmlAccessDenied(e)) << e.text(); }},
        {"wrong size",
         {{"kind", "wrong_size"}, {"target", "Z7"}, {"delta", 1}},
         false,
         text("casa a anuntat")},
        {"declared text",
         {{"kind", "wrong_size"}, {"target", "list"}, {"declared", "12a"}},
         true,
         text("xml ANAF: marime invalida \"12a\"")},
        {"empty chunks",
         {{"kind", "empty_chunks"}, {"target", "Z7"}},
         false,
         [](const Error &e) { EXPECT_TRUE(e.is(ErrXmlDeviceStopped)) << e.text(); }},
        {"invalid base64",
         {{"kind", "invalid_base64"}, {"target", "Z7"}},
         false,
         text("xml ANAF: base64 invalid: ")},
        {"unsafe name",
         {{"kind", "unsafe_name"}, {"target", "Z7"}, {"saveAs", "COM1.p7b"}},
         true,
         text("xml ANAF: intrare invalida in lista (")},
        {"file refused",
         {{"kind", "file_fails"}, {"target", "Z7"}},
         false,
         [](const Error &e) {
             // Leaves the check when the error has another type, so the next line never follows a
             // null pointer.
             ASSERT_NE(e.as<XmlStatusError>(), nullptr) << e.text();
             EXPECT_EQ(e.as<XmlStatusError>()->Step, "citirea");
         }},
        {"file corrupt",
         {{"kind", "file_fails"}, {"target", "Z7"}, {"mode", "corrupt"}},
         false,
         text("xml ANAF: ")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AnafSimulator f(DeviceFamily::Datecs);
        // Read before the fault is planted: it supplies the device's name for Z 7, the first
        // entry, and shows that the list works without the fault.
        auto clean = ReadXmlFileList(Context::Background(), *f.link, XmlSelectionByZ(7, 9));
        ASSERT_TRUE(clean.ok()) << clean.error().text();
        std::string z7 = clean->front().DeviceName;
        f.anafFault(c.fault);
        if (c.list) {
            auto got = ReadXmlFileList(Context::Background(), *f.link, XmlSelectionByZ(7, 9));
            ASSERT_FALSE(got.ok());
            c.check(got.error());
            continue;
        }
        // A read error is kept as it is and a completed read goes through the validation. A case
        // therefore passes whether its fault breaks the transfer or only the content.
        auto got = ReadXmlFile(Context::Background(), *f.link, {}, z7, kXmlExportFileLimit);
        Status checked = got.ok() ? ValidateP7bXml(*got) : Status(got.error());
        ASSERT_FALSE(checked.ok());
        c.check(checked.error());
        // The fault was used up: the next read gives the whole file.
        auto again = ReadXmlFile(Context::Background(), *f.link, {}, z7, kXmlExportFileLimit);
        ASSERT_TRUE(again.ok()) << again.error().text();
        EXPECT_TRUE(ValidateP7bXml(*again).ok());
    }

    // Counterpart of the empty chunks case above: four empty chunks in the list are put up with,
    // and the whole list still arrives, Z 7 to 9 and the period file.
    AnafSimulator tolerated(DeviceFamily::Datecs);
    tolerated.anafFault({{"kind", "empty_chunks"}, {"target", "list"}, {"count", 4}});
    auto four = ReadXmlFileList(Context::Background(), *tolerated.link, XmlSelectionByZ(7, 9));
    ASSERT_TRUE(four.ok()) << four.error().text();
    EXPECT_EQ(four->size(), 4u);
}

// The numbered files of a Daisy export by their file number.
std::map<std::string, std::string> numberedIn(const std::string &folder,
                                              const std::string &prefix) {
    std::map<std::string, std::string> out;
    for (const auto &name : namesIn(folder)) {
        if (name.rfind(prefix, 0) != 0)
            continue;
        // The number follows the last "_XML_", whose length is the 5 below, so the key is
        // "0007.p7b" with its extension. Names without the marker are left out. Two files with the
        // same number would share one entry, and the later would win.
        auto at = name.rfind("_XML_");
        if (at == std::string::npos)
            continue;
        out[name.substr(at + 5)] = contentOf(folder + "/" + name);
    }
    return out;
}

// Start of the numbered names: the serial number, the device name with underscores for blanks,
// then a fixed part. The period file does not begin with it, so numberedIn leaves that file out.
constexpr const char *kDaisyPrefix = "DY200001_eXpert_SX_RO_FM_";

TEST_F(AnafAgainstTheSimulator, DaisyZRangeStreamsNumberedFilesAndThePeriodFile) {
    AnafSimulator f(DeviceFamily::Daisy);
    auto done = GetXMLReportByZNumber(*f.link, f.info, f.root(), "7", "9");
    ASSERT_TRUE(done.ok()) << done.error().text();
    std::string folder = f.folder("Z7-9");
    auto numbered = numberedIn(folder, kDaisyPrefix);
    std::vector<std::string> numbers;
    for (const auto &[number, bytes] : numbered)
        numbers.push_back(number);
    // The map sorts by key, so the numbers come out ascending whatever order the folder was read
    // in.
    EXPECT_EQ(numbers, (std::vector<std::string>{"0007.p7b", "0008.p7b", "0009.p7b"}));
    // Three numbered files and the period file: unlike the Datecs export, this one adds no OPIS
    // copy.
    EXPECT_EQ(namesIn(folder).size(), 4u);
    EXPECT_TRUE(FileOrDirectoryExists(folder + "/Perioada_raportare.p7b"));
    EXPECT_FALSE(hasTemporaryFiles(folder));
    expectReadable(folder);
}

TEST_F(AnafAgainstTheSimulator, DaisyDateRangeAndTwiceIntoTheSameFolder) {
    AnafSimulator f(DeviceFamily::Daisy);
    ASSERT_TRUE(GetXMLReportByDate(*f.link, f.info, f.root(), "27-02-25", "01-03-25").ok());
    std::string folder = f.folder("02-25");
    EXPECT_EQ(numberedIn(folder, kDaisyPrefix).size(), 3u);
    std::string period = contentOf(folder + "/Perioada_raportare.p7b");
    expectReadable(folder);

    // The folder is already full, so this run has to replace the earlier files and not stop at
    // them.
    auto again = GetXMLReportByDate(*f.link, f.info, f.root(), "27-02-25", "01-03-25");
    ASSERT_TRUE(again.ok()) << again.error().text();
    // Only the size is compared, so the two period files need not be equal byte for byte.
    EXPECT_EQ(contentOf(folder + "/Perioada_raportare.p7b").size(), period.size());
    expectReadable(folder);
}

TEST_F(AnafAgainstTheSimulator, DaisyStreamCutInTheMiddleIsAnErrorWithoutAPartialFile) {
    // Small payloads spread the stream over many blocks, so that a stop at block 40 falls before
    // the three files are through.
    AnafSimulator f(DeviceFamily::Daisy, {{"anaf", {{"streamPayloadBytes", 64}}}});
    f.anafFault({{"kind", "stream_stop"}, {"block", 40}});
    auto done = GetXMLReportByZNumber(*f.link, f.info, f.root(), "7", "9");
    ASSERT_FALSE(done.ok());
    EXPECT_THAT(done.error().text(), HasSubstr("exportul XML s-a oprit inainte de sfarsitul"));
    std::string folder = f.folder("Z7-9");
    // An upper bound and not an exact count: how many files were complete depends on where block
    // 40 falls in the stream.
    EXPECT_LT(numberedIn(folder, kDaisyPrefix).size(), 3u);
    EXPECT_FALSE(hasTemporaryFiles(folder));
    expectReadable(folder); // what is there is whole
}

TEST_F(AnafAgainstTheSimulator, DaisyEscapePairSplitAcrossTwoReadsIsDecodedRight) {
    // Blocks large enough to carry a whole file, so the first escape pair of a block, where the
    // split goes, lies in its payload.
    AnafSimulator f(DeviceFamily::Daisy, {{"anaf", {{"streamPayloadBytes", 8000}}}});
    // The undisturbed export comes first and serves as the reference for the one with the split.
    ASSERT_TRUE(GetXMLReportByZNumber(*f.link, f.info, f.root(), "7", "7").ok());
    auto plain = numberedIn(f.folder("Z7-7"), kDaisyPrefix);
    std::string plainPeriod = contentOf(f.folder("Z7-7") + "/Perioada_raportare.p7b");
    // Clears the first run's files, so the comparison below cannot pass on leftovers.
    fs::remove_all(f.root());

    f.anafFault({{"kind", "split_escape"}});
    ASSERT_TRUE(GetXMLReportByZNumber(*f.link, f.info, f.root(), "7", "7").ok());
    auto split = numberedIn(f.folder("Z7-7"), kDaisyPrefix);
    // Asks the simulator whether the split took place. Without that, two equal exports would prove
    // nothing about the decoding.
    auto state = f.sim->control({{"op", "anaf"}});
    EXPECT_TRUE(state["anaf"]["stream"].contains("split")) << state.dump(); // it did split
    EXPECT_EQ(split, plain);
    EXPECT_EQ(contentOf(f.folder("Z7-7") + "/Perioada_raportare.p7b"), plainPeriod);
    // Keeps the equality above from passing on two empty maps.
    ASSERT_EQ(split.size(), 1u);
    expectReadable(f.folder("Z7-7"));
}

} // namespace
} // namespace morvane::device
