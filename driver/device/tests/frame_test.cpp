/*
 * Checks two framed device protocols from both ends: encoders must turn a Command into exact
 * bytes, and decoders must turn an answer into a result code, content fields and status flags, or
 * into a specific error text. Both frames run 0x01, LEN, SEQ, CMD, DATA, 0x05, a four-byte
 * checksum and 0x03, and answers insert 0x04 and the status bytes after DATA. They differ in the
 * width of LEN and CMD, the number of status bytes and the field separator. Literal frames pin the
 * format, while builder helpers supply valid answers that the failure tables then damage at chosen
 * offsets.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/device/daisy_frame.h"
#include "morvane/device/datecs_frame.h"
#include "morvane/testing/device/frame_builders.h"

namespace morvane::device {
namespace {

using testing::daisyAnswer;
using testing::datecsAnswer;
using ::testing::ElementsAre;
using testing::hexBytes;
using ::testing::IsEmpty;
using testing::statusWith;
using testing::withFreshBcc;

// Data is optional because the encoders tell the two cases apart: an empty string is a valid
// request without parameters, while nullopt is refused with ErrRawDataNull.
Command cmd(uint8_t seq, DeviceCommand id, std::optional<std::string> data) {
    return Command{seq, id, std::move(data), false};
}

TEST(DatecsFrame, EncodesTheRequestOfTheProtocolExample) {
    auto frame = encode(cmd(5, 74, ""));
    ASSERT_TRUE(frame.ok());
    // Multi-byte numbers travel as nibbles added to 0x30. LEN 30 30 32 3A is 0x002A = 42, SEQ 0x25
    // is 0x20 + 5, and CMD 30 30 34 3A is 0x004A = 74. The checksum 0x01C4 is the sum of the bytes
    // from LEN through 0x05.
    EXPECT_EQ(*frame, hexBytes("01 30 30 32 3A 25 30 30 34 3A 05 30 31 3C 34 03"));
}

TEST(DatecsFrame, EncodesSequenceNumbersModulo223AndRefusesAMissingDataField) {
    // Index 5 is SEQ, after the start byte and four LEN bytes. The offset 0x20 keeps it clear of
    // control bytes, so 222 gives 0xFE, the highest value used, and 223 wraps to 0x20.
    EXPECT_EQ(static_cast<uint8_t>((*encode(cmd(222, 74, "")))[5]), 0xFE);
    EXPECT_EQ(static_cast<uint8_t>((*encode(cmd(223, 74, "")))[5]), 0x20);
    auto none = encode(cmd(5, 74, std::nullopt));
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(none.error().is(ErrRawDataNull));
    EXPECT_EQ(none.error().text(), "raw data is null, nu s-a putut encoda");
}

TEST(DatecsFrame, EncodedSaleDataSurvivesByteForByte) {
    std::string data = "Paine\t1\t2.50\t1.000\t0\t0.00\t1\tbuc\t";
    auto frame = *encode(cmd(17, 49, data));
    // The 16 bytes around the data are start, four LEN, SEQ, four CMD, 0x05, four checksum bytes
    // and end, which also puts the data at offset 10.
    ASSERT_EQ(frame.size(), data.size() + 16);
    EXPECT_EQ(frame.substr(10, data.size()), data);
    // LEN counts itself, SEQ, CMD, DATA and 0x05, so 10 bytes plus the data, and then adds 0x20.
    // That makes 42 for empty data.
    EXPECT_EQ(nibbleValue16(frame.substr(1, 4)), data.size() + 42);
    EXPECT_EQ(nibbleValue16(frame.substr(6, 4)), 49);
}

TEST(DatecsFrame, DecodesTheAnswerOfTheProtocolExample) {
    // LEN is 0x34 = 52 for one data byte. An answer without data has 51: 19 counted bytes (LEN,
    // SEQ, CMD, 0x04, eight status bytes, 0x05) plus 0x20. This is the lower limit the failure
    // table probes with 50.
    auto r = decode(hexBytes("01 30 30 33 34 25 30 30 34 3A 30 04 80 80 80 80 80 80 80 80 05 30 "
                             "35 3F 33 03"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->IsValidCommand());
    EXPECT_EQ(r->GetCmdNumber(), 74);
    EXPECT_EQ(r->GetSeqNumber(), 5);
    EXPECT_EQ(r->GetContentByte(), "0");
    EXPECT_EQ(r->GetStatus(), std::string(8, '\x80'));
    EXPECT_THAT(r->GetErrorList(), IsEmpty());
    EXPECT_THAT(r->GetContent(), IsEmpty());
    EXPECT_EQ(r->GetStatusCode(), "0");
}

// One row of the failure tables for both protocols. The frame is a std::string rather than a C
// string because frames may hold zero bytes; the name only labels a failed assertion.
struct DecodeFailure {
    const char *name;
    std::string frame;
    const char *text;
};

// Overwrites as many bytes as it inserts, so the frame keeps its size and later offsets stay
// valid. A one-byte NUL has to come in as std::string(1, '\0'), since a literal would convert to
// an empty view and change nothing.
std::string replaced(std::string s, size_t at, std::string_view with) {
    s.replace(at, with.size(), with);
    return s;
}

TEST(DatecsFrame, EveryCheckFailsWithItsOwnText) {
    const std::string good = datecsAnswer(5, 74, "0\t1\t");
    // Must match the length of the data in the frame above, because the 0x04 separator is located
    // at 10 + n. Changing the data without it would damage another byte.
    const size_t n = 4; // data bytes
    const char *kStart = "continutul primit nu contine byte-ul corect de inceput, posibil s-a "
                         "primit FYN sau NAK";
    // Rows that alter a byte covered by the checksum go through withFreshBcc, so that the altered
    // field is the only defect. The non-nibble LEN row keeps its stale checksum and still expects
    // the length text, which fixes that LEN is checked before the checksum. Offsets from the end
    // address the checksum: size - 5 is its first byte, size - 2 its last.
    const DecodeFailure cases[] = {
        {"empty", "", "continutul primit nu contine nimic"},
        {"NAK alone", "\x15", kStart},
        {"bad first byte", replaced(good, 0, "\x02"), kStart},
        {"bad last byte", good.substr(0, good.size() - 1) + "\x04", kStart},
        {"LEN below 51", withFreshBcc(replaced(good, 1, "0032")),
         "marime necorespunzatoare a raspunsului"},
        {"LEN above the frame", withFreshBcc(replaced(good, 1, "0040")),
         "marime necorespunzatoare a raspunsului"},
        {"non-nibble LEN byte", replaced(good, 1, "\x40"),
         "marime necorespunzatoare a raspunsului"},
        {"bad BCC", replaced(good, good.size() - 2, "\x30"), "checksum la response incorect"},
        {"non-nibble BCC byte", replaced(good, good.size() - 5, "\x41"),
         "checksum la response incorect"},
        {"command 0", withFreshBcc(replaced(good, 6, "0000")), "command number byte incorect"},
        {"non-nibble CMD byte", withFreshBcc(replaced(good, 6, "\x2F")),
         "command number byte incorect"},
        {"line feed in DATA", withFreshBcc(replaced(good, 11, "\n")), "DATA field incorect"},
        {"missing 0x04", withFreshBcc(replaced(good, 10 + n, "\x06")), "0x04 byte incorrect"},
    };
    for (const auto &c : cases) {
        auto r = decode(c.frame);
        // A fatal assertion is needed here because error() is read next, and it has no meaning for
        // a frame that decoded.
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
}

TEST(DatecsFrame, ResultCodesDecideValidityAndMessages) {
    // An answer with no data has no result code, and this protocol treats that as not valid. The
    // other decoder accepts the same situation.
    auto empty = *decode(datecsAnswer(1, 48, ""));
    EXPECT_FALSE(empty.IsValidCommand());
    EXPECT_EQ(empty.GetStatusCode(), "");
    EXPECT_THAT(empty.GetErrorList(), IsEmpty());

    auto ok = *decode(datecsAnswer(1, 56, "0\t123\t45\t"));
    EXPECT_TRUE(ok.IsValidCommand());
    EXPECT_THAT(ok.GetContent(), ElementsAre("123", "45"));

    // A known negative code yields both the message and its number, and GetStatusCode keeps the
    // sign and drops the tab.
    auto open = *decode(datecsAnswer(1, 48, "-111015\t"));
    EXPECT_FALSE(open.IsValidCommand());
    EXPECT_EQ(open.GetStatusCode(), "-111015");
    EXPECT_THAT(open.GetErrorList(),
                ElementsAre(Message{"Eroare in mod Inregistrare -  Bon deschis", "-111015"}));
    EXPECT_EQ(open.GetErrorListAsCommaDelimited(), "Eroare in mod Inregistrare -  Bon deschis");

    // A code without a known text still makes the answer invalid, but the error list stays empty.
    // Callers therefore cannot use an empty list as a sign of success.
    auto unknown = *decode(datecsAnswer(1, 48, "-999999\t"));
    EXPECT_FALSE(unknown.IsValidCommand());
    EXPECT_EQ(unknown.GetStatusCode(), "-999999");
    EXPECT_THAT(unknown.GetErrorList(), IsEmpty());
    EXPECT_EQ(unknown.GetErrorListAsCommaDelimited(), "");
}

TEST(DatecsFrame, ContentDropsBlankFieldsAndStripsBlanks) {
    // The first field is the result code and is left out of the content. Of the remaining "12.50",
    // "", "  " and " X ", the blank ones vanish and the last is stripped, so positions in the
    // content do not match positions in the answer.
    auto r = *decode(datecsAnswer(1, 70, "0\t12.50\t\t  \t X \t"));
    EXPECT_THAT(r.GetContent(), ElementsAre("12.50", "X"));
    EXPECT_THAT(parseResponseData(""), IsEmpty());
    EXPECT_EQ(getErrorCodeFromResponse("-100003\tx\t"), "-100003");
}

TEST(DatecsFrame, StatusAccessorsReadTheirBits) {
    // The statusWith arguments are the number of status bytes, the byte index and the bit index,
    // so this sets bit 6 of byte 0.
    auto cover = *decode(datecsAnswer(1, 74, "0\t", statusWith(8, 0, 6)));
    EXPECT_TRUE(cover.CoverIsOpen());
    EXPECT_FALSE(cover.PaperIsNeeded());
    auto z = *decode(datecsAnswer(1, 74, "0\t", statusWith(8, 1, 2)));
    EXPECT_TRUE(z.ZReportRequired());
    auto paper = *decode(datecsAnswer(1, 74, "0\t", statusWith(8, 2, 0)));
    EXPECT_TRUE(paper.PaperIsNeeded());
    EXPECT_FALSE(paper.DeviceRefused());
    auto low = *decode(datecsAnswer(1, 74, "0\t", statusWith(8, 2, 1)));
    EXPECT_TRUE(low.PaperIsLow());
    // The same paper bit as above, now with a failing result code: the code turns the condition
    // into a refusal, not the bit by itself.
    auto refused = *decode(datecsAnswer(1, 49, "-100403\t", statusWith(8, 2, 0)));
    EXPECT_TRUE(refused.DeviceRefused());
}

TEST(DatecsFrame, AddPluToSaleParamsReplacesOnlyTheFirstPlaceholder) {
    Command c = cmd(1, 49, "a{{PLU}}b{{PLU}}");
    // Edits the command's data in place, so a second call would fill the placeholder left over
    // here.
    c.AddPluToSaleParams("12");
    EXPECT_EQ(*c.data, "a12b{{PLU}}");
}

TEST(DaisyFrame, EncodesTheRequestOfTheProtocolExample) {
    auto frame = encodeDaisy(cmd(5, 74, ""));
    ASSERT_TRUE(frame.ok());
    // LEN and CMD take one byte each here. LEN 0x24 = 36 is four counted bytes (LEN, SEQ, CMD,
    // 0x05) plus 0x20, and the checksum 0x0098 is 24 + 25 + 4A + 05 in hex.
    EXPECT_EQ(*frame, hexBytes("01 24 25 4A 05 30 30 39 38 03"));
}

TEST(DaisyFrame, RefusesDataTheOneByteLengthCannotCarry) {
    // The limit follows from the single LEN byte: 36 + 219 = 255 just fits, and 220 would need
    // 256.
    EXPECT_TRUE(encodeDaisy(cmd(5, 48, std::string(219, 'a'))).ok());
    auto frame = *encodeDaisy(cmd(5, 48, std::string(219, 'a')));
    EXPECT_EQ(static_cast<uint8_t>(frame[1]), 255);
    auto tooLong = encodeDaisy(cmd(5, 48, std::string(220, 'a')));
    ASSERT_FALSE(tooLong.ok());
    EXPECT_TRUE(tooLong.error().is(ErrDaisyDataTooLong));
    EXPECT_TRUE(encodeDaisy(cmd(5, 48, std::nullopt)).error().is(ErrRawDataNull));
}

TEST(DaisyFrame, DecodesTheAnswerOfTheProtocolExample) {
    // LEN 0x2C = 44 is 43 plus one data byte. The 43 comes from 11 counted bytes, six of them
    // status, plus 0x20, so the failure table's 0x2A is one below the minimum.
    auto r = decodeDaisy(hexBytes("01 2C 25 4A 50 04 80 80 80 80 80 80 05 30 33 3F 34 03"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->IsValidCommand());
    EXPECT_EQ(r->GetCmdNumber(), 74);
    EXPECT_EQ(r->GetSeqNumber(), 5);
    EXPECT_EQ(r->GetContentByte(), "P");
    EXPECT_EQ(r->GetStatusCode(), "P");
    EXPECT_THAT(r->GetErrorList(), IsEmpty());
    EXPECT_THAT(r->GetContent(), IsEmpty());
}

TEST(DaisyFrame, EveryCheckFailsWithItsOwnText) {
    const std::string good = daisyAnswer(5, 74, "P,1");
    const size_t n = 3;
    const char *kStart = "continutul primit nu contine byte-ul corect de inceput, posibil s-a "
                         "primit FYN sau NAK";
    // CMD sits at offset 3 and DATA starts at 4, so the control byte replaces the comma of "P,1"
    // and the 0x04 separator is at 4 + n. As above, rows that alter a checksummed byte need a
    // fresh checksum to reach their own check.
    const DecodeFailure cases[] = {
        {"empty", "", "continutul primit nu contine nimic"},
        {"bad first byte", replaced(good, 0, "\x02"), kStart},
        {"bad last byte", good.substr(0, good.size() - 1) + std::string(1, '\0'), kStart},
        {"LEN 0x2A", withFreshBcc(replaced(good, 1, "\x2A")),
         "marime necorespunzatoare a raspunsului"},
        {"LEN above the frame", withFreshBcc(replaced(good, 1, "\x40")),
         "marime necorespunzatoare a raspunsului"},
        {"bad BCC", replaced(good, good.size() - 2, "\x30"), "checksum la response incorect"},
        {"non-nibble BCC byte", replaced(good, good.size() - 5, "\x41"),
         "checksum la response incorect"},
        {"command 0", withFreshBcc(replaced(good, 3, std::string(1, '\0'))),
         "command number byte incorect"},
        {"control byte in DATA", withFreshBcc(replaced(good, 5, "\x07")), "DATA field incorect"},
        {"missing 0x04", withFreshBcc(replaced(good, 4 + n, "\x06")), "0x04 byte incorrect"},
    };
    for (const auto &c : cases) {
        auto r = decodeDaisy(c.frame);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
}

TEST(DaisyFrame, ResultCodeAndStatusDecideValidity) {
    std::string clean(6, '\x80');
    auto failed = *decodeDaisy(daisyAnswer(1, 48, "F,1"));
    EXPECT_FALSE(failed.IsValidCommand());
    EXPECT_EQ(failed.GetStatusCode(), "F");
    EXPECT_THAT(failed.GetErrorList(), IsEmpty());
    EXPECT_TRUE(failed.DeviceRefused());

    auto lower = *decodeDaisy(daisyAnswer(1, 48, "f"));
    EXPECT_FALSE(lower.IsValidCommand());

    // Only the first character of the data decides: "Foaie" counts as the result code F, and the
    // rest is not compared.
    auto word = *decodeDaisy(daisyAnswer(1, 48, "Foaie,2"));
    EXPECT_EQ(word.GetStatusCode(), "F");
    EXPECT_FALSE(word.IsValidCommand());

    // "P": the device ran the command; the error number stays a message for the warnings.
    std::string z = clean;
    // Status byte 3 carries an error number, with 0x80 meaning none. 0x52 is 82, which appears in
    // the message as decimal text.
    z[3] = 0x52;
    auto due = *decodeDaisy(daisyAnswer(1, 48, "P", z));
    EXPECT_TRUE(due.IsValidCommand());
    EXPECT_FALSE(due.DeviceRefused());
    EXPECT_THAT(due.GetErrorList(),
                ElementsAre(Message{
                    "Au trecut mai mult de 24 ore fara sa fie facut raport fiscal zilnic", "82"}));

    auto empty = *decodeDaisy(daisyAnswer(1, 48, ""));
    EXPECT_TRUE(empty.IsValidCommand());
    EXPECT_EQ(empty.GetStatusCode(), "");
}

TEST(DaisyFrame, StatusMessagesInOrder) {
    // Replaces whole bytes, so the 0x80 base is lost in those it touches. The other status lambda
    // in this group of tests ORs bits in and keeps it.
    auto status = [](std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
        std::string s(6, '\x80');
        for (auto [at, v] : bytes)
            s[at] = static_cast<char>(v);
        return s;
    };
    EXPECT_THAT(checkStatusForErrorsInDaisy(status({{3, 0x80}})), IsEmpty());
    // A number without a known text still gives a message with a fallback text, so the number is
    // not lost.
    EXPECT_THAT(checkStatusForErrorsInDaisy(status({{3, 0x02}})),
                ElementsAre(Message{"EROARE_NEDOCUMENTATA", "2"}));
    // The error number's message comes first, although its byte follows byte 2; the bit messages
    // come after it in byte and bit order.
    EXPECT_THAT(checkStatusForErrorsInDaisy(status({{2, 0x01}, {3, 0x52}})),
                ElementsAre(Message{"Au trecut mai mult de 24 ore fara sa fie facut raport "
                                    "fiscal zilnic",
                                    "82"},
                            Message{"Lipsa hartie! Va rugam schimbati rola!", "Byte2Bit0"}));
    EXPECT_THAT(checkStatusForErrorsInDaisy(status({{5, 0x10}})), IsEmpty());
    EXPECT_THAT(checkStatusForErrorsInDaisy(status({{2, 0x80}})), IsEmpty()); // bit 23: no text
    EXPECT_THAT(checkStatusForErrorsInDaisy(status({{0, 0x03}, {1, 0x04}})),
                ElementsAre(Message{"Eroare de sintaxa", "byte0Bit0"},
                            Message{"Comanda trimisa este invalida", "byte0Bit1"},
                            Message{"Au trecut mai mult de 24 de ore de la ultimul raport Z. Va "
                                    "rog sa tipariti raportul Z (Reset memory)",
                                    "Byte1Bit2"}));
}

TEST(DaisyFrame, PaperOutAloneIsNoRefusal) {
    auto r = *decodeDaisy(daisyAnswer(1, 49, "P", statusWith(6, 2, 0)));
    EXPECT_TRUE(r.PaperIsNeeded());
    EXPECT_TRUE(r.IsValidCommand());
    EXPECT_FALSE(r.DeviceRefused());
    EXPECT_FALSE(r.ZReportRequired());
    // Byte 1 bit 2 sets ZReportRequired in the eight-byte protocol but not here, where the
    // condition is reported as the Byte1Bit2 message of checkStatusForErrorsInDaisy.
    auto z = *decodeDaisy(daisyAnswer(1, 74, "P", statusWith(6, 1, 2)));
    EXPECT_FALSE(z.ZReportRequired());
    auto cover = *decodeDaisy(daisyAnswer(1, 74, "P", statusWith(6, 0, 6)));
    EXPECT_TRUE(cover.CoverIsOpen());
}

// The result code "P" accepts whatever the status says; "F" refuses; data without a result code
// is refused by an error number or a failure bit, never by a condition bit (Z due, paper).
TEST(DaisyFrame, AcceptanceByResultCodeAndStatus) {
    auto with = [](std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
        std::string s(6, '\x80');
        for (auto [at, v] : bytes)
            s[at] = static_cast<char>(s[at] | v);
        return s;
    };
    // The three outcomes are independent, so none can be derived from another. With the
    // invalid-command bit and no result code, the answer is neither accepted nor refused, and with
    // "P" plus a syntax error bit it is accepted although the status alone refuses.
    struct Case {
        const char *name;
        std::string data;
        std::string status;
        bool accepted;
        bool refused;       // DeviceRefused: the exchange may send it again after a paper wait
        bool statusRefuses; // daisyStatusRefuses of the status alone
    } cases[] = {
        {"P with paper out and an error number", "P,1", with({{2, 0x01}, {3, 0x07}}), true, false,
         true},
        {"P with every condition bit", "P", with({{1, 0x04}, {2, 0x17}}), true, false, false},
        {"P with a syntax error bit", "P", with({{0, 0x01}}), true, false, true},
        {"F with clean status", "F", with({}), false, true, false},
        {"data with Z due", "01-11-26 10:00:00", with({{1, 0x04}}), true, false, false},
        {"data with paper low", "12.50,1", with({{2, 0x02}}), true, false, false},
        {"data with an error number", "12.50", with({{3, 0x15}}), false, true, true},
        {"data with the invalid-command bit", "12.50", with({{0, 0x02}}), false, false, true},
        {"a model word beginning with F", "FP-EXPERT 1.0", with({}), false, true, false},
    };
    for (const auto &c : cases) {
        auto r = *decodeDaisy(daisyAnswer(1, 70, c.data, c.status));
        EXPECT_EQ(r.IsValidCommand(), c.accepted) << c.name;
        EXPECT_EQ(r.DeviceRefused(), c.refused) << c.name;
        EXPECT_EQ(daisyStatusRefuses(c.status), c.statusRefuses) << c.name;
    }
}

TEST(DaisyFrame, ContentKeepsEmptyFieldsAndAcceptsLineBreaks) {
    auto r = *decodeDaisy(daisyAnswer(1, 90, "P,12.50, ,abc"));
    // A blank field is stripped to "" but keeps its place, so the fields after it can be read by
    // index, unlike in the tab-separated protocol.
    EXPECT_THAT(r.GetContent(), ElementsAre("12.50", "", "abc"));
    // CR, LF and tab are allowed in DATA here, whereas 0x07 fails and the other decoder rejects a
    // line feed. Stripping removes the trailing tab but leaves the inner line break.
    auto lines = decodeDaisy(daisyAnswer(1, 90, "P,a\r\nb\t"));
    ASSERT_TRUE(lines.ok());
    EXPECT_THAT(lines->GetContent(), ElementsAre("a\r\nb"));
}

TEST(Frames, RoundTripThroughDeviceBuiltAnswers) {
    // 0 and 222 are the ends of the sequence range, sent as 0x20 and 0xFE. The value also varies
    // the data length, with 222 giving 22 filler characters.
    for (unsigned seq : {0u, 1u, 100u, 222u}) {
        std::string data = "0\t" + std::string(seq % 50, 'x') + "\t";
        // Commands from 300 up do not fit in one byte, so they exercise the upper CMD nibbles.
        auto d = decode(datecsAnswer(seq, 300 + seq, data));
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d->GetSeqNumber(), static_cast<int>(seq));
        EXPECT_EQ(d->GetCmdNumber(), 300 + seq);
        EXPECT_EQ(d->GetContentByte(), data);
        // 1 + seq % 200 stays within 1 to 200, because command 0 is rejected and CMD is a single
        // byte in this protocol.
        auto y = decodeDaisy(daisyAnswer(seq, 1 + seq % 200, "P," + std::string(seq % 50, 'y')));
        ASSERT_TRUE(y.ok());
        EXPECT_EQ(y->GetSeqNumber(), static_cast<int>(seq));
    }
}

} // namespace
} // namespace morvane::device
