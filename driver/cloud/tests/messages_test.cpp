// The protocol records: their texts in key order with the omission of empty keys, the reading
// rules, and the small rules that belong to them.
#include <gtest/gtest.h>

#include "morvane/cloud/client.h"
#include "morvane/cloud/messages.h"
#include "morvane/core/encoding.h"

namespace {

using namespace morvane;
using namespace morvane::cloud;

// Holds the cloud protocol records to exact JSON texts and to the rules attached to them. In the
// writing direction a record is filled in memory, turned into Json by toJson and into text by this
// helper, and the whole text is compared, so key order, omission and number format all count. In
// the reading direction DecodeRecord turns a literal text into a record or an error. The last
// tests call the rules directly with values at their limits, and the tests share no state.
std::string text(const Json &j) { return *EncodeRecord(j); }

// The rows share a few base records, so two neighbouring texts differ just by the rule that the
// row names.
TEST(RecordTexts, KeysComeInOrderAndEmptyOnesAreLeftOutWhereMarked) {
    Receipt plain;
    plain.documentNumber = 7;
    plain.protocolType = 4;
    plain.documentKind = DocumentKind::NonFiscalReceipt;
    plain.documentTimestamp = "2026-03-05T07:08:09";
    // "AB" is written as QUI= in Base64. The empty line stays in the list as an empty text, so the
    // number of lines survives the encoding.
    plain.lines = std::vector<std::string>{"AB", ""};
    plain.encoding = "utf-8";
    // A copy of the plain receipt, so the four keys set below are the whole difference between the
    // two expected texts. The plain text must leave all four out.
    Receipt fiscal = plain;
    fiscal.zNumber = 3;
    fiscal.documentTimestampRaw = "05-03-26 07:08:09 DST";
    fiscal.structuredRecords = {"S|x"};
    fiscal.readError = "r";
    Receipt noLines = plain;
    // An optional without a value differs from an empty list: the first is written as null, the
    // second as []. Unreadable turns the first into the second.
    noLines.lines.reset();

    AnafFileRequest file;
    file.taskId = "t1";
    file.kind = "z";
    file.zNumber = 12;
    file.closedAt = 1767225600;
    // This key is written last, after any readError, although the other numbers come before it.
    // The read error row passes " gone " and expects "gone", so the message is trimmed.
    file.zNumbers = {12, 13};

    // The empty error is left out, but the missing response is still written, as null. In the
    // failed result below both are present, and "OK" becomes T0s=.
    CommandResult result{"a", true, true, "", std::nullopt};
    CommandResult failed{"a", false, false, "boom", std::string("OK")};

    EnrollmentRequest enrollment;
    enrollment.code = "C";
    // The length constructor is needed because a literal made of NUL characters would end at the
    // first one. 32 bytes give 44 Base64 characters, the last of them padding.
    enrollment.publicKey = std::string(32, '\0');
    // Only the serial number is set. The other device keys are still expected as empty texts,
    // since the omission of empty values does not apply to the device.
    enrollment.device.serialNumber = "DT1";

    HeartbeatRequest bare;
    HeartbeatRequest withAnaf;
    // The optional must hold a value before its readFailure can be set through the arrow. In the
    // bare heartbeat it stays empty, and the anaf key is left out.
    withAnaf.anaf = AnafSync{};
    withAnaf.anaf->readFailure = AnafReadFailure{"failed", "x"};

    struct Case {
        const char *name;
        Json value;
        std::string want;
    } cases[] = {
        {"a receipt without Z number, raw time, records or read error", plain.toJson(),
         R"({"documentNumber":7,"protocolType":4,"documentKind":4,"documentTimestamp":"2026-03-05T07:08:09","linesBase64":["QUI=",""],"encoding":"utf-8"})"},
        {"a receipt with every key", fiscal.toJson(),
         R"({"documentNumber":7,"protocolType":4,"documentKind":4,"zNumber":3,"documentTimestamp":"2026-03-05T07:08:09","documentTimestampRaw":"05-03-26 07:08:09 DST","linesBase64":["QUI=",""],"structuredRecordsBase64":["U3x4"],"encoding":"utf-8","readError":"r"})"},
        {"absent lines are null", noLines.toJson(),
         R"({"documentNumber":7,"protocolType":4,"documentKind":4,"documentTimestamp":"2026-03-05T07:08:09","linesBase64":null,"encoding":"utf-8"})"},
        {"an unreadable document from one without lines has an empty list",
         noLines.Unreadable("x").toJson(),
         R"({"documentNumber":7,"protocolType":4,"documentKind":8,"documentTimestamp":"2026-03-05T07:08:09","linesBase64":[],"encoding":"utf-8","readError":"x"})"},
        {"an ANAF file request", file.toJson(),
         R"({"taskId":"t1","kind":"z","zNumber":12,"closedAt":1767225600,"zNumbers":[12,13]})"},
        {"a read error clears the content",
         file.WithAnafContent("abc").WithAnafReadError(" gone ").toJson(),
         R"({"taskId":"t1","kind":"z","zNumber":12,"closedAt":1767225600,"readError":"gone","zNumbers":[12,13]})"},
        {"empty content keeps only its digest", file.WithAnafContent("").toJson(),
         R"({"taskId":"t1","kind":"z","zNumber":12,"closedAt":1767225600,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","zNumbers":[12,13]})"},
        {"a result without response", result.toJson(),
         R"({"attemptUuid":"a","executed":true,"success":true,"responseBase64":null})"},
        {"a failed result", failed.toJson(),
         R"({"attemptUuid":"a","executed":false,"success":false,"error":"boom","responseBase64":"T0s="})"},
        {"an enrollment request", enrollment.toJson(),
         R"({"code":"C","publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","device":{"serialNumber":"DT1","model":"","firmware":"","firmwareDate":"","currentDateTime":"","currentDateTimeRaw":"","driverVersion":"","osName":"","runMode":""},"initialCursor":{"documentNumber":0},"initialDeviceTimestamp":""})"},
        {"a heartbeat without ANAF state", bare.toJson(),
         R"({"device":{"serialNumber":"","model":"","firmware":"","firmwareDate":"","currentDateTime":"","currentDateTimeRaw":"","driverVersion":"","osName":"","runMode":""}})"},
        {"an ANAF state with its read failure", withAnaf.anaf->toJson(),
         R"({"lastSyncAt":"","lastSyncZ":0,"sent":false,"errorCode":"","currentZ":0,"ageSeconds":0,"readFailure":{"kind":"failed","message":"x"}})"},
        {"an ANAF task leaves out empty ranges",
         AnafTask{"t", "period", "2026-02", "", "", 0, 0}.toJson(),
         R"({"id":"t","type":"period","month":"2026-02"})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text(c.value), c.want) << c.name;
}

TEST(RecordReading, UnknownKeysAreIgnoredNamesMatchAnyCaseAndWrongTypesFail) {
    // BATCHUUID fills batchUuid in spite of its case, the nested object under the unknown key is
    // skipped whole, and a null timestamp leaves the text empty.
    auto ack = DecodeRecord<BatchAck>(
        R"({"BATCHUUID":"b","receivedCount":2,"extra":{"x":1},"lastSyncCursor":{"documentNumber":9},"lastSyncTimestamp":null})");
    ASSERT_TRUE(ack.ok()) << ack.error().text();
    EXPECT_EQ(ack->batchUuid, "b");
    EXPECT_EQ(ack->receivedCount, 2);
    EXPECT_EQ(ack->lastSyncCursor.documentNumber, 9u);
    EXPECT_EQ(ack->lastSyncTimestamp, "");

    // In turn: a number given as text, a fraction for a whole number, a negative number for an
    // unsigned cursor, and an array where the record needs an object.
    for (const char *bad : {R"({"receivedCount":"2"})", R"({"receivedCount":2.5})",
                            R"({"lastSyncCursor":{"documentNumber":-1}})", R"([1])"})
        EXPECT_FALSE(DecodeRecord<BatchAck>(bad).ok()) << bad;

    auto claim = DecodeRecord<ClaimResponse>(
        R"({"commands":[{"uuid":"u","attemptUuid":"a","attemptNumber":2,"command_type":"depunere_numerar","command_content":{ "value" : 12.50 },"contentVersion":1},{"uuid":"v","command_content":null}]})");
    ASSERT_TRUE(claim.ok()) << claim.error().text();
    ASSERT_EQ(claim->commands.size(), 2u);
    // The content is kept as JSON text with its blanks removed. 12.50 keeps its last zero, which a
    // round trip through a double would lose.
    EXPECT_EQ(claim->commands[0].command_content, R"({"value":12.50})");
    // A null content becomes the four-letter text null and not an empty string, so a caller must
    // not test for emptiness alone.
    EXPECT_EQ(claim->commands[1].command_content, "null");
    EXPECT_EQ(claim->commands[0].attemptNumber, 2);

    auto receipt =
        DecodeRecord<Receipt>(R"({"documentNumber":3,"linesBase64":["QUI="],"documentKind":2})");
    ASSERT_TRUE(receipt.ok());
    // Comparing with an optional checks in one step that the lines are present and that they were
    // decoded from Base64.
    EXPECT_EQ(receipt->lines,
              std::optional<std::vector<std::string>>(std::vector<std::string>{"AB"}));
    EXPECT_EQ(receipt->documentKind, DocumentKind::ZReport);
    // QUI lacks its padding character. One bad line makes the whole record fail; it is not
    // skipped.
    EXPECT_FALSE(DecodeRecord<Receipt>(R"({"linesBase64":["QUI"]})").ok());
}

// An active answer needs a number in lastSyncCursor.documentNumber, and 0 counts as one. A null
// number, an empty object, a null cursor and an absent cursor all give the same error. A suspended
// answer needs no cursor.
TEST(HeartbeatAnswer, AnActiveAnswerNeedsAJournalCursor) {
    const std::string kNotTd = "cloud: server cursor is not TD-based; update the server and "
                               "migrate its sync state";
    struct Case {
        std::string body;
        std::string error; // empty: decodes
    } cases[] = {
        {R"({"status":"active","lastSyncCursor":{"documentNumber":0}})", ""},
        {R"({"status":"active","lastSyncCursor":{"documentNumber":null}})", kNotTd},
        {R"({"status":"active","lastSyncCursor":{}})", kNotTd},
        {R"({"status":"active","lastSyncCursor":null})", kNotTd},
        {R"({"status":"active"})", kNotTd},
        {R"({"status":"suspended","lastSyncCursor":{"documentNumber":null}})", ""},
        {R"({"status":"suspended"})", ""},
    };
    for (const auto &c : cases) {
        auto h = DecodeRecord<HeartbeatResponse>(c.body);
        // Success is mapped to the empty text, so one comparison covers both outcomes: a body that
        // should fail but decodes shows up as "" against the expected message.
        EXPECT_EQ(h.ok() ? "" : h.error().text(), c.error) << c.body;
    }
    // A cursor of the wrong type is also refused, but with a different error, so that the advice
    // to migrate the server appears only for a missing position.
    auto notObject = DecodeRecord<HeartbeatResponse>(R"({"status":"active","lastSyncCursor":5})");
    ASSERT_FALSE(notObject.ok());
    EXPECT_NE(notObject.error().text(), kNotTd);
}

// The ranges include both ends: 5 to 3600 for the heartbeat, 15 to 3600 for polling and 60 to 3600
// for the journal. Each invalid row breaks exactly one limit, by one.
TEST(HeartbeatAnswer, IntervalsAreValidWithinTheirBounds) {
    struct Case {
        int64_t heartbeat, polling, journal;
        bool valid;
    } cases[] = {{5, 15, 60, true},     {3600, 3600, 3600, true}, {4, 15, 60, false},
                 {5, 14, 60, false},    {5, 15, 59, false},       {5, 15, 3601, false},
                 {3601, 15, 60, false}, {5, 3601, 60, false}};
    for (const auto &c : cases) {
        HeartbeatResponse h;
        h.heartbeatSynIntervalInseconds = c.heartbeat;
        h.pollingIntervalInSeconds = c.polling;
        h.fiscalMemoryIntervalInSeconds = c.journal;
        EXPECT_EQ(h.ValidIntervals(), c.valid)
            << c.heartbeat << " " << c.polling << " " << c.journal;
    }
}

TEST(RecordRules, VatGroupsCursorsAndCommandWindows) {
    // The index picks the letter, 1 for A up to 7 for G. The rate picks the kind: 100 is exempt,
    // 100.01 non_taxable, 100.02 disabled. The rate's text has no trailing zeros and no exponent,
    // even for 0.000001.
    struct VatCase {
        int64_t index;
        double rate;
        VAT want;
    } vats[] = {
        {1, 19, {"A", "19", "taxable"}},
        {2, 9.5, {"B", "9.5", "taxable"}},
        {3, 0, {"C", "0", "taxable"}},
        {4, 100.02, {"D", "100.02", "disabled"}},
        {5, 100, {"E", "100", "exempt"}},
        {6, 100.01, {"F", "100.01", "non_taxable"}},
        {7, 0.000001, {"G", "0.000001", "taxable"}},
    };
    for (const auto &c : vats)
        EXPECT_EQ(VATFromValue(c.index, c.rate), c.want) << c.rate;

    EXPECT_EQ(Cursor{5}.Compare(Cursor{7}), -1);
    EXPECT_EQ(Cursor{7}.Compare(Cursor{5}), 1);
    EXPECT_EQ(Cursor{7}.Compare(Cursor{7}), 0);
    // Guards against comparing by subtraction: UINT64_MAX minus 1, read as a signed number, is -2
    // and would give the wrong sign.
    EXPECT_EQ(Cursor{UINT64_MAX}.Compare(Cursor{1}), 1);
    Receipt r;
    r.documentNumber = 4;
    // A receipt is compared with a cursor by its document number, here 4 against 5.
    EXPECT_EQ(r.Compare(Cursor{5}), -1);

    Command c;
    // A fixed moment, so the result does not depend on the current time. All three limits count
    // from the claim, not from one another: 13, 17 and 18 minutes.
    c.ClaimedAt = SysTime{} + std::chrono::hours(10);
    auto w = c.Window();
    EXPECT_EQ(w.StartBy, c.ClaimedAt + std::chrono::minutes(13));
    EXPECT_EQ(w.ResponseBy, c.ClaimedAt + std::chrono::minutes(17));
    EXPECT_EQ(w.ResultBy, c.ClaimedAt + std::chrono::minutes(18));
    EXPECT_TRUE(IsFiscal(DocumentKind::FiscalReceipt));
    EXPECT_TRUE(IsFiscal(DocumentKind::FiscalReceiptWithCustomerTaxId));
    EXPECT_FALSE(IsFiscal(DocumentKind::ZReport));
}

TEST(RecordRules, ReadErrorsAreValidUtf8CutAtACharacterBoundary) {
    Receipt r;
    r.structuredRecords = {"S"};
    // A reason that is empty, or blank after trimming, is replaced by a fixed text, so an
    // unreadable document still carries a readError.
    EXPECT_EQ(r.Unreadable("").readError, "motiv necunoscut");
    EXPECT_EQ(r.Unreadable(" \t ").readError, "motiv necunoscut");
    // Unreadable drops the structured records of the receipt, here the one set above.
    EXPECT_TRUE(r.Unreadable("x").structuredRecords.empty());

    std::string a499(499, 'a');
    struct Case {
        std::string in;
        // Counted in bytes, not characters. With 499 letters and a two-byte character the text has
        // 501 bytes, so the whole character goes and 499 remain. In the second row, two invalid
        // bytes in a row become a single question mark.
        size_t limit;
        std::string want;
    } cases[] = {
        {"  ok  ", 500, "ok"},
        {"a\xff\xfe b", 500, "a? b"},
        {a499 + "ș", 500, a499},  // the two-byte character would be split
        {a499 + " ș", 500, a499}, // cut after the blank, trimmed again
        {std::string(600, 'x'), 500, std::string(500, 'x')},
    };
    for (const auto &c : cases)
        EXPECT_EQ(truncateUTF8(c.in, c.limit), c.want) << c.in.size();
}

} // namespace
