// The receipt intake of a resident driver against what a shop's computer can do to it: a scan
// directory holding links and pipes, result folders on a full disk, and a kill in the middle
// of an FTP fetch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "fake_ftp.h"
#include "shop.h"

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

size_t takenCount(const Shop &shop) {
    size_t n = 0;
    for (const auto &name : namesIn(shop.scanDir()))
        n += name.ends_with(".preluat");
    return n;
}

// A link to a private file, a link to an endless device and a pipe, all named like receipt
// files: none is read, printed or copied, and the receipt file behind them prints.
TEST(HostileScanDirectory, LinksAndPipesAreLeftAloneAndTheNextFilePrints) {
    Shop shop({"datecs", Wire::Usual, 2});
    auto driver = shop.startDriver();
    ASSERT_TRUE(driver);
    fs::path secret = shop.dir() / "secret";
    std::ofstream(secret) << "S,1,______,_,__;SECRET;1.00;1;1;1;1;0;0;;\r\nT,1,______,_,__;\r\n";
    ::chmod(secret.c_str(), 0600);
    fs::create_symlink(secret, shop.scanDir() / "evil.inp");
    fs::create_symlink("/dev/zero", shop.scanDir() / "zero.inp");
    ASSERT_EQ(::mkfifo((shop.scanDir() / "pipe.inp").c_str(), 0644), 0);
    auto next = receiptStream("n", 1);
    shop.drop(next);

    ASSERT_TRUE(shop.waitForResponses(next, 60s)) << driver->err();
    EXPECT_EQ(Shop::stopDriver(*driver), 0);

    auto outcomes = shop.outcomes(next);
    EXPECT_THAT(exactlyOnceViolations(next, outcomes, shop.ledger()), IsEmpty());
    EXPECT_THAT(shop.ledger().dump(), ::testing::Not(HasSubstr("SECRET")));
    EXPECT_EQ(namesIn(shop.scanDir()),
              (std::vector<std::string>{"evil.inp", "pipe.inp", "zero.inp"}));
    for (const auto &name : namesIn(shop.dir() / "executate"))
        EXPECT_EQ(name.rfind("n000.inp_", 0), 0u) << name;
}

// The result folders on a full file system: the receipts print, their result files cannot be
// written, each failure is logged with the file it concerns, the receipt files stay under
// their taken names and the next start reports them.
TEST(FullDisk, ReceiptsThatPrintedWithoutResultsAreLoggedAndReportedAtTheNextStart) {
    Shop shop({"datecs", Wire::Usual, 2});
    fs::create_directories(shop.dir() / "rezultate");
    // The tmpfs lives in a mount namespace of the driver's own and goes with it.
    const std::string mount = "mount -t tmpfs -o size=256k tmpfs rezultate";
    Child probe({{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", mount},
                 {},
                 shop.dir(),
                 false});
    if (probe.wait(20s) != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << probe.err();
    json cfg = shop.config();
    cfg["general"]["directorBonuriExecutate"] = "rezultate/executate";
    cfg["general"]["directorBonuriRaspuns"] = "rezultate/raspuns";
    shop.setConfig(cfg);
    auto driver =
        shop.startDriver({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                          mount + " && mkdir rezultate/executate rezultate/raspuns && "
                                  "{ cat /dev/zero > rezultate/plin 2>/dev/null; exec \"$0\"; }"});
    ASSERT_TRUE(driver);
    auto files = receiptStream("f", 3);
    shop.drop(files);
    // The response files (not the receipt-number files) the log says could not be written.
    auto concerned = [&] {
        std::vector<std::string> out;
        std::istringstream log(shop.driverLog());
        for (std::string line; std::getline(log, line);) {
            auto record = json::parse(line, nullptr, false);
            if (record.is_object() &&
                record.value("msg", "") == "problema la generare fisier raspuns" &&
                record.value("lvl", "") == "error" && record.value("file", "").ends_with(".txt"))
                out.push_back(fs::path(record.value("file", "")).filename().string());
        }
        return out;
    };
    ASSERT_TRUE(waitFor([&] { return concerned().size() >= 3; }, 60s)) << driver->err();
    EXPECT_EQ(Shop::stopDriver(*driver), 0);
    auto failed = concerned();
    ASSERT_EQ(failed.size(), 3u);
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(failed[i].rfind(files[i].name + "_", 0), 0u) << failed[i];

    auto again = shop.startDriver();
    ASSERT_TRUE(again);
    for (const auto &name : namesIn(shop.scanDir()))
        EXPECT_THAT(again->err(), HasSubstr("Bonul " + name +
                                            " a fost preluat de o rulare "
                                            "anterioara si nu se tipareste din nou automat"));
    EXPECT_EQ(Shop::stopDriver(*again), 0);
    EXPECT_EQ(takenCount(shop), 3u);
    size_t closed = 0;
    for (const auto &r : ledgerReceipts(shop.ledger()))
        closed += r.end == "closed";
    EXPECT_EQ(closed, 3u);
}

// Killed after the server deleted its copy and before the download was published: the next
// start's FTP pass sees that the server no longer has the file and publishes the download, and
// the receipt prints once. Waits out the shortest FTP interval twice.
TEST(SlowFtpKill, DownloadWholeAtTheKillIsPublishedByTheNextStartAndPrintsOnce) {
    Shop shop({"datecs", Wire::Usual, 2});
    auto receipt = receiptStream("ftp", 1)[0];
    auto ftpConfig = [&](const intake::FakeFtp &server) {
        json cfg = shop.config();
        cfg["rulare"]["ftpServer"] = server.address();
        cfg["rulare"]["ftpUtilizator"] = "shop";
        cfg["rulare"]["ftpParola"] = "secret";
        cfg["rulare"]["ftpDirectorBonuri"] = "/bonuri";
        cfg["rulare"]["ftpIntervalVerificareInSecunde"] = 5;
        shop.setConfig(cfg);
    };
    {
        // The server deletes the file and never answers the delete.
        intake::FakeFtp hang("hang-dele");
        hang.put("a.inp", receipt.text());
        ftpConfig(hang);
        auto driver = shop.startDriver();
        ASSERT_TRUE(driver);
        ASSERT_TRUE(waitFor(
            [&] {
                auto names = namesIn(shop.scanDir());
                return hang.files().empty() && names.size() == 1 &&
                       names[0].ends_with(".descarcat");
            },
            60s))
            << driver->err();
        driver->signal(SIGKILL);
        ASSERT_EQ(driver->wait(10s), -1);
    }
    intake::FakeFtp server;
    ftpConfig(server);
    auto driver = shop.startDriver();
    ASSERT_TRUE(driver);
    EXPECT_THAT(driver->err(), HasSubstr("Bonul a.inp descarcat de pe FTP inainte de oprirea"));
    // Published as a_FTP_<stamp>.inp, answered as a_FTP_<stamp>.inp_<stamp>.txt.
    const size_t published = 6 + 23 + 4;
    receipt.name.clear();
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto &name : namesIn(shop.dir() / "raspuns"))
                if (name.rfind("a_FTP_", 0) == 0 && name.ends_with(".txt") &&
                    name.size() == published + 1 + 23 + 4)
                    receipt.name = name.substr(0, published);
            return !receipt.name.empty();
        },
        60s))
        << driver->err();
    EXPECT_EQ(Shop::stopDriver(*driver), 0);
    std::vector<ReceiptFile> files{receipt};
    auto outcomes = shop.outcomes(files);
    EXPECT_THAT(exactlyOnceViolations(files, outcomes, shop.ledger()), IsEmpty());
    EXPECT_TRUE(outcomes[receipt.name].printed) << outcomes[receipt.name].text;
    EXPECT_THAT(namesIn(shop.scanDir()), IsEmpty());
}

} // namespace
} // namespace morvane::e2e
