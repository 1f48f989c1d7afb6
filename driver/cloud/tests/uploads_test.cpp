// Sales batches cut to the request limit, and the upload calls against the fake cloud service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud_test_support.h"
#include "morvane/cloud/uploads.h"
#include "morvane/core/encoding.h"

namespace {

using namespace morvane;
using namespace morvane::cloud;
using namespace morvane::cloud::testing;
using ::testing::StartsWith;

// One line of the given length makes up nearly the whole size. Lines travel as Base64, so they
// take a third more room in the batch than lineBytes says.
Receipt document(uint64_t number, size_t lineBytes) {
    Receipt r;
    r.documentNumber = number;
    r.protocolType = 1;
    r.documentKind = DocumentKind::FiscalReceipt;
    r.documentTimestamp = "2026-03-05T07:08:09";
    r.lines = std::vector<std::string>{std::string(lineBytes, 'L')};
    r.structuredRecords = {"S|x|A|1|1|1"};
    r.encoding = "utf-8";
    return r;
}

std::vector<VAT> vats() { return {VATFromValue(1, 21), VATFromValue(2, 11)}; }

// The encoded size of a batch of these documents (every batch UUID has 36 characters).
size_t encodedSize(const std::vector<Receipt> &docs) {
    // Cursor, time and VAT values must be the same as in prepare(), or the size measured here
    // would not be the size of the batch built there.
    Batch b;
    b.batchUuid = std::string(36, 'u');
    b.previousCursor.documentNumber = 10;
    b.deviceDateTime = "2026-03-05T07:10:00";
    b.vatSnapshot = vats();
    b.receipts = docs;
    return EncodeRecord(b.toJson())->size();
}

Result<PreparedBatch> prepare(std::vector<Receipt> docs) {
    return PrepareBatch(10, std::move(docs), vats(), "2026-03-05T07:10:00");
}

// The VAT values are passed in but do not reach the batch: without documents there is nothing for
// them to describe. The device time is kept.
TEST(SalesBatch, NoDocumentsGiveNoBodyAndDrawNoUuid) {
    auto p = prepare({});
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE(p->body.has_value());
    EXPECT_EQ(p->batch.batchUuid, "");
    EXPECT_EQ(p->batch.deviceDateTime, "2026-03-05T07:10:00");
    EXPECT_TRUE(p->batch.receipts.empty());
    EXPECT_TRUE(p->batch.vatSnapshot.empty());
}

TEST(SalesBatch, ABatchOfExactlyTheLimitGoesWholeAndOneByteMoreLeavesTheLastDocument) {
    std::vector<Receipt> docs = {document(11, 100), document(12, 1000)};
    // Pad the raw time of the last document so that the batch is exactly 2 MiB.
    docs[1].lines = std::vector<std::string>{std::string(1500000, 'L')};
    docs[1].documentTimestampRaw = "x";
    // The size is measured with one x already in the field, so each further x adds exactly one
    // byte. Padding the lines could not hit the limit so finely, as Base64 grows in steps of four
    // characters.
    docs[1].documentTimestampRaw.append(kMaxBodyBytes - encodedSize(docs), 'x');
    // Everything below rests on this exact size, so the test ends here if the padding missed it.
    ASSERT_EQ(encodedSize(docs), kMaxBodyBytes);

    auto whole = prepare(docs);
    ASSERT_TRUE(whole.ok());
    ASSERT_TRUE(whole->body.has_value());
    EXPECT_EQ(whole->body->size(), kMaxBodyBytes);
    EXPECT_EQ(whole->batch.receipts.size(), 2u);
    EXPECT_TRUE(ValidUUID(whole->batch.batchUuid));
    EXPECT_EQ(json::parse(*whole->body)["previousCursor"]["documentNumber"], 10);

    docs[1].documentTimestampRaw += "x";
    auto cut = prepare(docs);
    ASSERT_TRUE(cut.ok());
    ASSERT_EQ(cut->batch.receipts.size(), 1u);
    // The cut takes documents from the end, so the earlier number goes first and the later one is
    // left for another batch.
    EXPECT_EQ(cut->batch.receipts[0].documentNumber, 11u);
    EXPECT_EQ(json::parse(*cut->body)["receipts"].size(), 1u);
    // Cutting the batch leaves the kept document as it was; it is not turned into an unreadable
    // one.
    EXPECT_EQ(cut->batch.receipts[0].documentKind, DocumentKind::FiscalReceipt);
}

TEST(SalesBatch, ThreeDocumentsOfWhichTwoFitGiveABatchOfTwo) {
    // Each line of 700000 bytes becomes 933336 characters. Two make 1866672, under the limit of
    // 2097152; three make 2800008.
    auto p = prepare({document(11, 700000), document(12, 700000), document(13, 700000)});
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p->batch.receipts.size(), 2u);
    EXPECT_EQ(p->batch.receipts[1].documentNumber, 12u);
    EXPECT_LE(p->body->size(), kMaxBodyBytes);
    // The body must be the encoding of the very batch returned with it, UUID included, since the
    // acknowledgement is matched by that UUID.
    EXPECT_EQ(*p->body, *EncodeRecord(p->batch.toJson()));
}

TEST(SalesBatch, ALoneDocumentOverTheLimitGoesAsUnreadableWithoutLines) {
    // 3 MiB of text become 4 MiB of Base64, so this document is too large even in a batch of its
    // own.
    Receipt big = document(11, 3 * 1024 * 1024);
    // Measured with the lines still in place: the read error gives the size of the whole encoded
    // batch before they were dropped.
    size_t size = encodedSize({big});
    auto p = prepare({big});
    ASSERT_TRUE(p.ok()) << p.error().text();
    // The document is replaced, not left out, so its number still reaches the server.
    ASSERT_EQ(p->batch.receipts.size(), 1u);
    const Receipt &r = p->batch.receipts[0];
    EXPECT_EQ(r.documentKind, DocumentKind::Unreadable);
    // An empty list, not an absent one: it is sent as an empty array, as the check of the body
    // shows.
    EXPECT_EQ(r.lines, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
    EXPECT_TRUE(r.structuredRecords.empty());
    EXPECT_EQ(r.readError, "documentul are " + std::to_string(size) +
                               " octeti si depaseste limita lotului de 2097152 octeti");
    EXPECT_EQ(json::parse(*p->body)["receipts"][0]["linesBase64"], json::array());

    // An unreadable document without lines that still does not fit cannot be sent at all.
    Receipt hopeless = big.Unreadable(std::string(10, 'r'));
    hopeless.lines.emplace();
    // The raw time alone fills the limit, so dropping the lines cannot make room and an error is
    // returned instead of a batch.
    hopeless.documentTimestampRaw = std::string(kMaxBodyBytes, 't');
    auto refused = prepare({hopeless});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "un document depaseste limita de 2 MiB");
}

// True means that the time passed, false that the context ended first. The waits of one hour would
// hang the test if the cancel went unnoticed.
TEST(SalesBatch, AWaitEndsWithItsContext) {
    Context ended = Context::WithCancel(Context::Background());
    ended.cancel();
    EXPECT_FALSE(wait(ended, std::chrono::hours(1)));
    EXPECT_TRUE(wait(Context::Background(), std::chrono::nanoseconds(0)));
    EXPECT_TRUE(wait(Context::Background(), std::chrono::milliseconds(1)));
    Context live = Context::WithCancel(Context::Background());
    // The thread cancels a copy of the context, which ends the wait on the original. Whether the
    // cancel comes before or during the wait, the result is false.
    std::thread canceller([live] { live.cancel(); });
    EXPECT_FALSE(wait(live, std::chrono::hours(1)));
    // A thread that is still joinable when destroyed ends the whole program.
    canceller.join();
}

class Uploads : public ::testing::Test {
protected:
    void SetUp() override { fake_.control({{"devices", device_.devices()}}); }
    void faults(json list) { fake_.control({{"devices", device_.devices()}, {"faults", list}}); }

    // The order matters: the client is built from the device and the fake cloud, so it comes last
    // and is destroyed first.
    EnrolledDevice device_;
    FakeCloud fake_;
    std::shared_ptr<Client> client_ = device_.client(fake_);
};

TEST_F(Uploads, ABatchIsAcknowledgedAndAnAlreadyReceivedOneCountsAsDelivered) {
    auto p = *prepare({document(11, 10), document(12, 10)});
    auto ack = UploadJournal(Context::Background(), *client_, *p.body);
    ASSERT_TRUE(ack.ok()) << ack.error().text();
    EXPECT_EQ(ack->batchUuid, p.batch.batchUuid);
    EXPECT_EQ(ack->receivedCount, 2);
    EXPECT_EQ(ack->lastSyncCursor.documentNumber, 12u);
    EXPECT_EQ(fake_.requests().back().path, "/driver_api/v1/sales/batches");

    // Its UUID differs from that of the batch sent, so the comparison below shows that the result
    // was taken from the error answer and not made up from the request.
    BatchAck earlier{"b-1", 2, 0, 2, {12}, "2026-03-05T07:10:01Z"};
    faults({{{"kind", "error"},
             {"status", 409},
             {"code", "batch_already_received"},
             {"acknowledgement", json::parse(*EncodeRecord(earlier.toJson()))}}});
    auto again = UploadJournal(Context::Background(), *client_, *p.body);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(*again, earlier);

    // A refusal counts as delivered only with both the code batch_already_received and an
    // acknowledgement. The first row lacks the acknowledgement, the second has another code.
    struct Case {
        json fault;
        std::string text;
    } refusals[] = {
        {{{"kind", "error"}, {"status", 409}, {"code", "batch_already_received"}},
         "cloud HTTP 409 (batch_already_received)"},
        {{{"kind", "error"},
          {"status", 409},
          {"code", "cursor_conflict"},
          {"acknowledgement", json::parse(*EncodeRecord(earlier.toJson()))}},
         "cloud HTTP 409 (cursor_conflict)"},
    };
    for (const auto &c : refusals) {
        faults({c.fault});
        auto r = UploadJournal(Context::Background(), *client_, *p.body);
        ASSERT_FALSE(r.ok()) << c.fault.dump();
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_EQ(AsHTTPError(r.error())->Status, 409);
    }
}

TEST_F(Uploads, TheAnafStateAndAnAnafFileGoToTheirEndpoints) {
    fake_.control({{"devices", device_.devices()},
                   {"anafState",
                    {{"enabled", true},
                     {"startMonth", "2026-01"},
                     {"tasks", {{{"id", "t1"}, {"type", "z"}, {"fromZ", 3}, {"toZ", 4}}}}}}});
    auto state = AnafState(Context::Background(), *client_, "2026-03-05");
    ASSERT_TRUE(state.ok()) << state.error().text();
    EXPECT_TRUE(state->enabled);
    EXPECT_EQ(state->startMonth, "2026-01");
    ASSERT_EQ(state->tasks.size(), 1u);
    // The three fields that the answer leaves out are read as empty strings.
    EXPECT_EQ(state->tasks[0], (AnafTask{"t1", "z", "", "", "", 3, 4}));
    EXPECT_EQ(fake_.requests().back().json(), (json{{"deviceDate", "2026-03-05"}}));

    AnafFileRequest file{.taskId = "t1", .kind = "z", .zNumber = 3};
    auto status = UploadAnafFile(Context::Background(), *client_, file.WithAnafContent("<xml/>"));
    ASSERT_TRUE(status.ok()) << status.error().text();
    EXPECT_EQ(*status, "stored");
    json sent = fake_.requests().back().json();
    // The six bytes of "<xml/>" become eight characters, while the size sent beside them counts
    // the bytes before encoding.
    EXPECT_EQ(sent["contentBase64"], "PHhtbC8+");
    EXPECT_EQ(sent["size"], 6);

    size_t before = fake_.requests().size();
    // 1600000 bytes are under 2 MiB, but their Base64 takes 2133336 characters and is not.
    auto tooLarge = UploadAnafFile(Context::Background(), *client_,
                                   file.WithAnafContent(std::string(1600000, 'x')));
    ASSERT_FALSE(tooLarge.ok());
    EXPECT_TRUE(tooLarge.error().is(ErrRequestTooLarge));
    // The number of requests has not changed, so the file was refused before anything was sent.
    EXPECT_EQ(fake_.requests().size(), before);

    faults({{{"kind", "error"}, {"status", 422}, {"code", "invalid_anaf_file"}}});
    // A file that could not be read is reported with its error in place of content, through the
    // same call.
    auto refused = UploadAnafFile(Context::Background(), *client_, file.WithAnafReadError("gone"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(AsHTTPError(refused.error())->Code, "invalid_anaf_file");
}

} // namespace
