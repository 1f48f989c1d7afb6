// The reports against the device simulator: the daily totals files after X and Z reports on
// both devices, checked against golden files, and the Z report's e-mail through the loopback
// relay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "loopback_fakes.h"
#include "morvane/device/device_information.h"
#include "morvane/device/reports.h"
#include "morvane/testing/device/simulator_fixture.h"
#include "morvane/util/dates.h"

namespace morvane::device {
namespace {

using namespace std::chrono_literals;
using testing::SimulatorFixture;

// Binary mode keeps the "\r\n" line ends that the helpers below search for. A file that can't be
// opened gives an empty string, so a report that wrote nothing shows up as a failed comparison.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The value of `key` (a line "key<value>\r\n"), which must have `width` characters, put back
// as `placeholder`.
std::string withPlaceholder(std::string text, const std::string &key, size_t width,
                            const std::string &placeholder, std::string *value) {
    // The line break is part of the search, so the key matches at the start of a line and not in
    // the middle of another one. It also means that a key on the very first line is not found.
    size_t at = text.find("\r\n" + key);
    if (at == std::string::npos)
        return text;
    at += 2 + key.size();
    size_t end = text.find("\r\n", at);
    // A value of another width leaves the text as it was and `*value` empty, so the caller's
    // checks on the value fail instead of hiding a wrong format.
    if (end == std::string::npos || end - at != width)
        return text;
    *value = text.substr(at, width);
    return text.replace(at, width, placeholder);
}

// The file with its Date= and Time= values, which must be today's, put back as placeholders.
std::string withStampPlaceholders(std::string text) {
    std::string date, time;
    // The widths are those of the printed stamps: 10 characters for the date and 8 for the time.
    // The time itself moves on during the test, so its length is checked and not its value.
    text = withPlaceholder(text, "Date=", 10, "<date>", &date);
    text = withPlaceholder(text, "Time=", 8, "<time>", &time);
    EXPECT_EQ(date, CurrentDate());
    EXPECT_EQ(time.size(), 8u);
    return text;
}

// Runs each test once per device family, in a temporary working directory, because the reports
// write X.txt and Z.txt to the current directory.
class DailyTotalsAgainstTheSimulator : public ::testing::TestWithParam<DeviceFamily> {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(cwd_.path());
    }
    // Runs before the members are destroyed, so the process has left the temporary directory by
    // the time `cwd_` goes away.
    void TearDown() override { std::filesystem::current_path(old_); }

    // A simulator in the middle of Z period 41 with sales in every taxed group.
    std::unique_ptr<SimulatorFixture> simulator() {
        // The two families take totals lists of different length: seven amounts for Datecs, four
        // for Daisy.
        bool datecs = GetParam() == DeviceFamily::Datecs;
        auto f = std::make_unique<SimulatorFixture>(GetParam(), datecs);
        nlohmann::json totals =
            datecs ? nlohmann::json{"121.00", "11.10", "5.00", "0.00", "0.00", "0.00", "0.00"}
                   : nlohmann::json{"121.00", "11.10", "5.00", "2.50"};
        // The state is set before the link opens and before the device information is read. Z
        // number 41 is the base for the later check that a Z report moves it to 42.
        EXPECT_TRUE(f->sim->setState({{"zNumber", 41}, {"dailyVatTotals", totals}}).ok());
        f->open();
        auto info = RetriveDeviceInformation(*f->link, 1);
        if (!info.ok())
            throw std::runtime_error(info.error().text());
        // Kept in the fixture because the tests pass it to the report calls after this function
        // has returned.
        info_ = *info;
        return f;
    }
    std::string golden() const {
        return readFile(std::string(MORVANE_DEVICE_TESTDATA) + (GetParam() == DeviceFamily::Datecs
                                                                    ? "/datecs_totals.txt"
                                                                    : "/daisy_totals.txt"));
    }
    std::string file(const char *name) const { return cwd_ / name; }

    morvane::testing::TempDir cwd_;
    std::filesystem::path old_;
    std::shared_ptr<DeviceInformation> info_;
};

INSTANTIATE_TEST_SUITE_P(Simulator, DailyTotalsAgainstTheSimulator,
                         ::testing::Values(DeviceFamily::Datecs, DeviceFamily::Daisy),
                         [](const auto &info) {
                             return info.param == DeviceFamily::Datecs ? "Datecs" : "Daisy";
                         });

// X runs first so that the absence of Z.txt can be checked before the Z report creates it. Both
// files must equal the same golden text, since no sale happens between the two reports.
TEST_P(DailyTotalsAgainstTheSimulator, XAndZReportsWriteTheirFiles) {
    auto f = simulator();
    auto x = PrintXReport(*f->link, *info_);
    ASSERT_TRUE(x.ok()) << x.error().text();
    EXPECT_EQ(withStampPlaceholders(readFile(file("X.txt"))), golden());
    EXPECT_FALSE(std::filesystem::exists(file("Z.txt")));

    auto z = PrintZReport(*f->link, *info_, {});
    ASSERT_TRUE(z.ok()) << z.error().text();
    EXPECT_EQ(withStampPlaceholders(readFile(file("Z.txt"))), golden());
    // One ledger entry for the X report and one for the Z report.
    EXPECT_EQ(f->ledgerCount("report"), 2);
    EXPECT_EQ(f->sim->state()["zNumber"], 42) << "the Z report closed the day";
}

TEST_P(DailyTotalsAgainstTheSimulator, ZReportTotalsAreMailedWithTheFirmHeader) {
    auto f = simulator();
    ::morvane::testing::FakeRelay relay;
    ReportMailSettings mail;
    mail.reportEmails = {"contabil@firma.ro"};
    mail.endpoint.baseUrl = relay.baseUrl();
    mail.endpoint.answerTimeout = 1s;
    mail.endpoint.testCaFile = ::morvane::testing::TestPki::instance().ca.string();
    // The mail goes out within this call, so the relay's requests can be read right after it.
    ASSERT_TRUE(PrintZReport(*f->link, *info_, mail).ok());
    auto reqs = relay.requests();
    ASSERT_EQ(reqs.size(), 1u);
    auto body = nlohmann::json::parse(reqs[0].body);
    // The start-up read gives firm data on a Datecs device only.
    std::string header;
    if (GetParam() == DeviceFamily::Datecs) {
        ASSERT_TRUE(info_->FirmInformation);
        // The doubled backslashes put the visible characters \r\n into the mail text. The single
        // \n and the tabs after them are real control characters.
        header = "Nume societate: " + info_->FirmInformation->Headerline1 +
                 " \\r\\n\n\t\t\t\t\t\t\t\tPunct de lucru: " + info_->FirmInformation->Headerline2 +
                 " \\r\\n\\r\\n";
        EXPECT_EQ(info_->FirmInformation->Headerline1, "MAGAZIN DEMO SRL");
    } else {
        EXPECT_FALSE(info_->FirmInformation);
    }
    // On Daisy `header` stays empty, so the content is the totals file alone.
    EXPECT_EQ(body["reportContent"], header + readFile(file("Z.txt")));
    EXPECT_EQ(body["deviceSerialNumber"], info_->SerialNumber);
    EXPECT_EQ(reqs[0].query, "device_sn=" + info_->SerialNumber);
}

} // namespace
} // namespace morvane::device
