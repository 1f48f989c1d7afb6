// The built driver on a full disk: a small tmpfs (SmallDisk) under the folders it writes, filled
// before the work and emptied again while the driver runs. Every file it writes is whole or
// absent, never empty or cut; morvane.log keeps one JSON object per line; the shop is told once
// when a folder fills and once when it takes files again; -X and -Z still succeed and say
// which daily totals file could not be written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "http_driver.h"
#include "morvane/testing/small_disk.h"
#include "shop.h"

namespace {

using namespace morvane::e2e::http;
using morvane::e2e::ledgerReceipts;
using morvane::testing::SmallDisk;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

size_t timesIn(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Every file of a folder that is empty, not one JSON value, or a temporary left behind (the
// filler of the small disk aside).
std::vector<std::string> brokenJsonFiles(const fs::path &folder) {
    std::vector<std::string> broken;
    for (const auto &e : fs::directory_iterator(folder)) {
        std::string name = e.path().filename().string();
        if (name == SmallDisk::kFiller)
            continue;
        std::string text = readFile(e.path());
        if (name.starts_with(".") || text.empty() ||
            json::parse(text, nullptr, false).is_discarded())
            broken.push_back(name + " (" + std::to_string(text.size()) + " bytes)");
    }
    return broken;
}

// The log's records, each line parsed; a line that is not a JSON object fails the test.
std::vector<json> logRecords(const fs::path &log) {
    std::vector<json> records;
    std::string text = readFile(log);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the log ends in the middle of a line";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto record = json::parse(line, nullptr, false);
        EXPECT_TRUE(record.is_object()) << "not a JSON record: " << line;
        if (record.is_object())
            records.push_back(record);
    }
    return records;
}

class FullDisk : public HttpApi {
protected:
    std::string here() { return fs::canonical(dir_).string(); }
};

// raspuns/ full and executate/ with one page free for a request copy of two pages: the
// receipts print and are answered to the client, and neither folder holds an empty or cut
// file; once space returns the next receipt's copy and reply are whole. Each folder is told
// full once and writable again once.
TEST_F(FullDisk, EmbeddedReceiptsLeaveNoEmptyOrCutFileAndWriteWholeOnesOnceSpaceReturns) {
    SmallDisk replies(dir_ / "raspuns", 128);
    ASSERT_EQ(replies.failure, "");
    SmallDisk copies(dir_ / "executate", 128);
    ASSERT_EQ(copies.failure, "");
    replies.fill();
    copies.fill(1);
    auto driver = startDriver({{"embedded", true}});
    auto bigReceipt = [](const std::string &prefix) {
        std::vector<std::string> items;
        for (int i = 0; i < 60; ++i)
            items.push_back(prefix + "-" + std::to_string(i) + "-Produs cu un nume destul de lung");
        return saleReceipt(items);
    };
    for (std::string prefix : {"Intai", "Apoi"}) {
        auto reply = request("POST", "/receipts", {}, bigReceipt(prefix));
        ASSERT_EQ(reply.status, 200) << reply.body << driver->err();
        EXPECT_EQ(json::parse(reply.body)["success"], true);
    }
    EXPECT_THAT(brokenJsonFiles(dir_ / "raspuns"), IsEmpty());
    EXPECT_THAT(brokenJsonFiles(dir_ / "executate"), IsEmpty());

    replies.empty();
    copies.empty();
    auto last = request("POST", "/receipts", {}, bigReceipt("Dupa"));
    ASSERT_EQ(last.status, 200) << last.body;
    EXPECT_EQ(stop(*driver), 0);
    EXPECT_THAT(brokenJsonFiles(dir_ / "raspuns"), IsEmpty());
    EXPECT_THAT(brokenJsonFiles(dir_ / "executate"), IsEmpty());
    auto answers = files("raspuns", "bon_embedded_");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(json::parse(readFile(answers[0])), json::parse(last.body));
    auto kept = files("executate", "bon_embedded_");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].filename(), answers[0].filename());
    EXPECT_EQ(readFile(kept[0]), bigReceipt("Dupa"));

    std::string err = driver->err();
    for (std::string folder : {"raspuns", "executate"}) {
        EXPECT_EQ(timesIn(err, "Nu mai este loc pe disc in folderul " + here() + "/" + folder +
                                   ": fisierele driverului nu se pot scrie"),
                  1u)
            << err;
        EXPECT_EQ(timesIn(err, "Spatiul pe disc a revenit in folderul " + here() + "/" + folder),
                  1u)
            << err;
    }
    size_t closed = 0;
    for (const auto &r : ledgerReceipts(ledger()))
        closed += r.end == "closed";
    EXPECT_EQ(closed, 3u);
}

// The folder of the receipts' records full: a JSON receipt is not sent to the device and its
// reply says why; once space returns the next one prints.
TEST_F(FullDisk, AJsonReceiptWhoseRecordCannotBeWrittenIsNotSent) {
    SmallDisk records(dir_ / "bonuri-in-curs", 64);
    ASSERT_EQ(records.failure, "");
    records.fill();
    auto driver = startDriver({{"embedded", true}});
    auto refused = request("POST", "/receipts", {}, saleReceipt({"Neinregistrat"}));
    EXPECT_NE(refused.status, 200);
    EXPECT_THAT(refused.body, HasSubstr("Bonul nu a fost trimis la casa: inregistrarea bonului "
                                        "in curs nu a putut fi scrisa"));
    EXPECT_THAT(ledgerReceipts(ledger()), IsEmpty());
    records.empty();
    auto printed = request("POST", "/receipts", {}, saleReceipt({"Inregistrat"}));
    EXPECT_EQ(printed.status, 200) << printed.body;
    EXPECT_EQ(stop(*driver), 0);
    ASSERT_EQ(ledgerReceipts(ledger()).size(), 1u);
    EXPECT_EQ(ledgerReceipts(ledger())[0].end, "closed");
}

// The working folder full while receipts print: the records that do not fit are dropped whole,
// the console says so once, and once space returns the log holds that notice and one that
// counts the lost records; every line is one JSON object.
TEST_F(FullDisk, TheLogKeepsWholeRecordsAndCountsTheLostOnes) {
    SmallDisk disk(dir_, 256);
    ASSERT_EQ(disk.failure, "");
    auto driver = startDriver({{"embedded", true}});
    disk.fill();
    // Their records do not fit either: none is sent to the device, each reply says why.
    for (int i = 0; i < 6; ++i)
        EXPECT_THAT(
            request("POST", "/receipts", {}, saleReceipt({"Plin" + std::to_string(i)})).body,
            HasSubstr("Bonul nu a fost trimis la casa"))
            << driver->err();
    disk.empty();
    ASSERT_EQ(request("POST", "/receipts", {}, saleReceipt({"Liber"})).status, 200);
    EXPECT_EQ(stop(*driver), 0);

    std::string full =
        "Nu mai este loc pe disc in folderul " + here() + ": morvane.log nu mai poate fi scris";
    std::string back = "morvane.log din folderul " + here() + " se scrie din nou";
    std::string err = driver->err();
    EXPECT_EQ(timesIn(err, full), 1u) << err;
    EXPECT_EQ(timesIn(err, back), 1u) << err;
    size_t fullRecords = 0, backRecords = 0;
    for (const auto &r : logRecords(dir_ / "morvane.log")) {
        std::string msg = r.value("msg", "");
        if (msg.starts_with(full)) {
            ++fullRecords;
            EXPECT_EQ(r.value("lvl", ""), "error");
            EXPECT_THAT(r.value("error", ""), HasSubstr("no space left on device"));
        }
        if (msg.starts_with(back)) {
            ++backRecords;
            EXPECT_GE(r.value("inregistrariPierdute", 0), 1);
        }
    }
    EXPECT_EQ(fullRecords, 1u);
    EXPECT_EQ(backRecords, 1u);
}

// -X and -Z with the working folder full: both reports print and the run succeeds, each names
// the daily totals file it could not write, and the X.txt of an earlier report stays whole.
TEST_F(FullDisk, XAndZReportsSucceedAndNameTheTotalsFileTheyCouldNotWrite) {
    SmallDisk disk(dir_, 128);
    ASSERT_EQ(disk.failure, "");
    configure();
    std::ofstream(dir_ / "X.txt") << "zNo=1\r\n";
    disk.fill();
    auto r = run({"-X", "-Z"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Raportul X a fost lansat cu succes!\nRaportul Z a fost lansat cu succes!\n");
    for (std::string report : {"X", "Z"})
        EXPECT_THAT(r.err, HasSubstr("Raportul " + report +
                                     " a fost tiparit, dar fisierul cu totalurile zilei " + here() +
                                     "/" + report + ".txt nu a putut fi scris"));
    EXPECT_EQ(readFile(dir_ / "X.txt"), "zNo=1\r\n");
    EXPECT_FALSE(fs::exists(dir_ / "Z.txt"));
    for (const auto &e : fs::directory_iterator(dir_))
        EXPECT_FALSE(e.path().filename().string().starts_with(".morvane-")) << e.path();
    EXPECT_EQ(sim_->ledger("report").size(), 2u);
}

} // namespace
