/*
 * Drives the report functions against scripted fake devices and checks the commands sent, the
 * files or stream text produced and the error texts. A test usually sets the device script, opens
 * the link, calls one report function and then reads the recorded requests back. The daily reports
 * write to the working directory, so their tests run in a temporary one; the mail tests add a fake
 * relay that records what was posted. The fiscal-memory and journal reports read in a loop and
 * write to a stream, so their scripts also decide when the loop ends, and the step ceilings that
 * stop such loops are tested on their own.
 */
#include "morvane/device/reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "journal_fake.h"
#include "loopback_fakes.h"
#include "morvane/device/daisy_frame.h"
#include "morvane/device/datecs_frame.h"
#include "morvane/device/error_tables.h"
#include "morvane/device/memory_document.h"
#include "morvane/device/reading_bound.h"
#include "morvane/testing/device/link_fixture.h"
#include "morvane/testing/temp_dir.h"
#include "morvane/util/dates.h"

namespace morvane::device {
namespace {

using morvane::testing::readFile;
using ::testing::ElementsAre;
using testing::FakeDevice;
using testing::FakeJournal;
using ::testing::IsEmpty;
using testing::LinkFixture;
using testing::Request;

// Numbers the VAT groups from 1 in the order given: {19, 9} becomes group 1 at 19 and group 2 at
// 9. With `firm` false, FirmInformation stays null, which is the case of a mail without a header.
DeviceInformation informationWith(std::vector<double> rates, bool firm = true) {
    DeviceInformation info;
    info.SerialNumber = "DT517985";
    std::vector<Vat> vats;
    for (size_t i = 0; i < rates.size(); ++i)
        vats.push_back({static_cast<int64_t>(i + 1), rates[i]});
    info.SetVats(vats);
    if (firm) {
        info.FirmInformation = std::make_shared<FirmInformation>();
        info.FirmInformation->Headerline1 = "SC MAGAZIN SRL";
        info.FirmInformation->Headerline2 = "STR. MARE 1";
    }
    return info;
}

// Eleven fields: the code 0, the Z number 125 and nine amounts, of which the first, 100.00, ends
// up as the total of the 19% group.
const std::string kDatecsTotals =
    "0\t125\t100.00\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00\t0.00\t";
// The Z number 31, then the non-taxable amount 4.50, then one amount for each of four VAT groups.
// There is no leading code as in the Datecs answer.
const std::string kDaisyTotals = "31,4.50,19.00,9.00,5.00,1.00";

using Operation = std::function<Status(ReadWriteCloserConn &)>;

// One row of the table that the three SingleCommandReports tests share. The two message prefixes
// are compared to the letter, including their upper or lower case start.
struct SingleReport {
    const char *name;
    Operation run;
    int datecsCmd;
    std::string datecsData;
    int daisyCmd;
    std::string daisyData;
    std::string linkFailure, refusal;
};

std::vector<SingleReport> singleReports() {
    // Static, so the capture-free lambdas below can use both objects and they still exist when a
    // lambda runs after this function has returned.
    static const DeviceInformation info = informationWith({19});
    static const ReportMailSettings noMail;
    return {
        {"X", [](auto &l) { return PrintXReport(l, info); }, 69, "X\t", 69, "2",
         "Probleme la executarea raportului X: ", "Raportul X nu a fost executat: "},
        {"Z", [](auto &l) { return PrintZReport(l, info, noMail); }, 69, "Z\t", 69, "1",
         "Problema la executarea raportului Z: ", "Raportul Z nu a fost executat: "},
        {"departments", PrintXDepartmentReport, 69, "D\t", 165, "0",
         "probleme la executarea raportului X pe departamente: ",
         "raportul X pe departamente nu a fost executat: "},
        {"operators", PrintXOperatorsReport, 105, "\t\t\t", 105, "",
         "probleme la executarea raportului X pe operatori: ",
         "raportul X pe operatori nu a fost executat: "},
        {"articles", PrintPluZReport, 111, "2\t\t\t", 111, "Z",
         "Problema la executarea raportului Z pe articole: ",
         "Raportul Z pe articole nu a fost executat: "},
    };
}

// Goes through every report on both families, since the same report can differ in data and even in
// command number: the departments report is 69 with "D\t" on Datecs but 165 with "0" on Daisy.
TEST(SingleCommandReports, SendTheirCommandOnEachDevice) {
    for (const auto &report : singleReports()) {
        for (auto family : {DeviceFamily::Datecs, DeviceFamily::Daisy}) {
            morvane::testing::InTempDir cwd; // the totals files go to the working directory
            LinkFixture f(family);
            f.open();
            auto ok = report.run(*f.link);
            ASSERT_TRUE(ok.ok()) << report.name << ": " << ok.error().text();
            auto reqs = f.device.requests();
            // Exactly one request: the report neither reads the device's settings first nor
            // repeats its command. The assertion also guards the index below.
            ASSERT_EQ(reqs.size(), 1u) << report.name;
            bool datecs = family == DeviceFamily::Datecs;
            EXPECT_EQ(reqs[0].cmd, datecs ? report.datecsCmd : report.daisyCmd) << report.name;
            EXPECT_EQ(reqs[0].data, datecs ? report.datecsData : report.daisyData) << report.name;
        }
    }
}

// A refusal is an answer from the device, as opposed to a broken link, and gets its own prefix
// followed by the text of the device's error code.
TEST(SingleCommandReports, ARefusalGivesTheDevicesMessages) {
    for (const auto &report : singleReports()) {
        for (auto family : {DeviceFamily::Datecs, DeviceFamily::Daisy}) {
            morvane::testing::InTempDir cwd;
            LinkFixture f(family);
            // Datecs refuses with a negative code in the data. Daisy answers "F" and puts the
            // error number in the fourth status byte: 0xD2 is 0x80 + 82.
            f.device.script = [](FakeDevice &d, const Request &r) {
                if (d.family() == DeviceFamily::Datecs)
                    d.answer(r, "-111015\t");
                else
                    d.answer(r, "F", std::string("\x80\x80\x80\xD2\x80\x80", 6)); // error 82
            };
            f.open();
            auto ok = report.run(*f.link);
            ASSERT_FALSE(ok.ok()) << report.name;
            std::string messages = family == DeviceFamily::Datecs
                                       ? std::string(DeviceErrorText("-111015"))
                                       : std::string(*DaisyErrorText(82));
            EXPECT_EQ(ok.error().text(), report.refusal + messages) << report.name;
            // A refused report must not leave a totals file behind, whichever report was asked
            // for.
            EXPECT_FALSE(std::filesystem::exists(cwd / "X.txt"));
            EXPECT_FALSE(std::filesystem::exists(cwd / "Z.txt"));
        }
    }
}

TEST(SingleCommandReports, ALinkFailureKeepsItsCause) {
    for (const auto &report : singleReports()) {
        morvane::testing::InTempDir cwd;
        LinkFixture f(DeviceFamily::Datecs, true);
        f.open();
        f.clock.advance(20s);
        // Set after open() so that the first connection succeeds. The write then fails and the one
        // queued open failure makes a new connection fail too, which leaves the report with a link
        // error.
        f.device.writeFailure = netOpError("write", "tcp", "a", "b", Error("write: broken pipe"));
        f.device.openFailures.push_back(Error("dial tcp 127.0.0.1:3999: connect: refused"));
        auto ok = report.run(*f.link);
        ASSERT_FALSE(ok.ok()) << report.name;
        EXPECT_THAT(ok.error().text(), ::testing::StartsWith(report.linkFailure)) << report.name;
        // Asserted before the next line dereferences it. The full text must be the prefix plus the
        // cause's text, with nothing added or lost between them.
        ASSERT_NE(ok.error().cause(), nullptr);
        EXPECT_EQ(ok.error().text(), report.linkFailure + ok.error().cause()->text());
    }
}

// Fixture for the reports that leave a totals file: a fixed time zone, a temporary working
// directory and a device that gives the same answer to any command.
class DailyReports : public ::testing::Test {
protected:
    void SetUp() override {
        // The zone belongs to the whole process, and tzset() makes the C library take up the new
        // value. Dates and times in the files are then in UTC.
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    // Captures the answers by value, because the script runs later, when the arguments of this
    // call are gone.
    void answerTotals(LinkFixture &f, std::string datecs, std::string daisy) {
        f.device.script = [datecs, daisy](FakeDevice &d, const Request &r) {
            d.answer(r, d.family() == DeviceFamily::Datecs ? datecs : daisy);
        };
    }
    morvane::testing::InTempDir cwd;
};

// The file layout follows the family and the VAT list. Datecs writes the invoice sums and then the
// single 19% group; Daisy starts with the non-taxable amount, and its group with rate 100 is
// written as Exempt instead of as a percentage.
TEST_F(DailyReports, XAndZWriteTheirTotalsFileInTheDevicesLayout) {
    struct Case {
        DeviceFamily family;
        std::vector<double> rates;
        std::string totals;
    } cases[] = {
        {DeviceFamily::Datecs,
         {19},
         "InvoiceSumm=0.00\r\nInvoiceVAT=0.00\r\nTotalSummVAT_19.00=100.00\r\n"},
        {DeviceFamily::Daisy,
         {19, 9, 5, 100},
         "Non-Taxable Amount=4.50\r\nTotalSummVAT_19.00=19.00\r\nTotalSummVAT_9.00=9.00\r\n"
         "TotalSummVAT_5.00=5.00\r\nTotalSummVAT_Exempt=1.00\r\n"},
    };
    for (const auto &c : cases) {
        for (bool z : {false, true}) {
            LinkFixture f(c.family);
            answerTotals(f, kDatecsTotals, kDaisyTotals);
            f.open();
            auto info = informationWith(c.rates);
            auto ok = z ? PrintZReport(*f.link, info, {}) : PrintXReport(*f.link, info);
            ASSERT_TRUE(ok.ok()) << ok.error().text();
            std::string file = (cwd / (z ? "Z.txt" : "X.txt")).string();
            std::string zNo = c.family == DeviceFamily::Datecs ? "125" : "31";
            // The stamps come from the fixture's clock, not the system's, so they can be compared
            // exactly. Every line ends in "\r\n", the last one included.
            EXPECT_EQ(readFile(file), "zNo=" + zNo + "\r\n" + "Date=" + CurrentDate(f.clock) +
                                          "\r\nTime=" + CurrentTime(f.clock) + "\r\n" + c.totals);
            // Removed so that a later round of the loop can't pass on the file of an earlier one.
            std::filesystem::remove(file);
        }
    }
}

// A totals answer needs eleven fields. The two answers here have ten and twelve, one short and one
// over. The device has already executed the report by then, so the call succeeds and just skips
// the file.
TEST_F(DailyReports, AnAnswerOfAnotherShapeWritesNoFileButSucceeds) {
    for (std::string datecs :
         {"0\t1\t2\t3\t4\t5\t6\t7\t8\t9\t", "0\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t"}) {
        LinkFixture f;
        answerTotals(f, datecs, "");
        f.open();
        auto info = informationWith({19});
        EXPECT_TRUE(PrintXReport(*f.link, info).ok());
        EXPECT_TRUE(PrintZReport(*f.link, info, {}).ok());
        EXPECT_FALSE(std::filesystem::exists(cwd / "X.txt"));
        EXPECT_FALSE(std::filesystem::exists(cwd / "Z.txt"));
    }
}

// The amounts can't be matched to rates without the VAT list. The report still counts as done, and
// the single request shows that the list isn't fetched from the device on the way.
TEST_F(DailyReports, WithoutACachedVatListNoFileIsWritten) {
    LinkFixture f;
    answerTotals(f, kDatecsTotals, kDaisyTotals);
    f.open();
    DeviceInformation info;
    EXPECT_TRUE(PrintXReport(*f.link, info).ok());
    EXPECT_FALSE(std::filesystem::exists(cwd / "X.txt"));
    EXPECT_EQ(f.device.requests().size(), 1u) << "the cached list is not read again";
}

// ---- the Z report's e-mail -----------------------------------------------------------------

using ::morvane::testing::FakeRelay;
using ::morvane::testing::RelayBehaviour;
using ::morvane::testing::TestPki;

// Short time limits keep a failing mail test from hanging. The CA file lets the client accept the
// certificate of the local relay. An empty `emails` list is a valid input and means no mail.
ReportMailSettings mailTo(const FakeRelay &relay, std::vector<std::string> emails) {
    ReportMailSettings m;
    m.reportEmails = std::move(emails);
    m.endpoint.baseUrl = relay.baseUrl();
    m.endpoint.answerTimeout = 300ms;
    m.endpoint.connectTimeout = 1000ms;
    m.endpoint.totalTimeout = 5000ms;
    m.endpoint.testCaFile = TestPki::instance().ca.string();
    return m;
}

// Matches the firm data of informationWith(). The doubled backslashes are visible characters in
// the mail, while the \n and the tabs are real ones.
const std::string kHeader =
    "Nume societate: SC MAGAZIN SRL \\r\\n\n\t\t\t\t\t\t\t\tPunct de lucru: "
    "STR. MARE 1 \\r\\n\\r\\n";

// Two recipients still make one request, with both addresses in the "emails" array. The serial
// number travels twice, in the query and in the body.
TEST_F(DailyReports, ZReportTotalsAreMailedToTheRecipients) {
    FakeRelay relay;
    LinkFixture f;
    answerTotals(f, kDatecsTotals, kDaisyTotals);
    f.open();
    auto info = informationWith({19});
    auto ok = PrintZReport(*f.link, info, mailTo(relay, {"a@firma.ro", "b@firma.ro"}));
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    auto reqs = relay.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/email/report/z");
    EXPECT_EQ(reqs[0].query, "device_sn=DT517985");
    auto body = nlohmann::json::parse(reqs[0].body);
    EXPECT_EQ(body["deviceSerialNumber"], "DT517985");
    // The mailed content is the header followed by the exact text of Z.txt, "\r\n" line ends
    // included.
    EXPECT_EQ(body["reportContent"], kHeader + readFile(cwd / "Z.txt"));
    EXPECT_EQ(body["emails"], nlohmann::json::array({"a@firma.ro", "b@firma.ro"}));
    EXPECT_THAT(f.sink->messages(LogLevel::Info),
                ::testing::IsSupersetOf({"Se incearca trimiterea raportului Z pe email...",
                                         "Raportul Z a fost trimis cu succes pe email!"}));
}

TEST_F(DailyReports, ZReportMailCarriesTheHeaderAloneWithoutTotals) {
    FakeRelay relay;
    LinkFixture f;
    // Ten fields instead of eleven, so no totals file is written. The mail is sent all the same,
    // with what is left of its content.
    answerTotals(f, "0\t1\t2\t3\t4\t5\t6\t7\t8\t9\t", "");
    f.open();
    ASSERT_TRUE(PrintZReport(*f.link, informationWith({19}), mailTo(relay, {"a@b.ro"})).ok());
    auto reqs = relay.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["reportContent"], kHeader);

    // Without firm data there is no header: an empty content.
    LinkFixture g;
    answerTotals(g, "0\t1\t", "");
    g.open();
    ASSERT_TRUE(
        PrintZReport(*g.link, informationWith({19}, false), mailTo(relay, {"a@b.ro"})).ok());
    reqs = relay.requests();
    // The relay is shared by both halves of the test and keeps its requests, so the second mail is
    // at index 1.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["reportContent"], "");
}

// The report has already closed the day on the device, so a mail error must not turn the result
// into a failure that could lead to a second Z report. It reaches the log instead, with the
// relay's answer body as the error text.
TEST_F(DailyReports, AFailedZReportMailIsOnlyLogged) {
    FakeRelay relay({.status = 400, .body = "adresa invalida: a@"});
    LinkFixture f;
    answerTotals(f, kDatecsTotals, kDaisyTotals);
    f.open();
    auto ok = PrintZReport(*f.link, informationWith({19}), mailTo(relay, {"a@b.ro"}));
    ASSERT_TRUE(ok.ok());
    bool logged = false;
    for (const auto &r : f.sink->records())
        if (r.level == LogLevel::Error && r.msg == "Raportul Z nu s-a putut trimite pe email")
            logged = r.error == "adresa invalida: a@";
    EXPECT_TRUE(logged);
    EXPECT_FALSE(f.sink->has("Raportul Z a fost trimis cu succes pe email!"));
}

// With an empty recipient list nothing is posted, and no log message mentions the mail, not even
// the one that announces an attempt.
TEST_F(DailyReports, NoRecipientsNoMail) {
    FakeRelay relay;
    LinkFixture f;
    answerTotals(f, kDatecsTotals, kDaisyTotals);
    f.open();
    ASSERT_TRUE(PrintZReport(*f.link, informationWith({19}), mailTo(relay, {})).ok());
    EXPECT_THAT(relay.requests(), IsEmpty());
    for (const auto &r : f.sink->records())
        EXPECT_THAT(r.msg, ::testing::Not(::testing::HasSubstr("email"))) << r.msg;
}

// ---- the fiscal-memory report --------------------------------------------------------------

struct FiscalMemoryScript {
    // The answer to the command that starts the report. It is kept apart from `lines` because it
    // isn't written to the output.
    std::string firstAnswer = "0\t";
    std::vector<std::string> lines;
    // The Datecs code for no more information, which ends the reading normally. Another negative
    // code here makes the reading fail.
    std::string end = "-100003\t";
};

// Answers the start command, then hands out one line for each reading step, then repeats `end`.
// The position is behind a shared pointer because the script may be copied: all copies go on from
// the same line.
void scriptFiscalMemory(LinkFixture &f, FiscalMemoryScript s) {
    auto at = std::make_shared<size_t>(0);
    f.device.script = [s, at](FakeDevice &d, const Request &r) {
        if (r.data.starts_with("11\t"))
            return d.answer(r, s.firstAnswer);
        if (*at < s.lines.size())
            return d.answer(r, s.lines[(*at)++]);
        d.answer(r, s.end);
    };
}

// Covers an empty report as well as one with lines. An answer such as "0\tZ 0\t01-03-26\t" becomes
// "[Z 0 01-03-26]": the code and the empty last field are dropped and the rest is joined by
// spaces.
TEST(PrintReportFromMemory, WritesEveryLineUntilNoMoreInformation) {
    for (size_t count : {0u, 3u}) {
        LinkFixture f;
        std::vector<std::string> lines;
        for (size_t i = 0; i < count; ++i)
            lines.push_back("0\tZ " + std::to_string(i) + "\t01-03-26\t");
        scriptFiscalMemory(f, {.lines = lines});
        f.open();
        std::ostringstream out;
        auto ok = PrintReportFromMemory(*f.link, "01-03-26", "31-03-26", out);
        ASSERT_TRUE(ok.ok()) << ok.error().text();
        std::string expected;
        for (size_t i = 0; i < count; ++i)
            expected += "[Z " + std::to_string(i) + " 01-03-26]\n";
        EXPECT_EQ(out.str(), expected);
        auto reqs = f.device.requests();
        // One start command, one step per line and one step that gets the end code: 3 lines make 5
        // requests, and an empty report makes 2.
        ASSERT_EQ(reqs.size(), count + 2);
        EXPECT_EQ(reqs[0].cmd, 94);
        EXPECT_EQ(reqs[0].data, "11\t01-03-26\t31-03-26\t");
        for (size_t i = 1; i < reqs.size(); ++i)
            EXPECT_EQ(reqs[i].data, "3\t01-03-26\t31-03-26\t");
    }
}

// The device can refuse the start command or a later reading step, and both give the plain device
// text without a prefix. A broken link does get one, as the last part shows.
TEST(PrintReportFromMemory, Failures) {
    std::string refused(DeviceErrorText("-111003"));
    struct Case {
        const char *name;
        FiscalMemoryScript script;
        std::string error;
    } cases[] = {
        {"first step refused", {.firstAnswer = "-111003\t"}, refused},
        {"reading refused", {.lines = {"0\tA\t"}, .end = "-111003\t"}, refused},
    };
    for (const auto &c : cases) {
        LinkFixture f;
        scriptFiscalMemory(f, c.script);
        f.open();
        std::ostringstream out;
        auto ok = PrintReportFromMemory(*f.link, "01-03-26", "31-03-26", out);
        ASSERT_FALSE(ok.ok()) << c.name;
        EXPECT_EQ(ok.error().text(), c.error) << c.name;
    }

    LinkFixture f(DeviceFamily::Datecs, true);
    scriptFiscalMemory(f, {.lines = {"0\tA\t"}});
    f.open();
    auto script = f.device.script;
    // Answers first and breaks the link afterwards, so the reading step that brings "A" succeeds
    // and the next one fails. The wrapper works on the copy of the script taken above.
    f.device.script = [&](FakeDevice &d, const Request &r) {
        script(d, r);
        if (r.data.starts_with("3\t")) {
            d.writeFailure = netOpError("write", "tcp", "a", "b", Error("write: broken pipe"));
            d.openFailures.push_back(Error("dial tcp 127.0.0.1:3999: connect: refused"));
        }
    };
    f.clock.advance(20s);
    std::ostringstream out;
    auto ok = PrintReportFromMemory(*f.link, "01-03-26", "31-03-26", out);
    ASSERT_FALSE(ok.ok());
    EXPECT_THAT(ok.error().text(), ::testing::StartsWith("problema la executarea comenzii: "));
    EXPECT_EQ(out.str(), "[A]\n") << "what came before the failure stays";
}

// Daisy has no end code in these answers, so the loop ends when an answer is empty or equal to the
// one before. The first answer's own fields, such as "head", are not listed.
TEST(PrintReportFromMemory, ADaisyDeviceEndsTheReportWithTheFirstAnswerThatBringsNothingNew) {
    struct Case {
        const char *name;
        std::vector<std::string> answers; // the first command's, then each reading step's
        std::string out;
    } cases[] = {
        // The device prints the report on the first command and has nothing to list.
        {"nothing at all", {"P"}, ""},
        {"lines, then the last one again", {"P,head", "P,A,1", "P,B,2", "P,B,2"}, "[A 1]\n[B 2]\n"},
        {"lines, then an empty answer", {"P,head", "P,A,1", "P"}, "[A 1]\n"},
    };
    for (const auto &c : cases) {
        LinkFixture f(DeviceFamily::Daisy);
        auto at = std::make_shared<size_t>(0);
        f.device.script = [&c, at](FakeDevice &d, const Request &r) {
            // Past the end of the list the last answer is repeated. A loop that runs on too long
            // therefore doesn't read out of bounds and shows up in the request count below.
            d.answer(r, c.answers[std::min(*at, c.answers.size() - 1)]);
            ++*at;
        };
        f.open();
        std::ostringstream out;
        auto ok = PrintReportFromMemory(*f.link, "01-11-26", "30-11-26", out);
        ASSERT_TRUE(ok.ok()) << c.name << ": " << ok.error().text();
        EXPECT_EQ(out.str(), c.out) << c.name;
        EXPECT_EQ(f.device.requests().size(), c.answers.size()) << c.name;
    }
}

// On Datecs an answer equal to the one before doesn't end the report, so the same line over and
// over runs until the ceiling. The number of requests, start command included, equals the ceiling
// exactly.
TEST(PrintReportFromMemory, ADeviceThatNeverEndsTheReportIsStoppedAtTheRangesCeiling) {
    LinkFixture f;
    f.device.script = [](FakeDevice &d, const Request &r) { d.answer(r, "0\tZ 0001\t"); };
    f.open();
    std::ostringstream out;
    auto ok = PrintReportFromMemory(*f.link, "01-03-26", "01-03-26", out);
    ASSERT_FALSE(ok.ok());
    uint64_t ceiling = FiscalMemoryReportCeiling("01-03-26", "01-03-26");
    EXPECT_EQ(ok.error().text(), "casa nu a semnalat sfarsitul raportului dupa " +
                                     std::to_string(ceiling) +
                                     " pasi de citire; citirea s-a oprit");
    EXPECT_EQ(f.device.requests().size(), ceiling);
}

// A longer range gets a higher ceiling. A reversed range, a date without two-digit parts or a
// missing one can't be measured and falls back to the ceiling of the whole memory, which is also
// the upper limit for very long ranges.
TEST(ReadingCeilings, GrowWithTheRangeAndCoverTheWholeMemoryWithoutOne) {
    uint64_t day = FiscalMemoryReportCeiling("01-03-26", "01-03-26");
    uint64_t month = FiscalMemoryReportCeiling("01-03-26", "31-03-26");
    uint64_t whole = FiscalMemoryReportCeiling("", "");
    EXPECT_LT(day, month);
    EXPECT_LT(month, whole);
    EXPECT_EQ(FiscalMemoryReportCeiling("31-03-26", "01-03-26"), whole);
    EXPECT_EQ(FiscalMemoryReportCeiling("1-3-26", "31-03-26"), whole);
    EXPECT_EQ(FiscalMemoryReportCeiling("01-01-00", "31-12-68"), whole); // years beyond memory

    auto at = [](int d) { return SysTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / d}); };
    EXPECT_LT(JournalDocumentsCeiling(at(1), at(1)), JournalDocumentsCeiling(at(1), at(31)));
    // A day's four-digit receipt numbers fit.
    EXPECT_GT(JournalDocumentsCeiling(at(1), at(1)), 9999u);
}

// Checks the three ways a device loop can end, with a new bound for each since it keeps a step
// count and the last answer.
TEST(DeviceLoopBound, EndsWithTheContextTheCeilingOrADaisyAnswerThatBringsNothingNew) {
    Context ctx = Context::WithCancel(Context::Background());
    DeviceLoopBound bound(ctx, 2, DeviceFamily::Daisy);
    EXPECT_TRUE(bound.next().ok());
    // One of the two steps is still free here, so the error can come from the cancelled context
    // alone.
    ctx.cancel();
    auto stopped = bound.next();
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(stopped.error().is(ErrCanceled));

    DeviceLoopBound two(Context::Background(), 2, DeviceFamily::Datecs);
    EXPECT_TRUE(two.next().ok());
    EXPECT_TRUE(two.next().ok());
    // The third call exceeds the ceiling of 2. The refused step isn't counted, so steps() stays at
    // 2.
    EXPECT_FALSE(two.next().ok());
    EXPECT_EQ(two.steps(), 2u);

    // Builds an answer frame and decodes it again, so endsLoop() gets the same kind of object that
    // a real answer gives.
    auto daisy = [](std::string data) { return *decodeDaisy(testing::daisyAnswer(1, 94, data)); };
    DeviceLoopBound d(Context::Background(), 10, DeviceFamily::Daisy);
    // The first answer has nothing to be compared with and "P,B" differs from "P,A", so the loop
    // goes on. The second "P,B" repeats the one before and ends it.
    EXPECT_FALSE(d.endsLoop(daisy("P,A")));
    EXPECT_FALSE(d.endsLoop(daisy("P,B")));
    EXPECT_TRUE(d.endsLoop(daisy("P,B")));
    DeviceLoopBound e(Context::Background(), 10, DeviceFamily::Daisy);
    // An answer without any data after the "P" ends the loop at once, even as the first one.
    EXPECT_TRUE(e.endsLoop(daisy("P")));
    // A Datecs device has its own end code: its answers never end the loop here.
    DeviceLoopBound datecs(Context::Background(), 10, DeviceFamily::Datecs);
    auto line = *decode(testing::datecsAnswer(1, 94, "0\tA\t"), DeviceFamily::Datecs);
    EXPECT_FALSE(datecs.endsLoop(line));
    EXPECT_FALSE(datecs.endsLoop(line));
}

// ---- journal documents of a time range -----------------------------------------------------

class JournalDocuments : public ::testing::Test {
protected:
    // The zone has summer time, which the search command and the listing must both show. The
    // journal is attached to the fake device before the link is opened.
    void SetUp() override {
        setenv("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4", 1);
        tzset();
        journal.attach(f.device);
        f.open();
    }
    // `hour` counts in UTC, so at(2026, 3, 1, 0) is 02:00 local time in winter and at(2026, 7, 1,
    // 12) is 15:00 in summer.
    static SysTime at(int year, unsigned month, unsigned day, int hour) {
        // Local time of the zone above, written as UTC with its offset.
        return std::chrono::sys_days{std::chrono::year{year} / std::chrono::month{month} /
                                     std::chrono::day{day}} +
               std::chrono::hours(hour);
    }
    // Stores a document with a single text line under its number. `type` is the fifth header
    // field, the one the listing shows as the protocol type.
    void document(const std::string &number, const std::string &type, std::string line) {
        journal.documents[number] = {
            number + "\tA\tB\t07-03-26 10:00:00\t" + type + "\t12\t", {line + "\t"}, {}};
    }
    Status run(JournalDocumentsRequest r) {
        return PrintReportDocumentsFromMemory(*f.link, r, out);
    }
    // Keeps the requests that pick a document, for listing ("0\t") or for printing ("3\t"), in the
    // order they were sent. Other requests with command 125 are left out. The local `out` hides
    // the stream member of the same name.
    std::vector<std::string> selected() const {
        std::vector<std::string> out;
        for (const auto &r : f.device.requests())
            if (r.cmd == 125 && (r.data.starts_with("0\t") || r.data.starts_with("3\t")))
                out.push_back(r.data);
        return out;
    }
    LinkFixture f;
    FakeJournal journal;
    std::ostringstream out;
    // The default request leaves the three flags unset: it lists instead of printing and doesn't
    // limit the document type.
    JournalDocumentsRequest request{at(2026, 3, 1, 0), at(2026, 7, 1, 12)};
};

TEST_F(JournalDocuments, SearchAndListingTexts) {
    // After two leading fields come the first Z number, its first document, the last Z number and
    // its last document. Here that is document 5 of Z report 1 and nothing else.
    journal.searchAnswer = "0\t0\t1\t5\t1\t5\t";
    document("5", "4", "BON NEFISCAL");
    ASSERT_TRUE(run(request).ok());
    auto reqs = f.device.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].cmd, 124);
    // 1 March is winter time (+02:00), 1 July summer time (+03:00).
    EXPECT_EQ(reqs[0].data, "01-03-26 02:00:00\t01-07-26 15:00:00 DST\t0\t");
    EXPECT_EQ(out.str(),
              "Listare/Tiparire documente din memoria fiscala din intervalul "
              "2026-03-01T02:00:00+02:00 - 2026-07-01T15:00:00+03:00\n"
              "Raspuns cautare documente: [0 0 1 5 1 5]\n"
              "[1] Procesare documentul cu numarul 5 din data de 07-03-26 10:00:00 [tip protocol: "
              "\"4\", categorie Cloud: 4]\n"
              "BON NEFISCAL\n");
}

// The number sent is the Z number times 10000 plus the receipt number: receipt 3 of Z report 12 is
// 120003. A missing receipt, 120005 here, moves on to the next Z report, and the last one stops at
// receipt 2. The final entry is [5] because the missing receipt is counted too.
TEST_F(JournalDocuments, FiscalReceiptsAreNumberedWithinTheirZReport) {
    journal.searchAnswer = "0\t0\t12\t3\t13\t2\t";
    for (std::string n : {"120003", "120004", "130001", "130002"})
        document(n, "1", "BON " + n);
    ASSERT_TRUE(run({request.from, request.to, false, true, false}).ok());
    EXPECT_THAT(selected(), ElementsAre("0\t120003\t1\t", "0\t120004\t1\t", "0\t120005\t1\t",
                                        "0\t130001\t1\t", "0\t130002\t1\t"));
    EXPECT_THAT(out.str(), ::testing::HasSubstr("[5] Procesare documentul cu numarul 130002"));
}

// Starts at document 7 in Z report 5, then at 1 in Z report 6. The last document number 8 is the
// upper limit in both, so document 9 is never asked for although it exists.
TEST_F(JournalDocuments, OtherSelectionsStartEveryLaterZReportAtDocumentOne) {
    journal.searchAnswer = "0\t0\t5\t7\t6\t8\t";
    for (int n = 1; n <= 9; ++n)
        document(std::to_string(n), "2", "Z NR: 5");
    ASSERT_TRUE(run({request.from, request.to, false, false, true}).ok());
    EXPECT_THAT(selected(),
                ElementsAre("0\t7\t2\t", "0\t8\t2\t", "0\t1\t2\t", "0\t2\t2\t", "0\t3\t2\t",
                            "0\t4\t2\t", "0\t5\t2\t", "0\t6\t2\t", "0\t7\t2\t", "0\t8\t2\t"));
}

// Unlike the fiscal receipts, a gap in a plain listing is an error that names the missing
// document. It keeps its kind, so callers can test for ErrMemoryDocumentMissing.
TEST_F(JournalDocuments, AMissingDocumentOfAnyKindEndsTheListing) {
    journal.searchAnswer = "0\t0\t5\t7\t6\t8\t";
    document("7", "1", "A");
    auto ok = run(request);
    ASSERT_FALSE(ok.ok());
    EXPECT_EQ(ok.error().text(),
              "documentul TD 8 nu este disponibil: memory: fiscal document does not exist");
    EXPECT_TRUE(ok.error().is(ErrMemoryDocumentMissing));
}

// When printing, a missing document isn't an error: 8 ends Z report 5, and 3 ends Z report 6 and
// with it the whole run, before the limit of 9 is reached.
TEST_F(JournalDocuments, PrintingGoesOnWithTheNextZReportWhenTheJournalHasNoMore) {
    journal.searchAnswer = "0\t0\t5\t7\t6\t9\t";
    for (std::string n : {"7", "1", "2"})
        document(n, "1", "A");
    ASSERT_TRUE(run({request.from, request.to, true, false, false}).ok());
    EXPECT_THAT(selected(),
                ElementsAre("3\t7\t0\t", "3\t8\t0\t", "3\t1\t0\t", "3\t2\t0\t", "3\t3\t0\t"));
    EXPECT_THAT(journal.printed, ElementsAre("7", "1", "2"));
}

TEST_F(JournalDocuments, AZRangeWithoutDocumentsIsStoppedAtTheCeiling) {
    // The last document number 0 leaves every Z report without a document to ask for.
    journal.searchAnswer = "0\t0\t1\t5\t999999999999\t0\t";
    // Both ends are the same moment, which keeps the ceiling low. The huge Z range sends no
    // document request at all, so the loop must count its passes over Z reports as steps for the
    // ceiling to stop it.
    auto ok = run({request.from, request.from, false, false, true});
    ASSERT_FALSE(ok.ok());
    EXPECT_THAT(ok.error().text(), ::testing::StartsWith("casa nu a semnalat sfarsitul "));
    EXPECT_THAT(selected(), IsEmpty());
}

// The answer "P" to the first print command brings nothing new and ends the run. Neither receipt
// 120004 nor Z report 13 is tried, which gives two requests in total: the search and one print.
TEST(JournalDocumentsDaisy, PrintingEndsWithTheFirstAnswerThatBringsNothingNew) {
    LinkFixture f(DeviceFamily::Daisy);
    f.device.script = [](FakeDevice &d, const Request &r) {
        d.answer(r, r.cmd == 124 ? "P,0,0,12,3,13,2" : "P");
    };
    f.open();
    std::ostringstream out;
    auto day = SysTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1});
    auto ok = PrintReportDocumentsFromMemory(*f.link, {day, day, true, true, false}, out);
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    auto reqs = f.device.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].data, "3\t120003\t1\t");
}

// The fields are converted in a fixed order: first document, last document, first Z, last Z. Some
// rows hold several bad fields, and the first in that order is reported: with z, x and y all
// invalid the error names "x". Five fields instead of six fail before any conversion, and twenty
// nines don't fit in 64 bits.
TEST_F(JournalDocuments, SearchAnswerFailures) {
    struct Case {
        std::string answer, error;
    } cases[] = {
        {"0\t0\t5\t7\t6\t", "raspuns incomplet la cautarea documentelor in JE"},
        {"0\t0\tz\tx\t6\ty\t",
         "nu se poate converti documentul de pornire: parsing \"x\": invalid syntax\n"},
        {"0\t0\tz\t7\t6\ty\t",
         "nu se poate converti documentul de oprire: parsing \"y\": invalid syntax\n"},
        {"0\t0\tz\t7\tw\t1\t",
         "nu se poate converti numarul Z de pornire: parsing \"z\": invalid syntax\n"},
        {"0\t0\t5\t7\tw\t1\t",
         "nu se poate converti numarul Z de oprire: parsing \"w\": invalid syntax\n"},
        {"0\t0\t5\t7\t99999999999999999999\t1\t",
         "nu se poate converti numarul Z de oprire: parsing \"99999999999999999999\": value out of "
         "range\n"},
    };
    for (const auto &c : cases) {
        journal.searchAnswer = c.answer;
        auto ok = run(request);
        ASSERT_FALSE(ok.ok()) << c.answer;
        EXPECT_EQ(ok.error().text(), c.error);
    }
}

TEST_F(JournalDocuments, ARefusedSearchGivesTheDevicesMessages) {
    // Replaces the script that the journal put in place, so the search itself is refused. The
    // error is the device's text without a prefix.
    f.device.script = [](FakeDevice &d, const Request &r) { d.answer(r, "-111003\t"); };
    auto ok = run(request);
    ASSERT_FALSE(ok.ok());
    EXPECT_EQ(ok.error().text(), std::string(DeviceErrorText("-111003")));
}

} // namespace
} // namespace morvane::device
