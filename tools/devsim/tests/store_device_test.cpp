// The stored memory behind the device model in process: the journal and the fiscal memory grow
// as receipts and reports print, and commands 124, 125, 94, 128, 153 and the SignRep reports
// answer from them.
#include <gtest/gtest.h>

#include "devsim/device.h"
#include "devsim/store/encoding.h"
#include "store_test_support.h"
#include "test_client.h"

using namespace devsim;
using devsim::test::content;
using devsim::test::resultCode;

namespace {

// Calls the device model directly, with no server or connection in between, so the tests can also
// look into its state and change it.
struct StoreSim {
    Device device;
    uint8_t seq = 0;
    explicit StoreSim(Family family) : device(family, defaultState(family)) {}

    // Puts the output together with the SEQ and command of the request, giving the same Answer a
    // client would decode from the wire.
    Answer send(uint16_t cmd, const Bytes &data = "") {
        auto out = device.execute({++seq, cmd, data});
        return {seq, cmd, out.data, out.status};
    }
    // For commands that must succeed: "0" is success on Datecs and "P" on Daisy. A refusal is
    // recorded as a failure but the test goes on, so the fields returned may then be empty.
    std::vector<std::string> fields(uint16_t cmd, const Bytes &data = "") {
        auto a = send(cmd, data);
        EXPECT_TRUE(resultCode(device.family(), a) == "0" || resultCode(device.family(), a) == "P")
            << "command " << cmd << " refused: " << a.data;
        return content(device.family(), a);
    }
    std::string code(uint16_t cmd, const Bytes &data = "") {
        return resultCode(device.family(), send(cmd, data));
    }

    // Text lines ("1") or records ("2") of a selected document until "-100003".
    std::vector<std::string> readItems(const std::string &number, const std::string &sub) {
        std::vector<std::string> items;
        // Each call moves on by one portion, so the loop ends at the end code. The limit of 1000
        // stops a device that never sends it.
        for (int guard = 0; guard < 1000; ++guard) {
            auto a = send(125, sub + "\t" + number + "\t");
            if (resultCode(Family::Datecs, a) != "0") {
                EXPECT_EQ(resultCode(Family::Datecs, a), "-100003");
                break;
            }
            for (auto &l :
                 store::testing::rawLines(store::Answer::accept(content(Family::Datecs, a))))
                items.push_back(l);
        }
        return items;
    }

    // One sale of 2.000 * 2.50 paid with exactly 5.00; each of the four steps is checked by
    // fields().
    void datecsReceipt(const std::string &name) {
        fields(48, "1\t0001\t1\t\t\t");
        fields(49, name + "\t1\t2.50\t2.000\t0\t\t1\tBUC\t");
        fields(53, "0\t5.00\t");
        fields(56);
    }
};

// Prints five documents: a receipt, a non-fiscal text (38, 42 and 39 together make one), an X
// report, a Z report and another receipt. The number announced for the next document therefore
// goes from 1 to 6, and for the next Z report to 2.
TEST(StoreDevice, JournalGrowsAsReceiptsAndReportsPrint) {
    StoreSim r(Family::Datecs);
    EXPECT_EQ(r.fields(255, "nBon\t\t\t"), std::vector<std::string>{"1"});
    r.datecsReceipt("Paine");
    r.fields(38);
    r.fields(42, "TEXT\t");
    r.fields(39);
    r.fields(69, "X\t");
    r.fields(69, "Z\t");
    r.datecsReceipt("Lapte");
    const auto &journal = r.device.state().journal;
    ASSERT_EQ(journal.documents().size(), 5u);
    EXPECT_EQ(r.fields(255, "nBon\t\t\t"), std::vector<std::string>{"6"});
    EXPECT_EQ(r.fields(255, "nZreport\t\t\t"), std::vector<std::string>{"2"});

    std::vector<int> types;
    for (auto &d : journal.documents())
        types.push_back(d.type);
    // The non-fiscal text and the X report share type 4, while the Z report has a type of its own.
    EXPECT_EQ(types, (std::vector<int>{1, 4, 4, 2, 1}));

    // The first receipt read line by line and record by record, as the journal holds it.
    auto meta = r.fields(125, "0\t1\t0\t");
    ASSERT_EQ(meta.size(), 6u);
    EXPECT_EQ(meta[4], "1");
    EXPECT_EQ(meta[5], "1");
    EXPECT_EQ(r.readItems("1", "1"), journal.documents()[0].lines);
    std::vector<std::string> records;
    // Records travel as Base64 while lines come as they are. An item that does not decode becomes
    // "?", which then fails the comparison.
    for (auto &item : r.readItems("1", "2"))
        records.push_back(store::base64Decode(item).value_or("?"));
    EXPECT_EQ(records, journal.documents()[0].records);
    EXPECT_EQ(records.front(), "S|Paine|1|2.50|2.000|5.00");

    // The X report reads as one; the receipt after the Z report is the first of Z 2.
    r.fields(125, "0\t3\t0\t");
    auto x = r.readItems("3", "1");
    EXPECT_EQ(std::vector<std::string>(x.begin(), x.begin() + 2),
              (std::vector<std::string>{"RAPORT X", "INFORMATIV"}));
    EXPECT_EQ(r.fields(125, "0\t20001\t1\t")[0], "20001");
    auto found = r.fields(124, "01-01-00 00:00:00\t31-12-68 23:59:59\t1\t");
    EXPECT_EQ(found, (std::vector<std::string>{"01-01-00 00:00:00", "31-12-68 23:59:59", "1", "1",
                                               "2", "1"}));
}

TEST(StoreDevice, ZReportFillsTheFiscalMemoryAndMakesItsAnafFile) {
    StoreSim r(Family::Datecs);
    r.datecsReceipt("Paine");
    r.fields(69, "Z\t");
    // A reference into the live state, so it shows the memory as it stands after the Z report.
    const auto &fm = r.device.state().fiscalMemory;
    ASSERT_EQ(fm.records().size(), 1u);
    EXPECT_EQ(fm.records()[0].zNumber, 1u);
    EXPECT_EQ(fm.records()[0].receipts, 1u);
    // Totals are kept in hundredths: the one receipt of 5.00 is 500 here and "A 5.00" in the
    // printed text below.
    EXPECT_EQ(fm.records()[0].totals[0], 500);

    EXPECT_EQ(r.fields(94, "11\t\t\t"), std::vector<std::string>{"1"});
    auto line = r.fields(94, "3\t\t\t");
    EXPECT_EQ(line.at(0), "Z 0001");
    EXPECT_EQ(line.at(3), "A 5.00");
    // The single record was delivered by the previous read, so the next one meets the end.
    EXPECT_EQ(r.code(94, "3\t\t\t"), "-100003");

    // Selects Z 1 to 1; the command after it describes what a transfer would start with, which is
    // the list.
    r.fields(128, "0\t1\t1\t");
    auto described = r.fields(128, "1\t");
    ASSERT_EQ(described.size(), 2u);
    EXPECT_EQ(described[0], "list.xml");
    // One Z report gives two files: its own and the one for the period.
    EXPECT_EQ(r.device.anaf().filesOf(r.device.anaf().selectByZ(1, 1)).value().size(), 2u);
}

TEST(StoreDevice, PrintingFormsWaitForPaperReadingFormsDoNot) {
    StoreSim r(Family::Datecs);
    r.datecsReceipt("Paine");
    r.fields(69, "Z\t");
    // Set directly in the state, so no fault is involved. For the same document and memory, the
    // reading forms must go on answering while the printing forms are refused with -112006.
    r.device.state().paper = "out";
    EXPECT_EQ(r.code(125, "0\t1\t0\t"), "0");
    EXPECT_EQ(r.code(125, "3\t1\t0\t"), "-112006");
    EXPECT_EQ(r.code(94, "11\t\t\t"), "0");
    EXPECT_EQ(r.code(94, "1\t01-01-25\t02-01-25\t"), "-112006");
    EXPECT_EQ(r.code(128, "0\t1\t1\t"), "0");
    // With paper back, the two refused commands work unchanged, so a refusal leaves nothing behind
    // that blocks them.
    r.device.state().paper = "ok";
    EXPECT_EQ(r.code(125, "3\t1\t0\t"), "0");
    EXPECT_EQ(r.code(94, "1\t01-01-25\t02-01-25\t"), "0");
}

// Command 153 has to come before a SignRep report: without it the report is refused with 7 and no
// stream is left to collect. A start is sent again before each later attempt, the one with bad
// data included.
TEST(StoreDevice, DaisySignRepNeedsTheStartCommand) {
    StoreSim r(Family::Daisy);
    r.fields(69, "1");
    EXPECT_EQ(r.code(73, "1,1,SignRep"), "7");
    EXPECT_FALSE(r.device.takeStream());
    r.fields(153);
    EXPECT_EQ(r.code(73, "x,1,SignRep"), "F");
    r.fields(153);
    r.fields(73, "1,1,SignRep");
    // takeStream hands over the pending stream. It must be taken before the plain reports below,
    // which have to leave none.
    auto stream = r.device.takeStream();
    ASSERT_TRUE(stream);
    store::testing::StreamReader reader;
    reader.run(*stream);
    EXPECT_EQ(reader.files.size(), 2u);
    // Without ",SignRep" the reports still print.
    r.fields(73, "1,1");
    r.fields(94, "010125,020125");
    EXPECT_FALSE(r.device.takeStream());
}

} // namespace
