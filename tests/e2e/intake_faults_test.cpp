// The receipt intake of a resident driver against what a shop's computer can do to it: a scan
// directory holding links and pipes, result folders on a full disk, and a kill in the middle
// of an FTP fetch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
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

// The result folders on a full file system: the first receipt prints, its result files cannot
// be written (logged with the file), and its outcome waits in its record while no other receipt
// is taken; the next start, with space again, writes its answer and prints the others, each
// once, none reported as taken by an earlier run.
TEST(FullDisk, APrintedReceiptWithoutResultsIsAnsweredByTheNextStartAndNoOtherIsTaken) {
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
        std::set<std::string> out;
        std::istringstream log(shop.driverLog());
        for (std::string line; std::getline(log, line);) {
            auto record = json::parse(line, nullptr, false);
            if (record.is_object() &&
                record.value("msg", "") == "problema la generare fisier raspuns" &&
                record.value("lvl", "") == "error" && record.value("file", "").ends_with(".txt"))
                out.insert(fs::path(record.value("file", "")).filename().string());
        }
        return out;
    };
    ASSERT_TRUE(waitFor([&] { return !concerned().empty(); }, 60s)) << driver->err();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(Shop::stopDriver(*driver), 0);
    auto failed = concerned();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed.begin()->rfind(files[0].name + "_", 0), 0u) << *failed.begin();
    EXPECT_EQ(takenCount(shop), 1u);
    EXPECT_EQ(ledgerReceipts(shop.ledger()).size(), 1u);

    auto again = shop.startDriver();
    ASSERT_TRUE(again);
    auto answersOf = [&](const ReceiptFile &f) {
        return filesIn(shop.dir() / "rezultate" / "raspuns", f.name + "_", ".txt");
    };
    ASSERT_TRUE(waitFor(
        [&] {
            return std::all_of(files.begin(), files.end(),
                               [&](const ReceiptFile &f) { return !answersOf(f).empty(); });
        },
        60s))
        << again->err();
    EXPECT_EQ(Shop::stopDriver(*again), 0);
    EXPECT_THAT(again->err(), ::testing::Not(HasSubstr("nu se tipareste din nou automat")));
    EXPECT_EQ(takenCount(shop), 0u);
    std::map<std::string, Outcome> outcomes;
    for (const auto &f : files) {
        outcomes[f.name] = outcomeOf(f, answersOf(f));
        EXPECT_EQ(outcomes[f.name].responses, 1) << f.name;
        EXPECT_TRUE(outcomes[f.name].printed) << f.name;
    }
    EXPECT_THAT(exactlyOnceViolations(files, outcomes, shop.ledger()), IsEmpty());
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
