/*
 * Runs the Daisy XML export against a scripted device and checks what is sent, confirmed and left
 * on disk. The export sends the initialisation, then the report command, then reads one escaped
 * block at a time, confirms it and stores its payload until block type 8 ends the stream. Type 4
 * starts a numbered file, type 7 continues it and type 5 ends it; payload of the other types goes
 * to the period file. Waiting runs on a fake clock, so the time-out tests measure simulated time.
 */
#include "morvane/device/daisy_anaf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "morvane/testing/device/fake_anaf.h"
#include "morvane/testing/device/link_fixture.h"
#include "morvane/testing/temp_dir.h"
#include "morvane/util/files.h"

namespace morvane::device {
namespace {

using testing::contentOf;
using testing::hasTemporaryFiles;
using testing::namesIn;

using testing::daisyBlock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::hexBytes;
using ::testing::IsEmpty;
using testing::LinkFixture;
using testing::stuffed;

namespace fs = std::filesystem;

struct DaisyFixture : LinkFixture {
    // The connection time-out is also the bound for reading one block, so the tests of silence
    // pass a short one.
    explicit DaisyFixture(Duration connTimeout = 30s, bool tcp = false)
        : LinkFixture(DeviceFamily::Daisy, tcp, connTimeout), daisy(device) {
        open();
        info.SerialNumber = "DY123";
        info.Name = "Daisy Compact M";
    }
    Status run(std::string label = "Z5-10", std::string data = "5,10,SignRep") {
        // The report command is only built here; the export itself sends it, after the
        // initialisation was accepted. The label names the folder below the temporary root.
        Command report = link->NewCommand(73, data, true);
        return PornesteExtragereFisiereXml(*link, report, info, dir.path().string(), label);
    }
    std::string folder(const std::string &label = "Z5-10") const { return dir / label; }
    // The numbered file of `number` in the folder, whatever the export's stamp.
    std::string numbered(const std::string &suffix, const std::string &label = "Z5-10") const {
        // The stamp in the middle of the name varies, so only the start and the end are compared.
        // Compact_M is the device name without its first word. A missing file gives a marker text
        // instead of an empty string, and tests for absence look for that marker.
        for (const auto &name : namesIn(folder(label)))
            if (name.rfind("DY123_Compact_M_RO_FM_", 0) == 0 && name.size() > suffix.size() &&
                name.substr(name.size() - suffix.size()) == suffix)
                return folder(label) + "/" + name;
        return "<missing " + suffix + ">";
    }
    bool leftTemporaryFiles(const std::string &label = "Z5-10") const {
        return hasTemporaryFiles(folder(label));
    }

    testing::DaisyStreamDevice daisy;
    DeviceInformation info;
    morvane::testing::TempDir dir;
};

TEST(DaisyAnaf, AWholeExportWritesNumberedAndPeriodFilesAndConfirmsEveryBlock) {
    DaisyFixture f;
    // The payload of file 12 holds }, ~ and |, the bytes 7D, 7E and 7C that have a meaning in the
    // framing, so they must survive escaping. P2 travels in the block that ends file 12345 and
    // still belongs to the period file, after PER1.
    f.daisy.blocks({daisyBlock(1), daisyBlock(6, "PER1"), daisyBlock(4, "AB}~|C", 12),
                    daisyBlock(7, "DE"), daisyBlock(5), daisyBlock(4, "X", 12345),
                    daisyBlock(5, "P2"), daisyBlock(8)});
    auto done = f.run();
    ASSERT_TRUE(done.ok()) << done.error().text();

    EXPECT_EQ(f.daisy.inits, 1);
    ASSERT_EQ(f.daisy.reports.size(), 1u);
    EXPECT_EQ(f.daisy.reports[0].data, "5,10,SignRep");
    // Command 153 is the initialisation and has to come before the report.
    EXPECT_EQ(f.device.requests().front().cmd, 153);
    // Each code is 0x10 plus the block type, so type 6 gives 0x16. The closing block 8 is
    // confirmed too.
    EXPECT_THAT(f.daisy.confirmations, ElementsAre(0x11, 0x16, 0x14, 0x17, 0x15, 0x14, 0x15, 0x18));

    // File numbers are padded to four digits but never cut: 12 becomes 0012 and 12345 stays as it
    // is.
    EXPECT_EQ(contentOf(f.numbered("_XML_0012.p7b")), "AB}~|CDE");
    EXPECT_EQ(contentOf(f.numbered("_XML_12345.p7b")), "X");
    EXPECT_EQ(contentOf(f.folder() + "/Perioada_raportare.p7b"), "PER1P2");
    EXPECT_EQ(namesIn(f.folder()).size(), 3u);
    EXPECT_FALSE(f.leftTemporaryFiles());
    EXPECT_TRUE(f.sink->has("Se incepe pregatirea fisierelor XML pentru export..."));
    EXPECT_TRUE(f.sink->has("Se exporta fisierul Perioada_raportare.p7b"));
    EXPECT_THAT(f.clock.sleeps(), ::testing::Contains(Duration(1s)));
}

TEST(DaisyAnaf, TheConfirmationIsTwelveBytesWithTheBlockCode) {
    EXPECT_EQ(daisyBlockConfirmation(8), hexBytes("7E 18 00 00 00 00 00 00 00 00 00 7C"));
    EXPECT_EQ(daisyBlockConfirmation(1)[1], '\x11');
    // Types without a code of their own get the general 0x10; the type is not simply added, or 9
    // would give 0x19.
    for (int other : {0, 2, 3, 9, 0x7C})
        EXPECT_EQ(daisyBlockConfirmation(other)[1], '\x10');
}

TEST(DaisyAnaf, BlockReadsUnstuffAcrossReads) {
    struct Case {
        const char *name;
        std::vector<std::string> reads;
        std::string block;
    };
    // An escape is 7D followed by the byte with bit 0x20 flipped: 7D 5D means 7D, and 7D 5C means
    // 7C. A 7C decoded this way is data and must not end the block, so 7E 01 7D 5C 7C gives 7E 01
    // 7C 7C. Answer frames and NAKs in front of a block are skipped, while other text is handed
    // back as it came, for the caller to confirm.
    const Case cases[] = {
        {"escaped end byte", {hexBytes("7E 04 7D 5D 7C")}, hexBytes("7E 04 7D 7C")},
        {"escape pair split",
         {hexBytes("7E 01 AA 7D"), hexBytes("5D BB 7C")},
         hexBytes("7E 01 AA 7D BB 7C")},
        {"escaped 7C split", {hexBytes("7E 01 7D"), hexBytes("5C 7C")}, hexBytes("7E 01 7C 7C")},
        {"block over three reads",
         {hexBytes("7E 06"), hexBytes("01 02"), hexBytes("03 7C")},
         hexBytes("7E 06 01 02 03 7C")},
        {"bytes after the block dropped", {hexBytes("7E 01 7C FF FF")}, hexBytes("7E 01 7C")},
        {"answer frame in front",
         {hexBytes("01 2C 25 49 50 04 80 80 80 80 80 80 05 30 33 3F 33 03 7E 01 7C")},
         hexBytes("7E 01 7C")},
        {"not a block", {"abc"}, "abc"},
        {"a NAK is dropped", {"\x15", hexBytes("7E 05 7C")}, hexBytes("7E 05 7C")},
        {"a lone answer frame is dropped",
         {hexBytes("01 03"), hexBytes("7E 05 7C")},
         hexBytes("7E 05 7C")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DaisyFixture f;
        for (const auto &r : c.reads)
            f.device.send(r);
        auto block = ReadResponseWithTimeoutForReportXml(*f.link);
        ASSERT_TRUE(block.ok()) << block.error().text();
        EXPECT_EQ(*block, c.block);
    }
}

TEST(DaisyAnaf, ABlockReadEndsAtTheConnectionTimeOut) {
    DaisyFixture f(3s);
    auto start = f.clock.steadyNow();
    auto block = ReadResponseWithTimeoutForReportXml(*f.link);
    ASSERT_FALSE(block.ok());
    EXPECT_EQ(block.error().text(), "XML_READ TIMED_OUT");
    // An attempt that has begun runs to its end: one silent serial read lasts about 5 s.
    EXPECT_LT(f.clock.steadyNow() - start, 3s + 6s);

    DaisyFixture tcp(3s, true);
    // A block that has begun but never ends gives the same error as silence; its bytes are not
    // returned.
    tcp.device.send(hexBytes("7E 04 01"));
    auto tcpStart = tcp.clock.steadyNow();
    auto partial = ReadResponseWithTimeoutForReportXml(*tcp.link);
    ASSERT_FALSE(partial.ok());
    EXPECT_EQ(partial.error().text(), "XML_READ TIMED_OUT");
    EXPECT_LE(tcp.clock.steadyNow() - tcpStart, 3s + 1s);
}

TEST(DaisyAnaf, PayloadIsTheBlockWithoutItsTwelveFramingBytes) {
    DaisyFixture twelve;
    // Blocks without payload are twelve bytes long and must create no file, not even an empty one.
    twelve.daisy.blocks({daisyBlock(1), daisyBlock(8)});
    ASSERT_TRUE(twelve.run().ok());
    EXPECT_THAT(namesIn(twelve.folder()), IsEmpty());

    DaisyFixture thirteen;
    // One byte of payload is the smallest that makes a file. It equals the start byte of a block,
    // so it must not be taken for a new block.
    thirteen.daisy.blocks({daisyBlock(1, "\x7e"), daisyBlock(8)});
    ASSERT_TRUE(thirteen.run().ok());
    EXPECT_EQ(contentOf(thirteen.folder() + "/Perioada_raportare.p7b"), "\x7e");
}

TEST(DaisyAnaf, AnEscapePairSplitBetweenTwoReadsIsDecodedInTheFile) {
    DaisyFixture f;
    std::string wire = stuffed(daisyBlock(4, "a}b", 3));
    // The } of the payload is escaped as 7D 5D. Cutting right after the 7D leaves the first read
    // with half a pair, and the decoder has to remember it until the next read.
    size_t escape = wire.find('\x7d');
    ASSERT_NE(escape, std::string::npos);
    f.daisy.stream = {{wire.substr(0, escape + 1), wire.substr(escape + 1)},
                      {stuffed(daisyBlock(5))},
                      {stuffed(daisyBlock(8))}};
    ASSERT_TRUE(f.run().ok());
    EXPECT_EQ(contentOf(f.numbered("_XML_0003.p7b")), "a}b");
}

TEST(DaisyAnaf, NumberedFileNames) {
    // The first word of the device name is dropped and blanks become underscores.
    EXPECT_EQ(daisyXmlFileName("DY123", "Daisy Compact M", "20260305_070809", 12),
              "DY123_Compact_M_RO_FM_20260305_070809_XML_0012.p7b");
    EXPECT_EQ(daisyXmlFileName("DY123", "Daisy eXpert SX", "20260305_070809", 12345),
              "DY123_eXpert_SX_RO_FM_20260305_070809_XML_12345.p7b");
    // Slashes, backslashes and control characters become underscores, so a serial number cannot
    // lead into another folder. The newline gives the first of the two underscores after C, the
    // separator gives the second.
    EXPECT_EQ(daisyXmlFileName("A/B\\C\n", "Daisy x/y", "s", 1), "A_B_C__x_y_RO_FM_s_XML_0001.p7b");
    // The explicit length keeps the zero byte in the string; without it the text would end after
    // the a.
    EXPECT_EQ(safeFileNamePart(std::string("a\0b\x1f\x7f/\\c", 8)), "a_b____c");
}

TEST(DaisyAnaf, AStreamCutInTheMiddleIsAnErrorAndLeavesNoPartialFile) {
    struct Case {
        const char *name;
        bool tcp;
        std::vector<std::string> cut; // the reads of the block the stream stops in
    };
    const Case cases[] = {
        {"serial, silent between blocks", false, {}},
        {"serial, silent inside a block", false, {stuffed(daisyBlock(7, "tw")).substr(0, 8)}},
        {"tcp, closed inside a block", true, {stuffed(daisyBlock(7, "tw")).substr(0, 8), ""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DaisyFixture f(2s, c.tcp);
        // File 1 is complete, the period file has data, and file 2 has begun when the stream
        // stops.
        f.daisy.blocks(
            {daisyBlock(4, "one", 1), daisyBlock(5), daisyBlock(6, "per"), daisyBlock(4, "tw", 2)});
        // With no cut reads the device goes silent right after a whole block. The empty read of
        // the TCP case stands for the closed connection.
        if (!c.cut.empty())
            f.daisy.stream.push_back(c.cut);
        auto start = f.clock.steadyNow();
        auto done = f.run();
        ASSERT_FALSE(done.ok());
        EXPECT_THAT(done.error().text(),
                    HasSubstr("exportul XML s-a oprit inainte de sfarsitul fluxului casei: "));
        EXPECT_TRUE(f.sink->has("Eroare read response"));
        // What was complete is kept, and so is the period data received so far. File 2 must not
        // appear under its final name, where a reader would take it for whole.
        EXPECT_EQ(contentOf(f.numbered("_XML_0001.p7b")), "one");
        EXPECT_EQ(contentOf(f.folder() + "/Perioada_raportare.p7b"), "per");
        EXPECT_THAT(f.numbered("_XML_0002.p7b"), HasSubstr("<missing"));
        EXPECT_FALSE(f.leftTemporaryFiles());
        if (c.tcp) {
            EXPECT_LT(f.clock.steadyNow() - start, 2s + 1s); // at once, not at the bound
        }
    }
}

TEST(DaisyAnaf, ThePeriodFileHoldsOnlyTheLatestExportOfTheFolder) {
    DaisyFixture f;
    fs::create_directories(f.folder());
    // Content of an earlier export, which must be replaced and not appended to.
    f.dir.write("Z5-10/Perioada_raportare.p7b", "OLD");
    // Within one export the period data is joined across a numbered file: AAA before it, aaa after
    // it.
    f.daisy.blocks({daisyBlock(6, "AAA"), daisyBlock(4, "n", 1), daisyBlock(5),
                    daisyBlock(6, "aaa"), daisyBlock(8)});
    ASSERT_TRUE(f.run().ok());
    EXPECT_EQ(contentOf(f.folder() + "/Perioada_raportare.p7b"), "AAAaaa");

    // Made on the same fake device, it takes over the answers, so the second run gets a fresh
    // stream into the same folder.
    testing::DaisyStreamDevice again(f.device);
    again.blocks({daisyBlock(6, "BBB"), daisyBlock(8)});
    ASSERT_TRUE(f.run().ok());
    EXPECT_EQ(contentOf(f.folder() + "/Perioada_raportare.p7b"), "BBB");
    EXPECT_FALSE(f.leftTemporaryFiles());
}

TEST(DaisyAnaf, ARefusedInitialisationSendsNothingFurther) {
    DaisyFixture f;
    // F refuses where P accepts. The folder is made only after acceptance, so a refusal leaves
    // nothing on disk.
    f.daisy.initAnswer = "F";
    auto done = f.run();
    ASSERT_FALSE(done.ok());
    EXPECT_FALSE(done.error().text().empty());
    EXPECT_THAT(f.daisy.reports, IsEmpty());
    EXPECT_FALSE(FileOrDirectoryExists(f.folder()));
}

TEST(DaisyAnaf, FailedConfirmationsAreLoggedAndTheExportGoesOn) {
    DaisyFixture f;
    f.device.script = [](testing::FakeDevice &d, const testing::Request &r) {
        if (r.cmd == 153)
            return d.answer(r, "P");
        for (const auto &b : {daisyBlock(4, "x", 1), daisyBlock(5), daisyBlock(8)})
            d.send(stuffed(b));
        // Set after the blocks are queued: both commands have gone out by then, and only the
        // confirmations fail.
        d.writeFailure = Error("write: broken pipe");
    };
    ASSERT_TRUE(f.run().ok());
    EXPECT_EQ(contentOf(f.numbered("_XML_0001.p7b")), "x");
    auto errors = f.sink->messages(LogLevel::Error);
    // One error for each of the three blocks, so no confirmation is given up silently.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "Problema scriere confirmare primire"), 3);
}

TEST(DaisyAnaf, BytesThatAreNoBlockAreConfirmedWithTheGeneralCode) {
    DaisyFixture f;
    // Text that is no block and a block of unknown type 9 both get 0x10, and the export goes on to
    // the closing block.
    f.daisy.stream = {{"garbage"}, {stuffed(daisyBlock(9, "zz"))}, {stuffed(daisyBlock(8))}};
    ASSERT_TRUE(f.run().ok());
    EXPECT_THAT(f.daisy.confirmations, ElementsAre(0x10, 0x10, 0x18));
    // A whole block of an unknown type still carries payload for the period file.
    EXPECT_EQ(contentOf(f.folder() + "/Perioada_raportare.p7b"), "zz");
}

TEST(DaisyAnaf, AFileStartBlockWithoutItsNumberEndsTheExport) {
    DaisyFixture f;
    f.daisy.blocks({daisyBlock(4, "a", 1)});
    // Five bytes in all, too short to hold a file number. Guessing one could overwrite another
    // file, so the export ends with an error and the block is not confirmed.
    f.daisy.stream.push_back({hexBytes("7E 04 01 00 7C")});
    auto done = f.run();
    ASSERT_FALSE(done.ok());
    EXPECT_THAT(done.error().text(), HasSubstr("5 octeti"));
    // File 1 never got its block 5; the arrival of the next start block is what completed it.
    EXPECT_EQ(contentOf(f.numbered("_XML_0001.p7b")), "a");
    EXPECT_FALSE(f.leftTemporaryFiles());
    EXPECT_THAT(f.daisy.confirmations, ElementsAre(0x14));
}

TEST(DaisyAnaf, AFolderThatCannotBeMadeFallsBackToTheRoot) {
    DaisyFixture f;
    // A plain file named x makes it impossible to create the folder x/y.
    f.dir.write("x", "a file where the folder should be");
    f.daisy.blocks({daisyBlock(4, "a", 1), daisyBlock(8)});
    ASSERT_TRUE(f.run("x/y").ok());
    EXPECT_TRUE(f.sink->has("Problema creare director pentru intervalul specificat"));
    // The export still succeeds, with its files directly in the root; the stamp varies, so the
    // name is searched by its ending.
    bool inRoot = false;
    for (const auto &name : namesIn(f.dir.path().string()))
        inRoot |= name.find("_XML_0001.p7b") != std::string::npos;
    EXPECT_TRUE(inRoot);
}

} // namespace
} // namespace morvane::device
