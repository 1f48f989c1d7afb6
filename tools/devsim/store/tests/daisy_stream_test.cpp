/*
 * Checks the Daisy block format on fixed bytes, then plays whole exports of signed Z report files
 * against a simulated host. A request is turned into a selection, the selection into content, and
 * the content into blocks that a DaisyStream hands out as writes. StreamReader rebuilds the files
 * from those writes and feeds back a confirmation for each finished block, which lets the stream
 * move on. The last tests stop a stream early, split an escape pair over two writes, and feed
 * wrong confirmations by hand.
 */
#include "devsim/store/daisy_stream.h"

#include <map>

#include <fmt/format.h>

#include "anaf_fixture.h"

namespace devsim::store {
namespace {

using testing::AnafFixture;
using testing::StreamReader;

std::string bytes(std::initializer_list<int> b) {
    std::string out;
    for (int c : b)
        out += static_cast<char>(c);
    return out;
}

// The first and last bytes stay as they are, since they mark the block. Between them 7C, 7D and 7E
// become 7D followed by the byte XOR 0x20, so an inner 7C is sent as 7D 5C.
TEST(DaisyBlocks, StuffingEscapesTheInnerMarkers) {
    EXPECT_EQ(stuffBlock(bytes({0x7E, 0x04, 0x7D, 0x7C})), bytes({0x7E, 0x04, 0x7D, 0x5D, 0x7C}));
    EXPECT_EQ(stuffBlock(bytes({0x7E, 0x7C, 0x7E, 0x01, 0x7C})),
              bytes({0x7E, 0x7D, 0x5C, 0x7D, 0x5E, 0x01, 0x7C}));
}

TEST(DaisyBlocks, LayoutAndConfirmations) {
    // Ten bytes come before the payload: start marker, type, then two four-byte values, lowest
    // byte first, here 12 and 3. With two payload bytes and two closing bytes that makes 14.
    auto b = blockBytes({kBlockFileStart, 12, "ab"}, 3);
    ASSERT_EQ(b.size(), 14u);
    EXPECT_EQ(b.substr(0, 10), bytes({0x7E, 0x04, 0x0C, 0, 0, 0, 3, 0, 0, 0}));
    EXPECT_EQ(b.substr(10, 2), "ab");
    EXPECT_EQ(static_cast<uint8_t>(b.back()), 0x7C);
    // The export end block carries zeros in the number field even when a number, here 99, is
    // given.
    EXPECT_EQ(blockBytes({kBlockExportEnd, 99, ""}, 0).substr(2, 4), bytes({0, 0, 0, 0}));
    // Types 1 and 4 to 8 are confirmed with 0x10 plus the type; 2 and 9 get the plain 0x10.
    std::pair<int, int> codes[] = {{1, 0x11}, {4, 0x14}, {5, 0x15}, {6, 0x16},
                                   {7, 0x17}, {8, 0x18}, {2, 0x10}, {9, 0x10}};
    for (auto [type, code] : codes)
        EXPECT_EQ(confirmationCode(type), code) << type;
    EXPECT_EQ(confirmation(0x18), bytes({0x7E, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7C}));
}

TEST(DaisyBlocks, SignRepRequests) {
    FiscalMemory memory;
    ASSERT_TRUE(
        memory.append({.zNumber = 5, .closedAt = *DeviceTime::parse("01-03-25 23:00:00")}).ok());
    AnafFiles files(memory, testing::sharedSigner());
    EXPECT_EQ(signRepSelection(73, "5,5,SignRep", files)->zNumbers, std::vector<uint64_t>{5});
    EXPECT_EQ(signRepSelection(94, "010325,010325,SignRep", files)->zNumbers,
              std::vector<uint64_t>{5});
    // A well-formed period without Z reports is a valid, empty selection, unlike the malformed
    // requests below, which give no selection.
    EXPECT_TRUE(signRepSelection(94, "020325,310325,SignRep", files)->zNumbers.empty());
    // Refused in turn: no SignRep word, a Z that is not a number, a missing bound, a date with
    // dashes, day 32, and a command other than 73 and 94.
    for (auto [cmd, data] :
         std::vector<std::pair<int, std::string>>{{73, "5,5"},
                                                  {73, "a,5,SignRep"},
                                                  {73, "5,SignRep"},
                                                  {94, "01-03-25,010325,SignRep"},
                                                  {94, "320325,010425,SignRep"},
                                                  {95, "5,5,SignRep"}})
        EXPECT_FALSE(signRepSelection(cmd, data, files)) << cmd << " " << data;
    EXPECT_TRUE(isSignRepRequest("5,5,SignRep"));
}

class DaisyExport : public AnafFixture {
protected:
    // Stores the content in the fixture, so this must run before expectedFiles is called.
    DaisyStream streamFor(int command, const std::string &data, StreamOptions options) {
        auto selection = signRepSelection(command, data, files);
        EXPECT_TRUE(selection);
        content = exportContent(files, *selection).value();
        return DaisyStream(exportBlocks(content, options.payloadBytes), options);
    }
    // Uses the names StreamReader gives to what it rebuilds, so the two maps compare directly; Z 7
    // becomes _XML_0007.p7b.
    std::map<std::string, std::string> expectedFiles() const {
        std::map<std::string, std::string> out{{"Perioada_raportare.p7b", content.period}};
        for (const auto &[n, b] : content.files)
            out[fmt::format("_XML_{:04d}.p7b", n)] = b;
        return out;
    }
    ExportContent content;
};

TEST_F(DaisyExport, WholeStreamWithConfirmations) {
    auto stream = streamFor(73, "7,9,SignRep", {.payloadBytes = 100});
    // This frame is 11 bytes long and ends in 0x03, which is why the first block starts at index
    // 11 of the first read.
    stream.setLeading(bytes({0x01, 0x2C, 0x25, 0x49, 0x04, 0x05, 0x30, 0x30, 0x30, 0x30, 0x03}));
    stream.setTrailer("final");
    StreamReader reader;
    reader.run(stream);
    EXPECT_EQ(stream.phase(), DaisyStream::Phase::Finished);
    EXPECT_TRUE(stream.over());
    EXPECT_EQ(content.files.size(), 3u);
    EXPECT_EQ(reader.files, expectedFiles());
    EXPECT_EQ(reader.types.front(), kBlockExportStart);
    EXPECT_EQ(reader.types.back(), kBlockExportEnd);
    // The first write is the answer frame followed directly by the first block.
    EXPECT_EQ(static_cast<uint8_t>(reader.reads.front()[11]), kBlockStart);
    EXPECT_EQ(reader.reads.back(), "final");
    // One confirmation per block: nothing was sent twice.
    EXPECT_EQ(stream.confirmations().size(), stream.blocks().size());
    EXPECT_EQ(stream.confirmations().back(), 0x18);
    EXPECT_EQ(stream.state()["phase"], "finished");
}

TEST_F(DaisyExport, ByDaysStreamsTheZReportsOfThoseDays) {
    auto stream = streamFor(94, "010325,020325,SignRep", {});
    StreamReader reader;
    reader.run(stream);
    ASSERT_EQ(content.files.size(), 2u);
    EXPECT_EQ(content.files[0].first, 9u);
    EXPECT_EQ(reader.files, expectedFiles());
}

// After the fourth block is confirmed the stream offers no more writes, so neither the export end
// block nor the trailer reaches the reader.
TEST_F(DaisyExport, StreamThatStopsBeforeItsEnd) {
    auto stream = streamFor(73, "7,8,SignRep", {.payloadBytes = 200, .stopAfter = 4});
    stream.setTrailer("final");
    StreamReader reader;
    reader.run(stream);
    EXPECT_EQ(stream.phase(), DaisyStream::Phase::Stopped);
    EXPECT_EQ(reader.types.size(), 4u);
    EXPECT_EQ(stream.blocksConfirmed(), 4u);
    EXPECT_TRUE(stream.takeWrites().empty());
    EXPECT_NE(reader.types.back(), kBlockExportEnd);
    EXPECT_NE(reader.reads.back(), "final");
}

TEST_F(DaisyExport, EscapePairSplitAcrossTwoWrites) {
    auto stream = streamFor(73, "7,7,SignRep", {.payloadBytes = 4000, .splitFrom = 1});
    StreamReader reader;
    reader.run(stream);
    EXPECT_EQ(stream.phase(), DaisyStream::Phase::Finished);
    ASSERT_TRUE(stream.state().contains("split"));
    size_t block = stream.state()["split"]["block"];
    EXPECT_GE(block, 1u);
    bool endsInEscape = false;
    for (const auto &w : reader.reads)
        endsInEscape = endsInEscape || static_cast<uint8_t>(w.back()) == kBlockEscape;
    EXPECT_TRUE(endsInEscape);
    EXPECT_TRUE(reader.splitAcrossReads);
    EXPECT_EQ(reader.files, expectedFiles());
    // Only the split block takes two writes, hence one read more than there are blocks.
    EXPECT_EQ(reader.reads.size(), stream.blocks().size() + 1);
}

TEST_F(DaisyExport, WrongConfirmationSendsTheBlockAgain) {
    auto stream = streamFor(73, "7,7,SignRep", {.maxResends = 2});
    auto first = stream.takeWrites();
    stream.feed(confirmation(0x10));
    EXPECT_EQ(stream.takeWrites(), first);
    // Noise before a confirmation is skipped; a confirmation may come in parts.
    stream.feed(bytes({0x00, 0x7E, 0x7E}));
    // The start marker is left out here because the last 0x7E of the noise above serves as it.
    stream.feed(confirmation(0x11).substr(1, 5));
    EXPECT_TRUE(stream.takeWrites().empty());
    stream.feed(confirmation(0x11).substr(6));
    EXPECT_EQ(stream.blocksConfirmed(), 1u);
    auto second = stream.takeWrites();
    EXPECT_NE(second, first);
    // 0x14 does not confirm the second block. With maxResends at 2, the third such answer in a row
    // ends in Aborted.
    stream.feed(confirmation(0x14));
    stream.takeWrites();
    stream.feed(confirmation(0x14));
    stream.takeWrites();
    stream.feed(confirmation(0x14));
    EXPECT_EQ(stream.phase(), DaisyStream::Phase::Aborted);
    EXPECT_TRUE(stream.over());
}

} // namespace
} // namespace devsim::store
