/*
 * Drives ReadMemoryDocument, which returns text lines, and ReadMemoryDocumentData, which returns
 * decoded Base64 records, over a link to a fake device with a scripted journal. Both readers
 * select a document and then fetch chunks until the journal has no more. A refusal, limit, bad
 * field or cancellation on the way must end the read with a definite error. The journal has to be
 * filled before the read starts, and the requests the device saw show where a read stopped. The
 * helpers that split answers, parse timestamps and classify documents are also called directly,
 * without a link.
 */
#include "morvane/device/memory_document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "journal_fake.h"
#include "morvane/testing/device/link_fixture.h"

namespace morvane::device {
namespace {

using ::testing::ElementsAre;
using testing::FakeJournal;
using testing::JournalDocument;
using testing::LinkFixture;

using Reader = Result<MemoryDocument> (*)(const Context &, ReadWriteCloserConn &, std::string_view,
                                          std::string_view);

// Tab-separated fields, closed by a tab. The first gives the document number 17, the fourth the
// timestamp, the fifth the type 1 and the sixth the Z number 12; these tests check nothing taken
// from A and B.
const std::string kMetadata = "17\tA\tB\t07-03-25 14:05:09 DST\t1\t12\t";

// The base class holds the device, so it exists before this constructor body runs. The journal is
// attached before open(), so the device can already answer for it once the link is in use. Both
// helpers default to document 17 and to type 0, which asks for any type.
struct JournalFixture : LinkFixture {
    JournalFixture() {
        journal.attach(device);
        open();
    }
    Result<MemoryDocument> read(std::string_view number = "17", std::string_view type = "0") {
        return ReadMemoryDocument(Context::Background(), *link, number, type);
    }
    Result<MemoryDocument> readData(std::string_view number = "17", std::string_view type = "0") {
        return ReadMemoryDocumentData(Context::Background(), *link, number, type);
    }
    // Each entry is the command number, a space and the request data, so selecting document 17 of
    // any type shows as "125 0\t17\t0\t". Comparing the whole list pins the order of the commands
    // as well as their number.
    std::vector<std::string> sentData() const {
        std::vector<std::string> out;
        for (const auto &r : device.requests())
            out.push_back(std::to_string(r.cmd) + " " + r.data);
        return out;
    }
    FakeJournal journal;
};

TEST(ReadMemoryDocument, ReadsMetadataAndTextLines) {
    JournalFixture f;
    f.journal.documents["17"] = {kMetadata, {"Z: 12 BF: 3\tID BF: 9\t", "A\t\tB\t"}, {}};
    auto doc = f.read();
    ASSERT_TRUE(doc.ok()) << doc.error().text();
    EXPECT_EQ(doc->DocumentNumber, "17");
    EXPECT_EQ(doc->ProtocolType, 1);
    EXPECT_EQ(doc->ProtocolTypeRaw, "1");
    EXPECT_EQ(doc->ZNumber, 12u);
    // The DST suffix shifts nothing: 14:05:09 stays the hour, and only the raw field keeps the
    // suffix.
    EXPECT_EQ(doc->DocumentTimestamp, "2025-03-07T14:05:09");
    EXPECT_EQ(doc->DocumentTimestampRaw, "07-03-25 14:05:09 DST");
    // Lines from successive chunks are joined into one list. The tab that closes a chunk adds no
    // line, but the empty piece between A and B is kept as an empty line.
    EXPECT_THAT(doc->Lines, ElementsAre("Z: 12 BF: 3", "ID BF: 9", "A", "", "B"));
    EXPECT_EQ(doc->Encoding, "utf-8");
    EXPECT_EQ(doc->DocumentKind, DocumentKind::FiscalReceipt);
    // One select and three reads for two chunks: the reader finds the end of the text only by
    // asking once more after the last chunk.
    EXPECT_THAT(f.sentData(),
                ElementsAre("125 0\t17\t0\t", "125 1\t17\t", "125 1\t17\t", "125 1\t17\t"));
}

// Code -105000 means the document is missing, whichever reader asks and whatever type was
// requested, and callers recognise it by ErrMemoryDocumentMissing. Another code, such as -111003,
// is reported in the text with the reader's own prefix. An empty error in the table selects the
// first check.
TEST(ReadMemoryDocument, SelectRefusals) {
    struct Case {
        Reader reader;
        std::string code, requested, error;
    } cases[] = {
        {ReadMemoryDocument, "-105000", "0", ""},
        {ReadMemoryDocument, "-105000", "1", ""},
        {ReadMemoryDocumentData, "-105000", "2", ""},
        {ReadMemoryDocument, "-111003", "0", "memory: selecting document failed (-111003)"},
        {ReadMemoryDocumentData, "-111003", "0",
         "memory data: selecting document failed (-111003)"},
    };
    for (const auto &c : cases) {
        JournalFixture f;
        f.journal.selectRefusal = c.code;
        auto doc = c.reader(Context::Background(), *f.link, "17", c.requested);
        ASSERT_FALSE(doc.ok()) << c.code;
        if (c.error.empty())
            EXPECT_TRUE(doc.error().is(ErrMemoryDocumentMissing)) << c.requested;
        else
            EXPECT_EQ(doc.error().text(), c.error);
        // A refusal is an answer from the device, so it must not be mistaken for a broken link.
        EXPECT_FALSE(IsMemoryTransportError(doc.error()));
        EXPECT_EQ(f.device.requests().size(), 1u) << "nothing read after a refused select";
    }
}

// Here the select succeeds and the outcome depends on the reads. The readers differ on an empty
// document: without a line the text reader fails, while without a record the data reader succeeds
// with an empty list. An empty refusal string lets the reads through.
TEST(ReadMemoryDocument, ReadingStepOutcomes) {
    struct Case {
        const char *name;
        Reader reader;
        std::vector<std::string> lines, records;
        std::string refusal, error;
        std::vector<std::string> expected;
    } cases[] = {
        {"no line at all", ReadMemoryDocument, {}, {}, "", "memory: empty fiscal document", {}},
        {"no record at all", ReadMemoryDocumentData, {}, {}, "", "", {}},
        {"lines refused",
         ReadMemoryDocument,
         {"A\t"},
         {},
         "-111003",
         "memory: reading document failed (-111003)",
         {}},
        {"records refused",
         ReadMemoryDocumentData,
         {},
         {"QQ==\t"},
         "-111003",
         "memory data: reading document failed (-111003)",
         {}},
        {"Base64 records",
         ReadMemoryDocumentData,
         {},
         {"SGVsbG8=\tAAEC\t", "\t"},
         "",
         "",
         {"Hello", std::string("\0\1\2", 3), ""}},
        {"record without padding",
         ReadMemoryDocumentData,
         {},
         {"SGVsbG8\t"},
         "",
         "memory data: invalid Base64 record",
         {}},
        {"record with a foreign byte",
         ReadMemoryDocumentData,
         {},
         {"SGVs bG8=\t"},
         "",
         "memory data: invalid Base64 record",
         {}},
        {"padding inside a record",
         ReadMemoryDocumentData,
         {},
         {"QQ==QQ==\t"},
         "",
         "memory data: invalid Base64 record",
         {}},
    };
    for (const auto &c : cases) {
        JournalFixture f;
        // Only the list matching the reader matters to a case. "SGVsbG8=\tAAEC\t" decodes to
        // "Hello" and the bytes 0, 1, 2, and a second chunk of a lone tab adds one empty record.
        // The expected bytes are built with an explicit length of 3, since a plain literal would
        // stop at the leading zero byte.
        f.journal.documents["17"] = {kMetadata, c.lines, c.records};
        f.journal.readRefusal = c.refusal;
        auto doc = c.reader(Context::Background(), *f.link, "17", "0");
        if (c.error.empty()) {
            ASSERT_TRUE(doc.ok()) << c.name << ": " << doc.error().text();
            EXPECT_EQ(doc->Lines, c.expected) << c.name;
            // The data reader reports utf-8 as well, even for records that hold arbitrary bytes.
            EXPECT_EQ(doc->Encoding, "utf-8") << c.name;
        } else {
            ASSERT_FALSE(doc.ok()) << c.name;
            EXPECT_EQ(doc.error().text(), c.error) << c.name;
        }
    }
}

// The encoding is one verdict for the whole document. In the second line \xE3 opens a three-byte
// UTF-8 sequence, but the "i" after it cannot continue one, so the document is marked iso-8859-2
// although its first line is valid UTF-8. The bytes themselves are returned unconverted.
TEST(ReadMemoryDocument, LinesThatAreNotUtf8MarkTheDocumentIso88592) {
    JournalFixture f;
    f.journal.documents["17"] = {kMetadata, {"ROM\xC3\x82NIA\t", "P\xE3ine 1 BUC\t"}, {}};
    auto doc = f.read();
    ASSERT_TRUE(doc.ok()) << doc.error().text();
    EXPECT_EQ(doc->Encoding, "iso-8859-2");
    EXPECT_THAT(doc->Lines, ElementsAre("ROM\xC3\x82NIA", "P\xE3ine 1 BUC"));

    // The valid line alone keeps the document at utf-8, which shows that the other line caused the
    // change above.
    JournalFixture utf8;
    utf8.journal.documents["17"] = {kMetadata, {"ROM\xC3\x82NIA\t"}, {}};
    EXPECT_EQ(utf8.read()->Encoding, "utf-8");
}

// `count` pieces of `size` bytes, at most `perChunk` to an answer.
std::vector<std::string> chunksOf(size_t count, size_t size, size_t perChunk, char byte = 'x') {
    // Each piece ends with its own tab, so a size of 0 gives pieces that are bare tabs. The last
    // chunk takes what remains: 2048 pieces at 60 to a chunk make 34 full chunks and one of 8.
    std::vector<std::string> chunks;
    for (size_t i = 0; i < count; i += perChunk) {
        std::string chunk;
        for (size_t j = i; j < std::min(count, i + perChunk); ++j)
            chunk += std::string(size, byte) + "\t";
        chunks.push_back(chunk);
    }
    return chunks;
}

// Two limits apply to one document: 20,000 pieces and 2 MiB of content, both inclusive. The cases
// with 20,000 pieces or more use empty ones, so that only the count can trip.
TEST(ReadMemoryDocument, LimitsOfOneDocument) {
    const std::string kLines = "memory: fiscal document exceeds read limit";
    const std::string kData = "memory data: fiscal document exceeds read limit";
    // 2048 pieces of 1024 bytes are exactly 2,097,152 bytes. They pass even though 2048 tabs
    // travel with them, so the tabs do not count towards the limit; the single "y" added next is
    // the byte too many.
    auto bytesPlusOne = chunksOf(2048, 1024, 60);
    bytesPlusOne.push_back("y\t");
    // 768 bytes each once decoded: 2730 records stay under 2 MiB, 2731 pass it by 256 bytes.
    auto recordsPlusOne = chunksOf(2731, 1024, 60, 'A');
    // Records are measured after decoding. The 2730 records carry 2,795,520 Base64 characters,
    // well over 2 MiB, yet pass because they decode to 2,096,640 bytes.
    struct Case {
        const char *name;
        Reader reader;
        std::vector<std::string> lines, records;
        std::string error;
    } cases[] = {
        {"20,000 lines", ReadMemoryDocument, chunksOf(20000, 0, 5000), {}, ""},
        {"20,001 lines", ReadMemoryDocument, chunksOf(20001, 0, 5000), {}, kLines},
        {"exactly 2 MiB", ReadMemoryDocument, chunksOf(2048, 1024, 60), {}, ""},
        {"one byte over 2 MiB", ReadMemoryDocument, bytesPlusOne, {}, kLines},
        {"20,001 records", ReadMemoryDocumentData, {}, chunksOf(20001, 0, 5000), kData},
        {"records under 2 MiB decoded",
         ReadMemoryDocumentData,
         {},
         chunksOf(2730, 1024, 60, 'A'),
         ""},
        {"records over 2 MiB decoded", ReadMemoryDocumentData, {}, recordsPlusOne, kData},
    };
    for (const auto &c : cases) {
        JournalFixture f;
        f.journal.documents["17"] = {kMetadata, c.lines, c.records};
        auto doc = c.reader(Context::Background(), *f.link, "17", "0");
        if (c.error.empty()) {
            EXPECT_TRUE(doc.ok()) << c.name << ": " << doc.error().text();
        } else {
            ASSERT_FALSE(doc.ok()) << c.name;
            EXPECT_EQ(doc.error().text(), c.error) << c.name;
        }
    }
}

// Each metadata string has one fault, and both readers must report it alike. Three fields are too
// few, while four are enough to get past that check. 18446744073709551616 is 2^64, one more than
// an unsigned 64-bit number can hold. A type of -1 parses as a number but is still refused, with
// the fields quoted in the message.
TEST(ReadMemoryDocument, MetadataFailures) {
    const std::string kQuoted = "[\"17\" \"A\" \"B\" \"07-03-25 14:05:09\" \"-1\" \"12\"]";
    struct Case {
        std::string metadata, error;
    } cases[] = {
        {"17\tA\tB\t", "memory: incomplete document metadata"},
        {"x17\tA\tB\t07-03-25 14:05:09\t",
         "memory: invalid document number: parsing \"x17\": invalid syntax"},
        {"18446744073709551616\tA\tB\t07-03-25 14:05:09\t",
         "memory: invalid document number: parsing \"18446744073709551616\": value out of range"},
        {"17\tA\tB\t2025-03-07 14:05:09\t", "memory: invalid fiscal timestamp"},
        {"17\tA\tB\t07-03-25 14:05:09\t-1\t12\t",
         "invalid document type \"-1\" (metadata=" + kQuoted + ")"},
        {"17\tA\tB\t07-03-25 14:05:09\t1\tz\t",
         "memory: invalid Z number: parsing \"z\": invalid syntax"},
    };
    for (const auto &c : cases) {
        // Only the outer prefix names the reader. The inner message is the same for both, so the
        // data reader's error can contain "memory data:" followed later by "memory:".
        for (auto [reader, prefix] : {std::pair<Reader, std::string>{ReadMemoryDocument, "memory"},
                                      {ReadMemoryDocumentData, "memory data"}}) {
            JournalFixture f;
            f.journal.documents["17"] = {c.metadata, {"A\t"}, {"QQ==\t"}};
            auto doc = reader(Context::Background(), *f.link, "17", "1");
            ASSERT_FALSE(doc.ok()) << c.metadata;
            EXPECT_EQ(doc.error().text(), prefix + ": TD 17 requested document type 1: " + c.error);
        }
    }
}

// The type from the metadata, the requested type and the text compete to decide the kind. When the
// metadata has no type, a specific requested type is used; when any type was requested, the text
// reader falls back on the text and the data reader fails. A type 0 that is present in the
// metadata is accepted and differs from a missing one. "Any" is exactly the string "0", so "00" is
// refused.
TEST(ReadMemoryDocument, TypeForTheClassification) {
    const std::string kFive = "17\tA\tB\t07-03-25 14:05:09\t5000\t"; // no type, no Z number
    struct Case {
        const char *name;
        Reader reader;
        std::string metadata, requested, error;
        DocumentKind kind;
    } cases[] = {
        {"requested type serves", ReadMemoryDocument, kFive, "2", "", DocumentKind::ZReport},
        {"requested any: by the text", ReadMemoryDocument, kFive, "0", "",
         DocumentKind::NonFiscalReceipt},
        {"records of any type need one",
         ReadMemoryDocumentData,
         kFive,
         "0",
         "memory data: missing document type",
         {}},
        {"records take the requested type", ReadMemoryDocumentData, kFive, "4", "",
         DocumentKind::NonFiscalReceipt},
        {"records of type 0", ReadMemoryDocumentData, "17\tA\tB\t07-03-25 14:05:09\t0\t3\t", "0",
         "", DocumentKind::Unknown},
        {"invalid requested type",
         ReadMemoryDocument,
         kFive,
         "x",
         "memory: TD 17 requested invalid document type \"x\"",
         {}},
        {"requested type 00 is not any",
         ReadMemoryDocumentData,
         kFive,
         "00",
         "memory data: TD 17 requested invalid document type \"00\"",
         {}},
    };
    for (const auto &c : cases) {
        JournalFixture f;
        f.journal.documents["17"] = {c.metadata, {"BON NEFISCAL\t"}, {"QQ==\t"}};
        auto doc = c.reader(Context::Background(), *f.link, "17", c.requested);
        // Failing cases leave the loop here, so the empty kind in their rows is not compared.
        if (!c.error.empty()) {
            ASSERT_FALSE(doc.ok()) << c.name;
            EXPECT_EQ(doc.error().text(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(doc.ok()) << c.name << ": " << doc.error().text();
        EXPECT_EQ(doc->DocumentKind, c.kind) << c.name;
        // The requested type decides only the kind. The protocol fields keep to what the metadata
        // said, so they stay 0 and empty even when type 2 was requested and the kind became
        // ZReport.
        if (c.metadata == kFive) {
            EXPECT_EQ(doc->ProtocolType, 0) << c.name;
            EXPECT_EQ(doc->ProtocolTypeRaw, "") << c.name;
            EXPECT_EQ(doc->ZNumber, 0u) << c.name;
        }
    }
}

// Cancellation is noticed between commands. A context cancelled beforehand sends nothing at all,
// which also leaves the request list empty for the second half of the test.
TEST(ReadMemoryDocument, AnEndedContextStopsBeforeTheNextCommand) {
    JournalFixture f;
    f.journal.documents["17"] = {kMetadata, {"A\t", "B\t"}, {}};
    auto ctx = Context::WithCancel(Context::Background());
    ctx.cancel();
    auto doc = ReadMemoryDocument(ctx, *f.link, "17", "0");
    ASSERT_FALSE(doc.ok());
    EXPECT_TRUE(doc.error().is(ErrCanceled));
    EXPECT_TRUE(f.device.requests().empty());

    // Cancelled while the first text chunk is read: nothing more is asked.
    auto reading = Context::WithCancel(Context::Background());
    // The journal's own script is copied before it is replaced, because the new one calls it;
    // calling through the device's member would make it call itself.
    auto script = f.device.script;
    f.device.script = [&](testing::FakeDevice &d, const testing::Request &r) {
        script(d, r);
        if (r.data.starts_with("1\t"))
            reading.cancel();
    };
    doc = ReadMemoryDocument(reading, *f.link, "17", "0");
    ASSERT_FALSE(doc.ok());
    EXPECT_TRUE(doc.error().is(ErrCanceled));
    EXPECT_FALSE(IsMemoryTransportError(doc.error()));
    // The select and the first read went out; the read that would have fetched "B" did not.
    EXPECT_THAT(f.sentData(), ElementsAre("125 0\t17\t0\t", "125 1\t17\t"));
}

// A failed write followed by failed attempts to connect must surface from both readers as a
// transport error, the opposite of a refusal by the device.
TEST(ReadMemoryDocument, ALinkFailureIsATransportError) {
    LinkFixture f(DeviceFamily::Datecs, true);
    f.open();
    f.clock.advance(20s);
    f.device.writeFailure = netOpError("write", "tcp", "a", "b", Error("write: broken pipe"));
    for (int i = 0; i < 2; ++i)
        f.device.openFailures.push_back(Error("dial tcp 127.0.0.1:3999: connect: refused"));
    for (Reader reader : {ReadMemoryDocument, ReadMemoryDocumentData}) {
        auto doc = reader(Context::Background(), *f.link, "17", "0");
        ASSERT_FALSE(doc.ok());
        EXPECT_TRUE(IsMemoryTransportError(doc.error())) << doc.error().text();
        ASSERT_NE(doc.error().cause(), nullptr);
        // The link's error text is passed on as it is, without the "memory:" prefix that refusals
        // get, and the original error stays reachable as the cause.
        EXPECT_EQ(doc.error().text(), doc.error().cause()->text());
        EXPECT_FALSE(doc.error().text().empty());
    }
}

// The piece before the first tab is not a line, and one closing tab starts no further line. So
// "0\tA\t\t" leaves "A" and one empty line, and "0\t" still gives a single empty line. Without any
// tab there is no line part, and the answer is malformed.
TEST(MemoryRawLines, PiecesBetweenTabs) {
    struct Case {
        std::string data;
        std::vector<std::string> lines;
    } cases[] = {
        {"0\tA\tB\t", {"A", "B"}}, {"0\tA\t\tB\t", {"A", "", "B"}}, {"0\t", {""}}, {"0\t\t", {""}},
        {"0\tA", {"A"}},           {"0\tA\t\t", {"A", ""}},
    };
    for (const auto &c : cases) {
        auto lines = memoryRawLines(c.data);
        ASSERT_TRUE(lines.ok()) << c.data;
        EXPECT_EQ(*lines, c.lines) << c.data;
    }
    auto none = memoryRawLines("0");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().text(), "memory: malformed journal line response");
}

// Day, month and year come in that order, with a two- or four-digit year, and the ISO form is
// accepted only with its "T". Two-digit years turn at 69: 68 becomes 2068 and 69 becomes 1969.
// Spaces around the value and before DST are tolerated, but a partial suffix, a one-digit day or a
// date missing from the calendar is not, such as 29 February 2025.
TEST(MemoryDocumentTime, DeviceForms) {
    struct Case {
        std::string raw, time; // empty time: invalid
    } cases[] = {
        {"07-03-25 14:05:09 DST", "2025-03-07T14:05:09"},
        {"07-03-25 14:05:09", "2025-03-07T14:05:09"},
        {"  07-03-25 14:05:09  DST ", "2025-03-07T14:05:09"},
        {"07-03-2025 14:05:09", "2025-03-07T14:05:09"},
        {"2025-03-07T14:05:09", "2025-03-07T14:05:09"},
        {"31-12-68 23:59:59", "2068-12-31T23:59:59"},
        {"01-01-69 00:00:00", "1969-01-01T00:00:00"},
        {"29-02-24 10:00:00", "2024-02-29T10:00:00"},
        {"2025-03-07 14:05:09", ""},
        {"29-02-25 10:00:00", ""},
        {"07-13-25 14:05:09", ""},
        {"07-03-25 24:00:00", ""},
        {"7-03-25 14:05:09", ""},
        {"07-03-25 14:05:09 DS", ""},
        {"07-03-25 14:05:09Z", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        auto t = memoryDocumentTime(c.raw);
        if (c.time.empty()) {
            ASSERT_FALSE(t.ok()) << c.raw;
            EXPECT_EQ(t.error().text(), "memory: invalid fiscal timestamp");
        } else {
            ASSERT_TRUE(t.ok()) << c.raw;
            EXPECT_EQ(*t, c.time) << c.raw;
        }
    }
}

// A type other than 0 decides first, and the text only refines it: type 1 looks for a customer tax
// line and type 4 for an X report. Type 0 relies on the text alone, where a cancellation mark
// outranks the receipt marks and an X report outranks a non-fiscal receipt.
TEST(ClassifyMemoryDocument, ByTypeAndText) {
    using K = DocumentKind;
    // Case and surrounding spaces do not matter, but the shape of a line does. An X report needs
    // "RAPORT X" and "INFORMATIV" on separate lines, and a receipt needs both its number line and
    // its "ID BF" line. "FISCAL ZILNIC" must fill its line, while "BON NEFISCAL" may stand among
    // other characters.
    struct Case {
        int16_t type;
        std::vector<std::string> lines;
        DocumentKind kind;
    } cases[] = {
        {1, {"PAINE 1 BUC", "   cif client: RO123"}, K::FiscalReceiptWithCustomerTaxId},
        {1, {"PAINE", "CIF: RO1"}, K::FiscalReceipt},
        {2, {}, K::ZReport},
        {3, {}, K::FiscalReceiptWithCustomerTaxId},
        {4, {" raport x ", "Informativ"}, K::XReport},
        {4, {"RAPORT X"}, K::NonFiscalReceipt},
        {4, {"RAPORT X INFORMATIV"}, K::NonFiscalReceipt},
        {5, {"BON ANULAT"}, K::DeviceType5},
        {9, {"BON ANULAT"}, K::Unknown},
        {-1, {}, K::Unknown},
        {0, {"Z: 0012 BF: 0003", "ID BF: 77", "*** BON ANULAT ***"}, K::CancelledReceipt},
        {0, {"Z: 0012 BF: 0003", "ID BF: 77"}, K::FiscalReceipt},
        {0,
         {"CIF CLIENT: RO1", "z: 0012 bf: 0003", "id bf: 77"},
         K::FiscalReceiptWithCustomerTaxId},
        {0, {"Z: 0012 BF: 0003", "FISCAL ZILNIC"}, K::ZReport},
        {0, {"Z: 0012 BF: 0003"}, K::Unknown},
        {0, {"Z:0012BF:3", "ID BF: 77"}, K::Unknown},
        {0, {"  FISCAL ZILNIC  "}, K::ZReport},
        {0, {"Z NR: 12"}, K::ZReport},
        {0, {"FISCAL ZILNIC TOTAL"}, K::Unknown},
        {0, {"RAPORT X", "INFORMATIV", "BON NEFISCAL"}, K::XReport},
        {0, {"-- bon nefiscal --"}, K::NonFiscalReceipt},
        // A line takes only its first mark: the Z-report line is a receipt-number line.
        {0, {"Z: 1 BF: 2 Z NR: 3"}, K::Unknown},
        {0, {}, K::Unknown},
    };
    for (const auto &c : cases)
        EXPECT_EQ(classifyMemoryDocument(c.type, c.lines), c.kind)
            << c.type << " " << ::testing::PrintToString(c.lines);
}

} // namespace
} // namespace morvane::device
