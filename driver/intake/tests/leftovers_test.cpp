// A start after a kill: what the killed run left in the intake's folders at each point of a
// receipt's life, and what the start makes of it.
#include <sys/stat.h>

#include "intake_fixture.h"
#include "morvane/intake/ftp_intake.h"
#include "morvane/intake/leftovers.h"
#include "morvane/intake/scan_loop.h"
#include "morvane/util/lock_file.h"

namespace morvane::intake::testing {
namespace {

const std::string kStamp = "2025_03_01_10_15_30_123";
const std::string kTaken = "bon.inp_" + kStamp + ".preluat";
const std::string kResult = "bon.inp_" + kStamp + ".txt";
const std::string kReceipt = "P,1,______,_,__;text;\r\n";
const std::string kResponse = "P,1,XY123456,1,Ok;text;\r\n";

class LeftoversTest : public IntakeFixture {
protected:
    ScanSettings settings() const { return scanSettings(); }
    // The start: the recovery, then the report of the taken files left.
    void start(bool ftpActive = false) {
        recoverInterruptedReceipts(settings(), ftpActive, logger_);
        reportTakenReceipts(scan().string(), logger_, records().string());
    }
    bool reported(const std::string &taken) const {
        for (const auto &m : log_->messages())
            if (m.rfind("Bonul " + taken + " a fost preluat de o rulare anterioara", 0) == 0)
                return true;
        return false;
    }
    void writeMode(const fs::path &path, const std::string &text, mode_t mode) {
        writeFile(path, text);
        ::chmod(path.c_str(), mode);
    }
};

// Killed while the receipt ran, or before its response file was in place: the taken file is
// reported. Killed later: the start finishes what was left, and reports nothing.
TEST_F(LeftoversTest, EachPointOfAKillEndsWithTheResponseOrAReport) {
    const std::string temp = ".morvane-" + kResult + ".tmp";
    struct Case {
        const char *killed;
        std::function<void()> left;
        bool reportedAtStart;
    } cases[] = {
        {"while printing", [] {}, true},
        {"while writing the response",
         [&] { writeMode(response() / temp, kResponse.substr(0, 5), 0); }, true},
        {"before renaming the response",
         [&] {
             writeFile(executed() / kResult, kReceipt);
             writeMode(response() / temp, kResponse, 0644);
         },
         false},
        {"before removing the taken file",
         [&] {
             writeFile(executed() / kResult, kReceipt);
             writeFile(response() / kResult, kResponse);
         },
         false},
        {"after a failed executed copy", [&] { writeFile(response() / kResult, kResponse); },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.killed);
        writeFile(scan() / kTaken, kReceipt);
        c.left();

        start();

        EXPECT_EQ(reported(kTaken), c.reportedAtStart);
        // Only the intake's own temporaries are gone; nothing is printed again.
        for (const auto &dir : {scan(), response()})
            for (const auto &name : NamesIn(dir))
                EXPECT_NE(name.rfind(".morvane-", 0), 0u) << name;
        if (c.reportedAtStart) {
            EXPECT_EQ(NamesIn(scan()), std::vector<std::string>{kTaken});
            EXPECT_TRUE(NamesIn(response()).empty());
        } else {
            EXPECT_TRUE(NamesIn(scan()).empty());
            EXPECT_EQ(NamesIn(response()), std::vector<std::string>{kResult});
            EXPECT_EQ(readFile(response() / kResult), kResponse);
            EXPECT_EQ(NamesIn(executed()), std::vector<std::string>{kResult});
            EXPECT_EQ(readFile(executed() / kResult), kReceipt);
            EXPECT_EQ(log_->count("Bonul " + kTaken +
                                  " preluat de o rulare anterioara are fisierul de raspuns " +
                                  kResult + "; a fost mutat in executate"),
                      1u);
        }
        for (const auto &dir : {scan(), executed(), response()}) {
            fs::remove_all(dir);
            fs::create_directories(dir);
        }
        fs::remove_all(records());
        log_->clear();
    }
}

TEST_F(LeftoversTest, ReceiptNumberFileWrittenWholeIsPutInPlaceToo) {
    std::string nrb = "bon.inp_" + kStamp + ".nrb";
    writeMode(response() / (".morvane-" + nrb + ".tmp"), "OK;Z=1|NR=2|UNIQUE_ID=bon.inp|x", 0600);
    start();
    EXPECT_EQ(NamesIn(response()), std::vector<std::string>{nrb});
    EXPECT_EQ(morvane::testing::ModeOf(response() / nrb), 0600u);
}

// Another driver that works in the same folders holds the device lock for each receipt file:
// what it is writing is not touched.
TEST_F(LeftoversTest, NothingIsTouchedWhileAnotherDriverHoldsTheDevice) {
    LockFile other(lockPath());
    ASSERT_TRUE(other.tryLock().value());
    writeFile(scan() / kTaken, kReceipt);
    writeFile(response() / kResult, kResponse);
    std::string temp = ".morvane-bon.inp_" + kStamp + ".nrb.tmp";
    writeMode(response() / temp, "OK", 0);
    writeFile(scan() / ".morvane-ftp-1.tmp", "part");

    recoverInterruptedReceipts(settings(), true, logger_);

    EXPECT_EQ(NamesIn(scan()), (std::vector<std::string>{".morvane-ftp-1.tmp", kTaken}));
    EXPECT_EQ(NamesIn(response()), (std::vector<std::string>{temp, kResult}));
}

// A POST /bonuri upload that a kill cut short never became a receipt file: its temporary goes,
// whatever ending it has; a receipt file whose name only looks alike stays.
TEST_F(LeftoversTest, UploadTemporariesOfAKilledRunAreRemoved) {
    writeFile(scan() / (std::string(kUploadTemporaryPrefix) + "a1b2c3d4e5f6.part"), "S,1,");
    writeFile(scan() / (std::string(kUploadTemporaryPrefix) + "a1b2c3d4e5f7.tmp"), "");
    writeFile(scan() / "morvane-upload-x.inp", kReceipt);
    start();
    EXPECT_EQ(NamesIn(scan()), std::vector<std::string>{"morvane-upload-x.inp"});
    EXPECT_EQ(log_->count("Incarcarea unui bon prin HTTP a fost intrerupta de oprirea driverului; "
                          "fisierul temporar " +
                          std::string(kUploadTemporaryPrefix) + "a1b2c3d4e5f6.part a fost sters"),
              1u);
}

// A download cut short is removed (the server still has the file); a whole one waits for the
// FTP intake, or for the user when the intake is off.
TEST_F(LeftoversTest, FtpDownloadsOfAKilledRun) {
    writeFile(scan() / ".morvane-ftp-77.tmp", "S,1,");
    std::string whole = ".morvane-ftp-78-BON%2F1.INP.descarcat";
    writeFile(scan() / whole, kReceipt);
    // Temporaries of other writers are not the intake's.
    writeFile(response() / ".morvane-12345.tmp", "x");

    start(false);

    EXPECT_EQ(NamesIn(scan()), std::vector<std::string>{whole});
    EXPECT_EQ(NamesIn(response()), std::vector<std::string>{".morvane-12345.tmp"});
    auto removed = log_->find("Descarcarea unui bon de pe FTP a fost intrerupta");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->level, LogLevel::Warn);
    auto kept =
        log_->find("Bonul BON/1.INP a fost descarcat de pe FTP de o rulare anterioara in " + whole);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->level, LogLevel::Error);
    EXPECT_NE(kept->msg.find("redenumiti fisierul in 1_FTP_"), std::string::npos) << kept->msg;

    log_->clear();
    start(true);
    EXPECT_TRUE(log_->find("Bonul BON/1.INP descarcat de pe FTP inainte de oprirea driverului"));
    EXPECT_EQ(NamesIn(scan()), std::vector<std::string>{whole});
}

TEST(FtpDownloadedName, RemoteNameReadBack) {
    EXPECT_EQ(FtpDownloadedRemoteName(".morvane-ftp-123-BON1.INP.descarcat"), "BON1.INP");
    EXPECT_EQ(FtpDownloadedRemoteName(".morvane-ftp-1-a%25b%2Fc%0D.inp.descarcat"), "a%b/c\r.inp");
    for (const char *other :
         {".morvane-ftp-123.tmp", ".morvane-ftp--x.descarcat", ".morvane-ftp-12a-x.descarcat",
          ".morvane-ftp-1-.descarcat", ".morvane-ftp-1-bad%2.descarcat", "x.descarcat"})
        EXPECT_FALSE(FtpDownloadedRemoteName(other)) << other;
    EXPECT_TRUE(IsFtpPartialDownload(".morvane-ftp-123.tmp"));
    EXPECT_FALSE(IsFtpPartialDownload(".morvane-123.tmp"));
}

} // namespace
} // namespace morvane::intake::testing
