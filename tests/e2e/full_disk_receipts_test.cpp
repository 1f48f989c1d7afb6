// A resident driver's receipt files on a full disk: a small tmpfs (SmallDisk) under the folder
// of the receipts' records or under the response folder, the simulator at 9600 baud. Nothing
// prints while its record cannot be written; a receipt that printed and cannot be answered keeps
// its outcome, and no other receipt is taken (scan, POST /bonuri, FTP) until its answer is
// written; a restart still full keeps waiting, and once space returns every receipt is answered
// once, none printed twice, no taken file left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fake_ftp.h"
#include "morvane/testing/http_client.h"
#include "morvane/testing/small_disk.h"
#include "shop.h"

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using morvane::testing::SmallDisk;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

ShopSetup slowShop() { return {"datecs", Wire::Usual, 2, nullptr, 9600}; }

size_t closedReceipts(Shop &shop) {
    size_t closed = 0;
    for (const auto &r : ledgerReceipts(shop.ledger()))
        closed += r.end == "closed";
    return closed;
}

size_t timesIn(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::vector<std::string> takenLeft(const Shop &shop) {
    std::vector<std::string> taken;
    for (const auto &name : namesIn(shop.scanDir()))
        if (name.ends_with(".preluat"))
            taken.push_back(name);
    return taken;
}

size_t waitingInScanDir(const Shop &shop, const std::vector<ReceiptFile> &files) {
    auto names = namesIn(shop.scanDir());
    size_t n = 0;
    for (const auto &f : files)
        n += std::count(names.begin(), names.end(), f.name);
    return n;
}

// Each file printed once and answered once, by the outcomes its answers tell, and the ledger
// holds exactly those receipts.
void expectPrintedAndAnsweredOnce(Shop &shop, const std::vector<ReceiptFile> &files,
                                  std::map<std::string, Outcome> outcomes) {
    for (const auto &f : files) {
        EXPECT_EQ(outcomes[f.name].responses, 1) << f.name;
        EXPECT_TRUE(outcomes[f.name].printed) << f.name << ": " << outcomes[f.name].text;
    }
    EXPECT_THAT(exactlyOnceViolations(files, outcomes, shop.ledger()), IsEmpty());
    EXPECT_EQ(closedReceipts(shop), files.size());
}

void expectEachAnsweredOnce(Shop &shop, const std::vector<ReceiptFile> &files) {
    expectPrintedAndAnsweredOnce(shop, files, shop.outcomes(files));
    EXPECT_THAT(takenLeft(shop), IsEmpty());
    EXPECT_THAT(filesIn(shop.dir() / "bonuri-in-curs", "", ".json"), IsEmpty());
}

// The records' folder full: no receipt is started, each file stays under its own name; once
// space returns each prints once and is answered.
TEST(FullDiskReceipts, NothingPrintsWhileItsRecordCannotBeWritten) {
    ASSERT_EQ(SmallDisk::Isolate(), "");
    Shop shop(slowShop());
    SmallDisk records(shop.dir() / "bonuri-in-curs", 64);
    ASSERT_EQ(records.failure, "");
    records.fill();
    auto files = receiptStream("r", 3);
    shop.drop(files);
    auto driver = shop.startDriver();
    ASSERT_TRUE(driver);
    ASSERT_TRUE(driver->waitForErr("inregistrarea bonului in curs nu a putut fi scrisa", 30s))
        << driver->err();
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(ledgerReceipts(shop.ledger()).empty());
    EXPECT_EQ(waitingInScanDir(shop, files), files.size());
    EXPECT_THAT(takenLeft(shop), IsEmpty());

    records.empty();
    ASSERT_TRUE(shop.waitForResponses(files, 60s)) << driver->err();
    EXPECT_EQ(Shop::stopDriver(*driver), 0);
    expectEachAnsweredOnce(shop, files);
}

// raspuns/ full: the first receipt prints and waits for space with its outcome in its record;
// no other is taken, POST /bonuri is refused and names it, a restart still full waits the same;
// once space returns each receipt prints once and is answered once.
TEST(FullDiskReceipts, APrintedReceiptWaitsForSpaceAndNoOtherIsTaken) {
    ASSERT_EQ(SmallDisk::Isolate(), "");
    Shop shop(slowShop());
    int port = morvane::testing::freePort();
    json cfg = shop.config();
    cfg["general"]["generareFisierCuNrBonFiscal"] = true;
    cfg["rulare"]["httpPort"] = port;
    cfg["rulare"]["httpServerActiv"] = true;
    shop.setConfig(cfg);
    SmallDisk replies(shop.dir() / "raspuns", 64);
    ASSERT_EQ(replies.failure, "");
    replies.fill();
    auto files = receiptStream("w", 3);
    shop.drop(files);

    auto driver = shop.startReady(port);
    ASSERT_TRUE(driver);
    ASSERT_TRUE(driver->waitForErr("nu a putut fi scris; ramane in inregistrarea bonului", 60s))
        << driver->err();
    // Retried every few seconds, and nothing else is taken meanwhile.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(ledgerReceipts(shop.ledger()).size(), 1u);
    EXPECT_EQ(waitingInScanDir(shop, files), files.size() - 1);
    EXPECT_EQ(takenLeft(shop).size(), 1u);
    EXPECT_THAT(driver->err(),
                HasSubstr("bonuri tiparite care isi asteapta raspunsul: " + files[0].name));
    ReceiptFile extra{"extra.inp", true, {"Extra"}};
    auto refused =
        morvane::testing::httpRequest(port, "POST", "/bonuri?nume=extra.inp", {}, extra.text());
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_THAT(refused.body, HasSubstr(files[0].name));
    EXPECT_EQ(Shop::stopDriver(*driver), 0);

    // A restart while still full: the record's outcome waits, nothing prints.
    auto again = shop.startReady(port);
    ASSERT_TRUE(again);
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(ledgerReceipts(shop.ledger()).size(), 1u);
    EXPECT_EQ(takenLeft(shop).size(), 1u);
    EXPECT_THAT(again->err(), ::testing::Not(HasSubstr("nu se tipareste din nou automat")));
    // Its first notice names the receipt its record holds.
    EXPECT_THAT(again->err(),
                HasSubstr("bonuri tiparite care isi asteapta raspunsul: " + files[0].name));
    // Space returns while it runs: the waiting receipt is answered, then the others print.
    replies.empty();
    ASSERT_TRUE(shop.waitForResponses(files, 60s)) << again->err();
    EXPECT_EQ(Shop::stopDriver(*again), 0);
    expectEachAnsweredOnce(shop, files);
    EXPECT_EQ(filesIn(shop.dir() / "raspuns", files[0].name, ".nrb").size(), 1u);
}

// A restart after space returned finishes what the record holds: the start writes the answer.
TEST(FullDiskReceipts, ARestartWithSpaceWritesTheAnswerTheRecordHolds) {
    ASSERT_EQ(SmallDisk::Isolate(), "");
    Shop shop(slowShop());
    SmallDisk replies(shop.dir() / "raspuns", 64);
    ASSERT_EQ(replies.failure, "");
    replies.fill();
    auto files = receiptStream("s", 2);
    shop.drop(files);
    auto driver = shop.startDriver();
    ASSERT_TRUE(driver);
    ASSERT_TRUE(driver->waitForErr("nu a putut fi scris; ramane in inregistrarea bonului", 60s))
        << driver->err();
    EXPECT_EQ(Shop::stopDriver(*driver), 0);
    replies.empty();
    auto again = shop.startDriver();
    ASSERT_TRUE(again);
    ASSERT_TRUE(shop.waitForResponses(files, 60s)) << again->err();
    EXPECT_EQ(Shop::stopDriver(*again), 0);
    expectEachAnsweredOnce(shop, files);
}

// FTP with raspuns/ full: the first file prints and waits; the others stay on the server until
// space returns, then each prints once.
TEST(FullDiskReceipts, FtpLeavesTheFilesOnTheServerWhileAReceiptWaits) {
    ASSERT_EQ(SmallDisk::Isolate(), "");
    Shop shop(slowShop());
    intake::FakeFtp ftp;
    json cfg = shop.config();
    cfg["rulare"]["ftpServer"] = ftp.address();
    cfg["rulare"]["ftpUtilizator"] = "shop";
    cfg["rulare"]["ftpParola"] = "secret";
    cfg["rulare"]["ftpDirectorBonuri"] = "/bonuri";
    cfg["rulare"]["ftpIntervalVerificareInSecunde"] = 5;
    shop.setConfig(cfg);
    SmallDisk replies(shop.dir() / "raspuns", 64);
    ASSERT_EQ(replies.failure, "");
    replies.fill();
    auto files = receiptStream("f", 3);
    ftp.put(files[0].name, files[0].text());
    auto driver = shop.startDriver();
    ASSERT_TRUE(driver);
    ASSERT_TRUE(driver->waitForErr("nu a putut fi scris; ramane in inregistrarea bonului", 60s))
        << driver->err();
    for (size_t i = 1; i < files.size(); ++i)
        ftp.put(files[i].name, files[i].text());
    ASSERT_TRUE(driver->waitForErr("Bonul nu a fost preluat: raspunsul bonurilor tiparite", 30s))
        << driver->err();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(ledgerReceipts(shop.ledger()).size(), 1u);
    EXPECT_EQ(ftp.files().size(), files.size() - 1);
    replies.empty();
    // A file taken from FTP is answered under the name it was published with.
    auto answersOf = [&](const ReceiptFile &f) {
        return filesIn(shop.dir() / "raspuns", f.name.substr(0, f.name.size() - 4) + "_FTP_",
                       ".txt");
    };
    ASSERT_TRUE(waitFor(
        [&] {
            return std::all_of(files.begin(), files.end(),
                               [&](const ReceiptFile &f) { return !answersOf(f).empty(); });
        },
        90s))
        << driver->err();
    EXPECT_EQ(Shop::stopDriver(*driver), 0);
    std::map<std::string, Outcome> outcomes;
    for (const auto &f : files)
        outcomes[f.name] = outcomeOf(f, answersOf(f));
    expectPrintedAndAnsweredOnce(shop, files, outcomes);
    EXPECT_THAT(takenLeft(shop), IsEmpty());
    EXPECT_THAT(filesIn(shop.dir() / "bonuri-in-curs", "", ".json"), IsEmpty());
    EXPECT_THAT(ftp.files(), IsEmpty());
}

// Only executate/ full: each receipt prints and is answered at once, and other receipts go on
// (the shop has its answer); each stays taken, with its record, until its executed copy is
// written. The shop takes its answers away: none is written again, neither by the retries nor
// by a restart still full, which prints nothing, names them in its first notice and does not
// send the shop to check the device. Once space returns each is moved, no taken file left.
TEST(FullDiskReceipts, AnAnsweredReceiptWaitsForItsExecutedCopyAndOthersGoOn) {
    ASSERT_EQ(SmallDisk::Isolate(), "");
    Shop shop(slowShop());
    json cfg = shop.config();
    cfg["general"]["generareFisierCuNrBonFiscal"] = true;
    shop.setConfig(cfg);
    SmallDisk copies(shop.dir() / "executate", 64);
    ASSERT_EQ(copies.failure, "");
    copies.fill();
    auto files = receiptStream("e", 2);
    shop.drop(files);
    const fs::path takenAway = shop.dir() / "preluate-de-magazin";
    fs::create_directories(takenAway);
    // The shop software takes each answer (response and ".nrb" file) as it comes.
    auto takeAnswers = [&] {
        for (const auto &name : namesIn(shop.dir() / "raspuns"))
            fs::rename(shop.dir() / "raspuns" / name, takenAway / name);
    };
    auto driver = shop.startDriver();
    ASSERT_TRUE(driver);
    ASSERT_TRUE(shop.waitForResponses(files, 60s)) << driver->err();
    takeAnswers();
    EXPECT_EQ(closedReceipts(shop), files.size());
    EXPECT_THAT(driver->err(), HasSubstr("are raspunsul scris, dar nu a putut fi mutat in "
                                         "executate; ramane preluat"));
    // The retries write only the copy.
    std::this_thread::sleep_for(5s);
    EXPECT_THAT(namesIn(shop.dir() / "raspuns"), IsEmpty());
    EXPECT_EQ(takenLeft(shop).size(), files.size());
    EXPECT_EQ(filesIn(shop.dir() / "bonuri-in-curs", "", ".json").size(), files.size());
    EXPECT_EQ(Shop::stopDriver(*driver), 0);

    // A restart while still full.
    auto again = shop.startDriver();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->waitForErr("care isi asteapta copia in executate: ", 30s)) << again->err();
    for (const auto &f : files)
        EXPECT_THAT(again->err(), HasSubstr(f.name)) << again->err();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(ledgerReceipts(shop.ledger()).size(), files.size());
    EXPECT_THAT(namesIn(shop.dir() / "raspuns"), IsEmpty());
    EXPECT_THAT(again->err(), ::testing::Not(HasSubstr("nu se tipareste din nou automat")));
    EXPECT_THAT(again->err(), ::testing::Not(HasSubstr("Verificati pe casa")));

    copies.empty();
    ASSERT_TRUE(waitFor([&] { return takenLeft(shop).empty(); }, 30s)) << again->err();
    EXPECT_EQ(Shop::stopDriver(*again), 0);
    EXPECT_THAT(namesIn(shop.dir() / "raspuns"), IsEmpty());
    EXPECT_THAT(filesIn(shop.dir() / "bonuri-in-curs", "", ".json"), IsEmpty());
    std::map<std::string, Outcome> outcomes;
    for (const auto &f : files) {
        outcomes[f.name] = outcomeOf(f, filesIn(takenAway, f.name + "_", ".txt"));
        auto copied = filesIn(shop.dir() / "executate", f.name + "_", ".txt");
        ASSERT_EQ(copied.size(), 1u) << f.name;
        EXPECT_EQ(readFile(copied[0]), f.text());
        // The executed copy carries the stamp of the answer.
        EXPECT_EQ(fs::exists(takenAway / copied[0].filename()), true) << copied[0];
    }
    EXPECT_EQ(filesIn(takenAway, files[0].name + "_", ".nrb").size(), 1u);
    expectPrintedAndAnsweredOnce(shop, files, outcomes);
    EXPECT_EQ(timesIn(again->err(), "a fost mutat acum in executate"), files.size());
}

// The disk fills in the middle of a receipt (after its open, before its close): it prints once,
// its outcome is kept in its record, nothing else is taken, and once space returns its answer is
// written once and tells what the ledger holds.
TEST(FullDiskReceipts, TheDiskFillingDuringAReceiptKeepsItsOutcome) {
    ASSERT_EQ(SmallDisk::Isolate(), "");
    Shop shop(slowShop());
    SmallDisk replies(shop.dir() / "raspuns", 64);
    ASSERT_EQ(replies.failure, "");
    SmallDisk copies(shop.dir() / "executate", 64);
    ASSERT_EQ(copies.failure, "");
    // A receipt long enough at 9600 baud to fill the disk while it prints, then a short one.
    std::vector<ReceiptFile> files = receiptStream("m", 1, 40);
    auto later = receiptStream("n", 1);
    files.push_back(later[0]);
    shop.drop({files[0]});
    auto driver = shop.startDriver();
    ASSERT_TRUE(driver);
    auto opened = [&] {
        auto ledger = shop.ledger();
        return std::any_of(ledger.begin(), ledger.end(),
                           [](const json &e) { return e.value("op", "") == "receipt_open"; });
    };
    ASSERT_TRUE(waitFor(opened, 60s, 10ms)) << driver->err();
    replies.fill();
    copies.fill();
    ASSERT_FALSE(closedReceipts(shop)) << "the receipt closed before the disk filled";
    shop.drop({files[1]});
    ASSERT_TRUE(driver->waitForErr("nu a putut fi scris; ramane in inregistrarea bonului", 60s))
        << driver->err();
    std::this_thread::sleep_for(3s);
    // Printed once, not answered, and the next receipt is not taken.
    EXPECT_EQ(ledgerReceipts(shop.ledger()).size(), 1u);
    EXPECT_EQ(closedReceipts(shop), 1u);
    EXPECT_EQ(waitingInScanDir(shop, {files[1]}), 1u);
    EXPECT_TRUE(filesIn(shop.dir() / "raspuns", files[0].name + "_", ".txt").empty());

    replies.empty();
    copies.empty();
    ASSERT_TRUE(shop.waitForResponses(files, 60s)) << driver->err();
    EXPECT_EQ(Shop::stopDriver(*driver), 0);
    expectEachAnsweredOnce(shop, files);
    for (const auto &f : files)
        EXPECT_EQ(filesIn(shop.dir() / "executate", f.name + "_", ".txt").size(), 1u) << f.name;
}

} // namespace
} // namespace morvane::e2e
