// The electronic-journal reader, the journal listing and printing and the fiscal-memory report
// against the simulated Datecs device, over TCP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "morvane/device/memory_document.h"
#include "morvane/device/reports.h"
#include "morvane/testing/device/simulator_fixture.h"

namespace morvane::device {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::SimulatorFixture;

using Json = nlohmann::json;

// Builds one journal entry for the simulator's state. A receipt number of 0 leaves the "receipt"
// key out, as for non-fiscal receipts and Z reports. The default extra is a null Json, hence the
// is_object() test before update(). Keys in extra are merged at the top level and replace those
// already set.
Json document(const char *time, int type, int z, int receipt, Json lines, Json extra = {}) {
    Json d = {{"time", time}, {"type", type}, {"z", z}, {"lines", std::move(lines)}};
    if (receipt > 0)
        d["receipt"] = receipt;
    if (extra.is_object())
        d.update(extra);
    return d;
}

// Two days of Z periods 12 and 13: receipts (one with ISO-8859-2 text, empty lines and
// structured records), a non-fiscal receipt and the two Z reports.
Json twoDays() {
    // A document's place in this array matters to the tests: "1" reads the first entry, and the Z
    // reports are expected as 4 and 6. Receipts can also be reached by Z and receipt number, 12
    // and 2 giving 120002, so inserting or reordering entries changes both the numbers read and
    // the expected listing.
    return {
        {"firstNumber", 1},
        {"firstZ", 12},
        {"documents",
         {document("02-03-26 10:00:00", 1, 12, 1,
                   {"MAGAZIN DEMO SRL", "F\u0103in\u0103 alb\u0103 1 BUC", "", "TOTAL 4.50",
                    "Z: 0012 BF: 0001", "ID BF: 1"},
                   {{"encoding", "iso-8859-2"}, {"records", {"PLU 1;4.50", "PLATA 4.50"}}}),
          document("02-03-26 11:00:00", 4, 12, 0, {"BON NEFISCAL", "INTRODUCERE NUMERAR"}),
          document("02-03-26 12:00:00", 1, 12, 2, {"PAINE 1 BUC", "Z: 0012 BF: 0002", "ID BF: 2"}),
          document("02-03-26 20:00:00", 2, 12, 0, {"RAPORT Z", "FISCAL ZILNIC"}),
          document("03-03-26 09:00:00", 3, 13, 1,
                   {"LAPTE 1 BUC", "CIF CLIENT: RO123", "Z: 0013 BF: 0001", "ID BF: 3"}),
          document("03-03-26 20:00:00", 2, 13, 0, {"RAPORT Z", "FISCAL ZILNIC"})}}};
}

// Loads the journal into the simulated device before opening the link, so a test body starts with
// a connected link. Extra state such as "fiscalMemory" is passed through, but a "journal" key in
// it would be overwritten by the first argument.
struct JournalSimulator : SimulatorFixture {
    explicit JournalSimulator(const Json &journal, Json state = Json::object())
        : SimulatorFixture(DeviceFamily::Datecs, true) {
        timings.writePause = 1ms;
        timings.attemptTick = 1ms;
        timings.readTick = 1ms;
        state["journal"] = journal;
        auto set = sim->setState(state);
        // A constructor cannot use gtest's ASSERT macros, so a rejected state is thrown and ends
        // the test with the simulator's own error text.
        if (!set.ok())
            throw std::runtime_error(set.error().text());
        open();
    }
};

class JournalAgainstTheSimulator : public ::testing::Test {
protected:
    // The expected range line shows midnight for dates built from UTC days, so local time must
    // equal UTC whatever the host's zone. tzset() makes the C library pick up the new TZ value,
    // which stays in force for the rest of the process.
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    // Midnight UTC at the start of the given day of March 2026, the month of the dates in
    // twoDays().
    static SysTime day(unsigned d) {
        return std::chrono::sys_days{std::chrono::year{2026} / 3 / std::chrono::day{d}};
    }
};

TEST_F(JournalAgainstTheSimulator, ReadsADocumentWithIso88592TextAndEmptyLines) {
    JournalSimulator f(twoDays());
    auto doc = ReadMemoryDocument(Context::Background(), *f.link, "1", "0");
    ASSERT_TRUE(doc.ok()) << doc.error().text();
    EXPECT_EQ(doc->Encoding, "iso-8859-2");
    // The text is compared as raw bytes: the simulator was given U+0103 and the reader hands back
    // 0xE3, its ISO-8859-2 code, without converting to UTF-8. The empty third line must survive as
    // an element of its own. A hex escape runs on over following hex digits, so take care when
    // editing these literals.
    EXPECT_THAT(doc->Lines, ElementsAre("MAGAZIN DEMO SRL", "F\xE3in\xE3 alb\xE3 1 BUC", "",
                                        "TOTAL 4.50", "Z: 0012 BF: 0001", "ID BF: 1"));
    EXPECT_EQ(doc->DocumentTimestamp, "2026-03-02T10:00:00");
    EXPECT_EQ(doc->ProtocolType, 1);
    EXPECT_EQ(doc->ZNumber, 12u);
    EXPECT_EQ(doc->DocumentKind, DocumentKind::FiscalReceipt);

    // The same document read as structured records: the lines come from "records" and the encoding
    // is utf-8, although its text is ISO-8859-2.
    auto data = ReadMemoryDocumentData(Context::Background(), *f.link, "1", "0");
    ASSERT_TRUE(data.ok()) << data.error().text();
    EXPECT_THAT(data->Lines, ElementsAre("PLU 1;4.50", "PLATA 4.50"));
    EXPECT_EQ(data->Encoding, "utf-8");

    // The journal holds six documents, so 99 has to give the dedicated missing-document error that
    // callers can tell from other failures.
    auto missing = ReadMemoryDocument(Context::Background(), *f.link, "99", "0");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(ErrMemoryDocumentMissing));

    // With "1" as the last argument the number is Z * 10000 + receipt: 13 * 10000 + 1 = 130001,
    // the fifth entry. Its type 3 maps to the kind with a customer tax ID.
    auto invoice = ReadMemoryDocument(Context::Background(), *f.link, "130001", "1");
    ASSERT_TRUE(invoice.ok()) << invoice.error().text();
    EXPECT_EQ(invoice->DocumentKind, DocumentKind::FiscalReceiptWithCustomerTaxId);
}

// Each pair isolates one limit. 20000 lines of one character fit and 20001 do not, far below the
// size limit; 2048 lines of 1024 characters make exactly 2097152 and fit, while 2049 lines exceed
// that with a line count far below 20000.
TEST_F(JournalAgainstTheSimulator, TheTwoLimitsOfOneDocument) {
    auto fill = [](int count, int length) {
        return document("02-03-26 10:00:00", 4, 12, 0, Json::array(),
                        {{"fill", {{"count", count}, {"length", length}}}});
    };
    Json journal = {
        {"firstNumber", 1},
        {"firstZ", 12},
        {"lineChunkBytes", 60000},
        {"documents", {fill(20000, 1), fill(20001, 1), fill(2048, 1024), fill(2049, 1024)}}};
    JournalSimulator f(journal);
    struct Case {
        const char *number;
        bool fits;
    } cases[] = {{"1", true}, {"2", false}, {"3", true}, {"4", false}};
    // One link serves the four reads in turn, so document 3 also proves that giving up on document
    // 2 leaves the link usable for the next read.
    for (const auto &c : cases) {
        auto doc = ReadMemoryDocument(Context::Background(), *f.link, c.number, "0");
        if (c.fits) {
            ASSERT_TRUE(doc.ok()) << c.number << ": " << doc.error().text();
        } else {
            ASSERT_FALSE(doc.ok()) << c.number;
            EXPECT_EQ(doc.error().text(), "memory: fiscal document exceeds read limit");
        }
    }
}

TEST_F(JournalAgainstTheSimulator, ListsTheFiscalReceiptsOfTwoZReports) {
    JournalSimulator f(twoDays());
    std::ostringstream out;
    auto ok = PrintReportDocumentsFromMemory(*f.link, {day(1), day(4), false, true, false}, out);
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    std::string text = out.str();
    // The search answer names the first and last receipt as Z and number pairs, 12/1 and 13/1,
    // which bound the numbers the listing walks through.
    EXPECT_THAT(text, HasSubstr("Raspuns cautare documente: [01-03-26 00:00:00 04-03-26 00:00:00 "
                                "12 1 13 1]\n"));
    EXPECT_THAT(text, HasSubstr("[1] Procesare documentul cu numarul 120001 din data de 02-03-26 "
                                "10:00:00 [tip protocol: \"1\", categorie Cloud: 1]\n"
                                "MAGAZIN DEMO SRL\nF\xE3in\xE3 alb\xE3 1 BUC\n\nTOTAL 4.50\n"));
    EXPECT_THAT(text, HasSubstr("[2] Procesare documentul cu numarul 120002 "));
    // 120003 does not exist: the listing goes on with Z 13.
    EXPECT_THAT(text, HasSubstr("[4] Procesare documentul cu numarul 130001 din data de 03-03-26 "
                                "09:00:00 [tip protocol: \"3\", categorie Cloud: 3]\n"));
    // The bracketed counter follows the numbers tried, not the receipts found: 120001 is 1, 120002
    // is 2, the absent 120003 uses up 3 and 130001 becomes 4.
    EXPECT_EQ(text.find("[3] Procesare"), std::string::npos);
}

TEST_F(JournalAgainstTheSimulator, PrintsTheZReportsOfTwoDays) {
    JournalSimulator f(twoDays());
    std::ostringstream out;
    auto ok = PrintReportDocumentsFromMemory(*f.link, {day(1), day(4), true, false, true}, out);
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    std::vector<int> printed;
    // Printing happens on the device, so the proof is in the simulator's ledger and not in the
    // output stream. The defaults given to value() let entries of other operations, which may lack
    // these keys, pass by.
    for (const auto &e : f.sim->ledger())
        if (e.value("op", "") == "journal_print")
            printed.push_back(e.value("document", 0));
    EXPECT_THAT(printed, ElementsAre(4, 6));
}

TEST_F(JournalAgainstTheSimulator, FiscalMemoryReportOfARangeOverTwoZReports) {
    // Three Z entries with equal amounts, so the output lines differ just by number and time. Z
    // 43, of 10 March, lies after the end of the requested range and must not be printed.
    Json memory = Json::array();
    for (auto [z, time] :
         {std::pair{41, "02-03-26 20:00:00"}, {42, "03-03-26 20:00:00"}, {43, "10-03-26 20:00:00"}})
        memory.push_back({{"z", z},
                          {"time", time},
                          {"receipts", 3},
                          {"rates", {21, 11, 0}},
                          {"totals", {"121.00", "11.10", "5.00"}}});
    JournalSimulator f(Json::array(), {{"fiscalMemory", memory}});
    std::ostringstream out;
    auto ok = PrintReportFromMemory(*f.link, "01-03-26", "05-03-26", out);
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    // Totals are lettered by position, so the first is A and the third C, and the Z number is
    // padded to four digits: 41 becomes 0041.
    EXPECT_EQ(out.str(), "[Z 0041 02-03-26 20:00:00 BF 3 A 121.00 B 11.10 C 5.00]\n"
                         "[Z 0042 03-03-26 20:00:00 BF 3 A 121.00 B 11.10 C 5.00]\n");
}

} // namespace
} // namespace morvane::device
