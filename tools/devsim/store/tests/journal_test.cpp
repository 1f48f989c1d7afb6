/*
 * Tests the electronic journal: how documents are loaded or appended, numbered, searched, and read
 * back through command125. Reading has an order: option 0 selects a document and answers its
 * metadata, then option 1 fetches text lines or option 2 records until the end code comes. The
 * helper readDocument performs that sequence, and rawLines splits each answer into items.
 * Documents take their number, Z number and receipt number from counters in the journal, which the
 * later tests follow across Z reports and through a save and reload.
 */
#include "devsim/store/journal.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devsim/store/encoding.h"
#include "store_test_support.h"

namespace devsim::store {
namespace {

using nlohmann::json;
using testing::rawLines;

// A Datecs answer frame carries at most 0xFFFF - 51 data bytes.
constexpr size_t kMaxAnswerData = 0xFFFF - 51;

// The outcome of one full read. An empty endCode means that the select was refused or that no
// closing answer came within the bound.
struct DocumentRead {
    std::vector<std::string> metadata;
    std::vector<std::string> items;
    std::string selectCode;
    std::string endCode;
    size_t largestAnswer = 0;
};

// Select, then read text lines ("1") or records ("2") until the device says there is no more.
DocumentRead readDocument(Journal &journal, const std::string &number, const std::string &type,
                          const std::string &sub) {
    DocumentRead r;
    // The type tells how the number is understood: 0 as a document number, 1 as a receipt key, 2
    // as a Z report number.
    auto select = journal.command125("0\t" + number + "\t" + type + "\t").answer;
    r.selectCode = select.code;
    if (!select.ok())
        return r;
    r.metadata = select.fields;
    // The bound is well above the 20001 lines of the largest case, and it stops the loop if the
    // end code never comes.
    for (int guard = 0; guard < 100000; ++guard) {
        auto a = journal.command125(sub + "\t" + number + "\t").answer;
        // Measured before the ok check, so the closing answer counts too.
        r.largestAnswer = std::max(r.largestAnswer, a.datecsData().size());
        if (!a.ok()) {
            r.endCode = a.code;
            break;
        }
        // One answer can carry several lines, so it is split before being added.
        for (auto &item : rawLines(a))
            r.items.push_back(std::move(item));
    }
    return r;
}

// Uses EXPECT because the fatal ASSERT macros need a function that returns void. A failed load is
// reported and the test goes on with the journal as it is.
Journal loaded(const json &state, JournalOptions options = {}) {
    Journal j(options);
    auto st = j.load(state);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text());
    return j;
}

// One document to store, the chunk size to read it with, and the number of lines it must hold
// after loading.
struct LinesCase {
    const char *name;
    json document;
    size_t chunkBytes;
    size_t expectedLines;
};

class JournalLines : public ::testing::TestWithParam<LinesCase> {};

// Compares with the stored lines and not with the JSON text, because loading may convert the
// encoding. The line count is checked first, so that a wrongly loaded document cannot match itself
// unnoticed.
TEST_P(JournalLines, ReadLineByLineGivesTheStoredBytes) {
    const auto &c = GetParam();
    Journal journal = loaded({{"documents", {c.document}}}, {c.chunkBytes, 400});
    const Document &stored = journal.documents().at(0);
    ASSERT_EQ(stored.lines.size(), c.expectedLines);

    auto read = readDocument(journal, "1", "0", "1");
    EXPECT_EQ(read.selectCode, "0");
    EXPECT_EQ(read.endCode, "-100003");
    EXPECT_EQ(read.items, stored.lines);
    EXPECT_LE(read.largestAnswer, kMaxAnswerData);
}

// The chunk sizes are chosen against the lines. "Bună ziua" takes 9 bytes in Latin-2, one more
// than its chunk of 8, and the 60000-byte lines far exceed 400, yet each must come back whole. The
// cases with empty lines check that none is lost at the start, in the middle or at the end.
INSTANTIATE_TEST_SUITE_P(
    Documents, JournalLines,
    ::testing::Values(
        LinesCase{
            "latin2", {{"encoding", "iso-8859-2"}, {"lines", {"Bună ziua", "ŞOS. Ţării"}}}, 8, 2},
        LinesCase{"emptyLines", {{"lines", {"", "A", "", "", "B", ""}}}, 3, 6},
        LinesCase{"onlyEmptyLine", {{"lines", {""}}}, 400, 1},
        LinesCase{"lines20001", {{"fill", {{"count", 20001}, {"length", 24}}}}, 400, 20001},
        LinesCase{"over2MiB", {{"fill", {{"count", 40}, {"length", 60000}}}}, 400, 40}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Journal, Latin2LinesKeepTheirDeviceBytes) {
    Journal journal =
        loaded({{"documents", {{{"encoding", "iso-8859-2"}, {"lines", {"Bună ziua"}}}}}});
    EXPECT_EQ(journal.documents()[0].lines[0], "Bun\xE3 ziua");
    Journal bad;
    // The euro sign does not exist in ISO 8859-2, so the load fails instead of storing a
    // substitute.
    auto st = bad.load({{"documents", {{{"encoding", "iso-8859-2"}, {"lines", {"€ 5"}}}}}});
    EXPECT_FALSE(st.ok());
}

TEST(Journal, DocumentOver2MiBIsOver2MiB) {
    // 40 lines of 60000 bytes make 2,400,000 bytes, above the 2,097,152 of 2 MiB. This backs the
    // over2MiB case above, which checks only the number of lines.
    Journal journal = loaded({{"documents", {{{"fill", {{"count", 40}, {"length", 60000}}}}}}});
    size_t bytes = 0;
    for (const auto &l : journal.documents()[0].lines)
        bytes += l.size();
    EXPECT_GT(bytes, 2097152u);
}

TEST(Journal, RecordsReadOneByOneDecodeToTheStoredRecords) {
    // The explicit length is needed because the first byte is zero; without it the string would be
    // empty.
    std::string binary("\x00\x7D\xFF\x0A", 4);
    Journal journal = loaded({{"documents",
                               {{{"type", 1},
                                 {"lines", {"TOTAL 2.50"}},
                                 {"records", {"S|Paine|1|2.50|A", "P|0|2.50"}}}}}},
                             {400, 8});
    auto st = journal.append(
        Document{.type = kTypeFiscalReceipt, .lines = {"X"}, .records = {binary, "second"}});
    ASSERT_TRUE(st.ok());

    // Document 1 came from the load and document 2 from the append; both must read back alike.
    for (uint64_t number : {1, 2}) {
        auto read = readDocument(journal, std::to_string(number), "0", "2");
        ASSERT_EQ(read.endCode, "-100003");
        std::vector<std::string> decoded;
        for (const auto &item : read.items) {
            // Each item is decoded by itself, so a record cut into two items, or two joined in
            // one, would fail the comparison.
            auto bytes = base64Decode(item);
            ASSERT_TRUE(bytes) << item;
            decoded.push_back(*bytes);
        }
        EXPECT_EQ(decoded, journal.find(number)->records);
    }
}

// The select succeeds, and the first request for a record already answers the end code.
TEST(Journal, DocumentWithoutRecordsEndsAtOnce) {
    Journal journal = loaded({{"documents", {{{"type", 4}, {"lines", {"RAPORT X"}}}}}});
    auto read = readDocument(journal, "1", "0", "2");
    EXPECT_TRUE(read.items.empty());
    EXPECT_EQ(read.endCode, "-100003");
}

TEST(Journal, MetadataCarriesTimeTypeAndZ) {
    // The documents get numbers 41 to 44. Number 42 is a Z report: it still belongs to Z 12, which
    // it closes, so 43 and 44 fall into Z 13.
    Journal journal = loaded({{"firstNumber", 41},
                              {"firstZ", 12},
                              {"documents",
                               {{{"time", "07-03-25 14:05:09"}, {"dst", true}, {"type", 1}},
                                {{"time", "2025-03-07T23:00:00"}, {"type", 2}},
                                {{"type", 4}, {"metadataFields", 4}},
                                {{"type", 4}, {"metadataFields", 5}}}}});
    auto meta = journal.command125("0\t41\t0\t").answer;
    EXPECT_EQ(meta.fields,
              (std::vector<std::string>{"41", "41", "12", "07-03-25 14:05:09 DST", "1", "12"}));
    EXPECT_EQ(journal.command125("0\t42\t0\t").answer.fields.at(5), "12");
    // The metadataFields setting cuts the answer to its first 4 or 5 fields, where 41 and 42
    // answer six.
    EXPECT_EQ(journal.command125("0\t43\t0\t").answer.fields.size(), 4u);
    EXPECT_EQ(journal.command125("0\t44\t0\t").answer.fields.size(), 5u);
    EXPECT_EQ(journal.command125("0\t43\t0\t").answer.fields.at(2), "13");
    EXPECT_EQ(journal.nextNumber(), 45u);
}

TEST(Journal, NumberingFollowsReceiptsAndZReports) {
    Journal journal;
    // Appends a document and looks it up again by the number it was given. The pointers are read
    // before the next append, so the test does not depend on them outliving one.
    auto add = [&](int type) {
        auto n = journal.append(Document{.type = type, .lines = {"L"}});
        EXPECT_TRUE(n.ok());
        return journal.find(n.value());
    };
    EXPECT_EQ(journal.nextNumber(), 1u);
    // Fiscal receipts and invoices share one counter within the Z; a non-fiscal document gets
    // receipt number 0 and does not move it. The Z report opens the next Z, where the counter
    // starts at 1 again, while document numbers run on.
    EXPECT_EQ(add(kTypeFiscalReceipt)->receiptNumber, 1u);
    EXPECT_EQ(add(kTypeNonFiscal)->receiptNumber, 0u);
    EXPECT_EQ(add(kTypeInvoice)->receiptNumber, 2u);
    const Document *z = add(kTypeZReport);
    EXPECT_EQ(z->zNumber, 1u);
    EXPECT_EQ(journal.openZ(), 2u);
    const Document *next = add(kTypeFiscalReceipt);
    EXPECT_EQ(next->zNumber, 2u);
    EXPECT_EQ(next->receiptNumber, 1u);
    EXPECT_EQ(next->number, 5u);
    // The key is the Z number followed by the receipt number in four digits: Z 2 and receipt 1
    // give 20001.
    EXPECT_EQ(next->receiptKey(), "20001");
    EXPECT_EQ(journal.nextNumber(), 6u);

    // Z 1 was closed by the report above, so a document can no longer be added to it.
    auto late = journal.append(Document{.type = kTypeFiscalReceipt, .zNumber = 1});
    EXPECT_FALSE(late.ok());
}

TEST(Journal, RefusesLinesAFrameCannotCarry) {
    Journal journal;
    // A tab separates the fields of an answer, so a line holding one would be read back as two.
    EXPECT_FALSE(journal.append(Document{.lines = {"A\tB"}}).ok());
    EXPECT_FALSE(
        journal.append(Document{.lines = {std::string(kMaxJournalItemBytes + 1, 'x')}}).ok());
    // Refused documents use up no number.
    EXPECT_EQ(journal.nextNumber(), 1u);
    // A failed load leaves the journal as it was.
    ASSERT_TRUE(journal.append(Document{.lines = {"kept"}}).ok());
    // The second document holds a control byte, so the whole load is refused, including the valid
    // first document.
    EXPECT_FALSE(journal.load({{"documents", {{{"lines", {"ok"}}}, {{"lines", {"\x01"}}}}}}).ok());
    EXPECT_EQ(journal.documents().size(), 1u);
}

// Documents 100 to 106. Z 12 is closed by 104 and holds receipts 1 to 3, the invoice being 2; Z 13
// is closed by 106 and holds one receipt. The tests below rely on these numbers.
Journal twoDays() {
    return loaded({{"firstNumber", 100},
                   {"firstZ", 12},
                   {"documents",
                    {{{"time", "01-03-25 09:00:00"}, {"type", 1}, {"lines", {"BON 1"}}},
                     {{"time", "01-03-25 10:00:00"}, {"type", 4}, {"lines", {"BON NEFISCAL"}}},
                     {{"time", "01-03-25 11:00:00"}, {"type", 3}, {"lines", {"FACTURA"}}},
                     {{"time", "01-03-25 12:00:00"}, {"type", 1}, {"lines", {"BON 3"}}},
                     {{"time", "01-03-25 23:00:00"}, {"type", 2}, {"lines", {"Z NR: 12"}}},
                     {{"time", "02-03-25 09:00:00"}, {"type", 1}, {"lines", {"BON 1 Z13"}}},
                     {{"time", "02-03-25 23:00:00"}, {"type", 2}, {"lines", {"Z NR: 13"}}}}}});
}

TEST(Journal, SearchAnswersTheFirstAndLastOfTheSelection) {
    Journal journal = twoDays();
    struct Case {
        std::string data;
        std::vector<std::string> fields; // Z and document numbers only
    } cases[] = {
        {"01-03-25 00:00:00\t02-03-25 23:59:59\t0\t", {"12", "100", "13", "106"}},
        {"01-03-25 00:00:00\t02-03-25 23:59:59\t1\t", {"12", "1", "13", "1"}},
        {"01-03-25 10:30:00\t01-03-25 23:59:59\t1\t", {"12", "2", "12", "3"}},
        {"01-03-25 00:00:00\t02-03-25 23:59:59\t2\t", {"12", "12", "13", "13"}},
        {"02-03-25 00:00:00 DST\t02-03-25 12:00:00\t0\t", {"13", "105", "13", "105"}},
    };
    // The last field picks what is counted: 0 all documents, 1 receipts and invoices, 2 Z reports.
    // In the third case the start at 10:30 leaves out receipt 1 of 09:00, so the answer begins at
    // the invoice, receipt 2. The first two answer fields are left out of the comparison.
    for (const auto &c : cases) {
        auto a = journal.search(c.data);
        ASSERT_TRUE(a.ok()) << c.data;
        ASSERT_EQ(a.fields.size(), 6u);
        EXPECT_EQ(std::vector<std::string>(a.fields.begin() + 2, a.fields.end()), c.fields)
            << c.data;
    }
    // An empty selection has a code of its own. For malformed input the last digit of the code
    // gives the position of the bad field, here the first and the third.
    EXPECT_EQ(journal.search("03-03-25 00:00:00\t03-03-25 23:59:59\t0\t").code, "-105000");
    EXPECT_EQ(journal.search("1-3-25\t03-03-25 23:59:59\t0\t").code, "-112101");
    EXPECT_EQ(journal.search("01-03-25 00:00:00\t03-03-25 23:59:59\t7\t").code, "-112103");
}

TEST(Journal, ReceiptsOfARangeReadByZAndNumberUntilMissing) {
    // The listing walks every Z from the first to the last, asking receipts by Z number and
    // number in the Z until the journal has no such receipt.
    Journal journal = twoDays();
    auto found = journal.search("01-03-25 00:00:00\t02-03-25 23:59:59\t1\t");
    ASSERT_TRUE(found.ok());
    std::vector<std::string> read;
    for (uint64_t z = std::stoull(found.fields[2]); z <= std::stoull(found.fields[4]); ++z) {
        // Only the first Z starts at the number the search gave; later ones start at 1. The loop
        // has no end condition of its own and leaves when a select answers that the receipt is
        // missing.
        for (uint64_t k = z == 12 ? std::stoull(found.fields[3]) : 1;; ++k) {
            std::string number = fmt::format("{}{:04d}", z, k);
            auto doc = readDocument(journal, number, "1", "1");
            if (doc.selectCode == "-105000")
                break;
            // Any other code ends the test here, where the loop would otherwise go on asking.
            ASSERT_EQ(doc.selectCode, "0");
            EXPECT_EQ(doc.metadata.at(0), number);
            read.push_back(doc.items.at(0));
        }
    }
    EXPECT_EQ(read, (std::vector<std::string>{"BON 1", "FACTURA", "BON 3", "BON 1 Z13"}));
}

TEST(Journal, SelectRefusals) {
    Journal journal = twoDays();
    // Must come before any successful select, since it checks reading with nothing selected.
    EXPECT_EQ(journal.command125("1\t100\t").answer.code, "-105000"); // nothing selected
    EXPECT_EQ(journal.command125("0\t99\t0\t").answer.code, "-105000");
    EXPECT_EQ(journal.command125("0\t107\t0\t").answer.code, "-105000");
    // Z 14 is still open and has no report yet; in the next line, Z 12 has no fourth receipt.
    EXPECT_EQ(journal.command125("0\t14\t2\t").answer.code, "-105000");
    EXPECT_EQ(journal.command125("0\t120004\t1\t").answer.code, "-105000");
    EXPECT_EQ(journal.command125("0\tx\t0\t").answer.code, "-112102");
    EXPECT_EQ(journal.command125("0\t100\t9\t").answer.code, "-112103");
    EXPECT_EQ(journal.command125("7\t100\t").answer.code, "-112101");
    ASSERT_TRUE(journal.command125("0\t13\t2\t").answer.ok());
    EXPECT_EQ(journal.command125("1\t12\t").answer.code, "-112202"); // not the selected one
    // The refused read above leaves the selection in place, so document 13 can still be read. Once
    // its only line is out, repeated requests keep answering the end code.
    auto lines = journal.command125("1\t13\t").answer;
    EXPECT_EQ(lines.fields, (std::vector<std::string>{"Z NR: 13"}));
    EXPECT_EQ(journal.command125("1\t13\t").answer.code, "-100003");
    EXPECT_EQ(journal.command125("1\t13\t").answer.code, "-100003");
}

TEST(Journal, PrintHandsBackTheDocument) {
    Journal journal = twoDays();
    // Option 3 needs no select before it. The key 120003 names receipt 3 of Z 12, and printed is
    // filled only when the document was found.
    auto reply = journal.command125("3\t120003\t1\t");
    ASSERT_TRUE(reply.answer.ok());
    ASSERT_TRUE(reply.printed);
    EXPECT_EQ(reply.printed->lines, (std::vector<std::string>{"BON 3"}));
    auto missing = journal.command125("3\t14\t2\t");
    EXPECT_EQ(missing.answer.code, "-105000");
    EXPECT_FALSE(missing.printed);
}

TEST(Journal, SummaryAndDocumentState) {
    Journal journal = twoDays();
    auto s = journal.summary();
    // Both are the values the next document would get: 106 is the last number, and the report of Z
    // 13 has opened Z 14.
    EXPECT_EQ(s["nextNumber"], 107);
    EXPECT_EQ(s["openZ"], 14);
    EXPECT_EQ(s["documents"].size(), 7u);
    auto d = journal.documentJson(104);
    EXPECT_EQ(d["type"], 2);
    // Lines are given in base64 because they hold device bytes, which need not be the valid UTF-8
    // that JSON text requires.
    EXPECT_EQ(base64Decode(d["linesBase64"][0].get<std::string>()), "Z NR: 12");
    EXPECT_TRUE(journal.documentJson(99).is_null());
}

} // namespace
} // namespace devsim::store

namespace devsim::store {
namespace {

TEST(Journal, StateRoundTripKeepsEveryByte) {
    Journal journal = loaded({{"firstNumber", 7},
                              {"firstZ", 3},
                              {"documents",
                               {{{"encoding", "iso-8859-2"}, {"lines", {"Bună", ""}}, {"type", 1}},
                                {{"type", 2}, {"lines", {"Z"}}, {"metadataFields", 5}},
                                {{"encoding", "latin1"},
                                 {"lines", {"\u00e3\u00ff"}},
                                 {"records", {std::string("\x01\x00x", 3)}}}}}});
    Journal copy;
    // Goes through dumped text and not just the JSON object, so bytes such as E3 or a zero must
    // survive being written and parsed.
    auto st = copy.load(json::parse(journal.toJson().dump()));
    ASSERT_TRUE(st.ok()) << st.error().text();
    ASSERT_EQ(copy.documents().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const auto &a = journal.documents()[i];
        const auto &b = copy.documents()[i];
        EXPECT_EQ(a.number, b.number);
        EXPECT_EQ(a.time, b.time);
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.zNumber, b.zNumber);
        EXPECT_EQ(a.receiptNumber, b.receiptNumber);
        EXPECT_EQ(a.lines, b.lines);
        EXPECT_EQ(a.records, b.records);
        EXPECT_EQ(a.metadataFields, b.metadataFields);
    }
    EXPECT_EQ(copy.documents()[2].lines[0], "\xE3\xFF");
    EXPECT_EQ(copy.documents()[2].records[0], std::string("\x01\x00x", 3));
    // The load starts at 7 and holds three documents, so 10 is next; the second is a Z report that
    // closes Z 3 and leaves 4 open.
    EXPECT_EQ(copy.nextNumber(), 10u);
    EXPECT_EQ(copy.openZ(), 4u);
    // A plain list is the documents alone.
    ASSERT_TRUE(copy.load(json::array({{{"lines", {"A"}}}})).ok());
    // Numbering starts anew from 1 and does not continue from the documents that were replaced.
    EXPECT_EQ(copy.nextNumber(), 2u);
}

} // namespace
} // namespace devsim::store
