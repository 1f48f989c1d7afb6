// The checks before a long run without a device: the limits on unsent Z reports (which send no
// device command), the export window and the names of the monthly export.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "morvane/cli/long_run_checks.h"
#include "morvane/testing/temp_dir.h"
#include "run_support.h"

namespace morvane::cli {
namespace {

using testing::RecordingLogger;

// The two texts start alike and part only after "cu ANAF", so a check for either needs its whole
// text to tell a stop from a notice.
constexpr const char *kStop = "A fost atins numarul maxim de rapoarte Z nesincronizate cu ANAF. "
                              "Va rog contactati administratorul pentru detalii suplimentare.";
constexpr const char *kNotice = "A fost atins numarul maxim de rapoarte Z nesincronizate cu "
                                "ANAF, urmeaza sa se trimita o notificare catre administrator.";

struct LimitCase {
    const char *name;
    const char *device;
    int64_t currentZ;
    std::optional<int64_t> lastSentZ; // none: the device gave no sync state
    // Compared with currentZ less lastSentZ. 0 turns the stop off: the row with 20 unsent reports
    // and stopAt 0 goes on.
    uint64_t stopAt;
    // Works like stopAt, 0 included, but leads only to a notice, and only in a resident run.
    uint64_t noticeAt;
    bool resident;
    bool expectStop;
    bool expectNotice;
};

// Most rows have 120 - 100 = 20 unsent reports, so a limit of 20 is reached and one of 21 is not.
// The rows marked "no limit" set thresholds that a plain subtraction would reach, or leave nothing
// unsent, and expect silence from both checks.
const LimitCase kLimitCases[] = {
    {"stop at the limit", "datecs", 120, 100, 20, 0, true, true, false},
    {"one below the limit goes on", "datecs", 120, 100, 21, 0, true, false, false},
    {"the stop wins over the notice", "datecs", 120, 100, 20, 10, true, true, false},
    {"stop also outside a long run", "datecs", 120, 100, 20, 0, false, true, false},
    {"notice at its threshold", "datecs", 120, 100, 0, 20, true, false, true},
    {"notice under the stop", "datecs", 120, 100, 30, 15, true, false, true},
    {"notice below its threshold", "datecs", 120, 100, 0, 21, true, false, false},
    {"no notice outside a long run", "datecs", 120, 100, 0, 20, false, false, false},
    {"last sent Z 0: no limit", "datecs", 120, 0, 20, 20, true, false, false},
    {"no sync state: no limit", "datecs", 120, std::nullopt, 20, 20, true, false, false},
    {"current Z unknown: no limit", "datecs", 0, 100, 20, 20, true, false, false},
    {"nothing unsent: no limit", "datecs", 100, 100, 1, 1, true, false, false},
    {"last sent above current: no limit", "datecs", 90, 100, 1, 1, true, false, false},
    {"a Daisy device: no limit", "daisy", 120, 100, 20, 20, true, false, false},
};

class UnsentZLimits : public ::testing::TestWithParam<LimitCase> {
protected:
    // The defaults with every folder in the test's own.
    Config config() const {
        Config cfg = DefaultConfig();
        cfg.Rulare->DirectorBonuri = (dir_ / "bonuri").string();
        cfg.General->DirectorBonuriExecutate = (dir_ / "executate").string();
        cfg.General->DirectorBonuriRaspuns = (dir_ / "raspuns").string();
        cfg.General->DirectorRapoarteAnaf = (dir_ / "ANAF").string();
        return cfg;
    }

    ::morvane::testing::TempDir temp_{"morvane-checks"};
    // Initialised from temp_, so it must stay declared after it: members are built in the order of
    // their declaration.
    std::filesystem::path dir_ = temp_.path();
};

TEST_P(UnsentZLimits, StopsOrNotifiesAsConfigured) {
    const LimitCase &c = GetParam();
    Config cfg = config();
    cfg.Echipament->TipEchipament = c.device;
    cfg.Rulare->Rezident = c.resident;
    cfg.General->NrMaximRapoarteZNetrimise = c.stopAt;
    cfg.General->NrMaximRapoarteZNetrimiseNotificare = c.noticeAt;
    // No recipients: the notice is only logged, no task mails it.
    cfg.General->TrimiteRaportZPeEmail = "";
    // Checked after the row's values are set, so a row with an invalid configuration fails here
    // and not as a wrong outcome below.
    ASSERT_TRUE(cfg.ValidateConfig().ok());
    auto info = std::make_shared<device::DeviceInformation>();
    info->CurrentZNumber = c.currentZ;
    // Tests whether a value is present, not whether it is zero: the row with last sent Z 0 still
    // gets a sync status, while the row with nullopt leaves the pointer unset.
    if (c.lastSentZ) {
        info->SyncStatus = std::make_shared<device::ZReportSyncStatus>();
        info->SyncStatus->LastConnectionZNum = *c.lastSentZ;
    }
    RecordingLogger rec;
    LongRunChecks parts; // the export is off in the default configuration
    auto outcome = RunChecksBeforeLongRun({cfg, testing::silentLink(), info, rec.logger, parts});

    EXPECT_EQ(outcome.stop, c.expectStop);
    EXPECT_EQ(rec.log->has(LogLevel::Fatal, kStop), c.expectStop);
    EXPECT_EQ(rec.log->has(LogLevel::Info, kNotice), c.expectNotice);
    EXPECT_FALSE(outcome.notice.has_value());
    // Each flag counts as 0 or 1, so a row that expects neither message requires an empty log, and
    // any extra record fails the row.
    EXPECT_EQ(rec.log->records().size(), size_t(c.expectStop) + size_t(c.expectNotice));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnsentZLimits, ::testing::ValuesIn(kLimitCases),
                         [](const auto &info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // the names must be unique within the suite. "last sent Z 0: no
                             // limit" becomes "last_sent_Z_0__no_limit", so two rows must differ
                             // in more than punctuation.
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// With first day 5 the export is due on days 5, 6 and 7 but not on 8. A first day of 0 or less is
// never due, even for day 1, which a bare range from 0 to 2 would include. The window does not run
// on into the next month: from day 31, day 1 is not due.
TEST(MonthlyExportWindow, OpensOnTheDayAndLastsThreeDays) {
    struct {
        int day;
        int64_t firstDay;
        bool due;
    } cases[] = {{5, 5, true},  {6, 5, true},   {7, 5, true},   {8, 5, false},
                 {4, 5, false}, {20, 20, true}, {22, 20, true}, {1, 0, false},
                 {0, 0, false}, {1, -1, false}, {31, 29, true}, {1, 31, false}};
    for (const auto &c : cases)
        EXPECT_EQ(monthlyExportDue(c.day, c.firstDay), c.due)
            << "day " << c.day << ", window from " << c.firstDay;
}

// The rows cover the change of year, where January 2026 gives December 2025, and the last day of
// February in a leap year and in a common one.
TEST(MonthlyExportNames, FollowTheMonthBeforeTheCurrentOne) {
    struct {
        CivilTime now;
        const char *month, *first, *last, *cloud;
    } cases[] = {
        {{2026, 4, 7, 10, 0, 0}, "03-26", "01.03.2026", "31.03.2026", "2026-03"},
        {{2026, 1, 5, 0, 0, 0}, "12-25", "01.12.2025", "31.12.2025", "2025-12"},
        {{2028, 3, 20, 23, 59, 59}, "02-28", "01.02.2028", "29.02.2028", "2028-02"},
        {{2027, 3, 1, 0, 0, 0}, "02-27", "01.02.2027", "28.02.2027", "2027-02"},
    };
    for (const auto &c : cases) {
        // The civil time is taken in the local zone. Midnight on 1 March read as UTC would still
        // be February in a zone west of it, and the expected month would be wrong there.
        FakeClock clock(FromCivil(c.now, Zone::Local).time);
        MonthlyExportNames n =
            monthlyExportNames(GetPreviousMonthFromCurrentDate(clock), "/a/ANAF");
        EXPECT_EQ(n.monthText, c.month);
        EXPECT_EQ(n.exportFolder, std::string("/a/ANAF/") + c.month);
        EXPECT_EQ(n.archiveName, std::string(c.month) + ".zip");
        // The kept archive lies beside the month's folder, not inside it: /a/ANAF/03-26.zip next
        // to /a/ANAF/03-26.
        EXPECT_EQ(n.keptArchive, std::string("/a/ANAF/") + c.month + ".zip");
        EXPECT_EQ(n.firstDay, c.first);
        EXPECT_EQ(n.lastDay, c.last);
        // The cloud form puts the full year first, 2026-03, unlike the 03-26 of the folder and the
        // archive.
        EXPECT_EQ(n.cloudMonth, c.cloud);
    }
}

} // namespace
} // namespace morvane::cli
