// The relay's real answer limit on the Z report's e-mail: a relay that answers after 15 s is
// given up on after 5 s (the error logged shows the answer never came), and the report still
// succeeds.
#include <gtest/gtest.h>

#include "loopback_fakes.h"
#include "morvane/device/reports.h"
#include "morvane/testing/device/link_fixture.h"
#include "morvane/testing/temp_dir.h"

namespace morvane::device {
namespace {

using namespace std::chrono_literals;

TEST(ZReportMail, ARelayPastTheAnswerLimitIsGivenUpOnAfterFiveSeconds) {
    morvane::testing::TempDir dir;
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    ::morvane::testing::FakeRelay relay({.delaySeconds = 15.0});
    testing::LinkFixture f;
    f.open();
    DeviceInformation info;
    info.SetVats({{1, 19}});
    ReportMailSettings mail;
    mail.reportEmails = {"a@b.ro"};
    mail.endpoint.baseUrl = relay.baseUrl();
    mail.endpoint.testCaFile = ::morvane::testing::TestPki::instance().ca.string();
    auto start = std::chrono::steady_clock::now();
    auto ok = PrintZReport(*f.link, info, mail);
    auto took = std::chrono::steady_clock::now() - start;
    std::filesystem::current_path(old);
    ASSERT_TRUE(ok.ok());
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 15s);
    bool logged = false;
    for (const auto &r : f.sink->records())
        logged = logged || (r.msg == "Raportul Z nu s-a putut trimite pe email" &&
                            r.error.starts_with("verificati conexiunea la internet: "));
    EXPECT_TRUE(logged);
}

} // namespace
} // namespace morvane::device
