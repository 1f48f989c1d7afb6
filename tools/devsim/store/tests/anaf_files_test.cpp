/*
 * Checks the file export of command128 from selection to decoded content. A test selects a Z
 * range, a time range or a file name with subcommand 0, and reads with subcommand 1: the
 * description comes first, then base64 chunks until a code says there is no more. expectFilesOf
 * compares the result with the files computed for the same selection and looks inside each
 * container. Other tests fix the refusal codes, the read counts and the state report.
 */
#include "devsim/store/anaf_files.h"

#include <regex>
#include <string>

#include "anaf_fixture.h"

namespace devsim::store {
namespace {

using testing::AnafFixture;
using testing::parseXml;
using testing::pkcs7Content;
using testing::read128;

class AnafFiles128 : public AnafFixture {
protected:
    // Every listed file is a container whose signed content is the device's own XML for it.
    void expectFilesOf(const AnafSelection &selection, const std::vector<Listed> &listed) {
        // The expected files are computed directly from the selection, without the command, so a
        // fault in listing or chunking shows up as a difference.
        auto expected = files.filesOf(selection);
        ASSERT_TRUE(expected.ok());
        // Must stop here on a mismatch, since the loop uses one index for both lists.
        ASSERT_EQ(listed.size(), expected->size());
        std::string cert = testing::sharedSigner()->certificateDer();
        for (size_t i = 0; i < listed.size(); ++i) {
            const auto &want = (*expected)[i];
            EXPECT_EQ(listed[i].deviceName, want.entry.deviceName);
            EXPECT_EQ(listed[i].saveAs, want.entry.saveAs);
            EXPECT_EQ(listed[i].bytes, want.bytes);
            auto xml = pkcs7Content(listed[i].bytes, cert);
            ASSERT_TRUE(xml) << want.entry.deviceName;
            EXPECT_TRUE(xml->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
            auto elements = parseXml(*xml);
            ASSERT_TRUE(elements) << *xml;
            // The period document has its root and one element per selected Z: for Z 8 and 9 that
            // makes 3 elements.
            if (want.target == "period") {
                EXPECT_EQ(elements->at(0).name, "RaportPerioada");
                EXPECT_EQ(elements->size(), 1 + selection.zNumbers.size());
            } else {
                EXPECT_EQ(elements->at(0).name, "RaportZ");
                EXPECT_EQ("Z" + elements->at(0).attributes.at("numarZ"), want.target);
                // The target is "Z" and the number, so dropping the first character of "Z8" leaves
                // 8 for the lookup.
                EXPECT_EQ(*xml, zReportXml({}, *memory.find(std::stoull(want.target.substr(1)))));
            }
        }
    }
};

TEST_F(AnafFiles128, ZRangeListsAndHandsOutEveryFile) {
    ASSERT_TRUE(files.command128("0\t8\t9\t").ok());
    auto listed = readAll();
    // Two Z files and then the period file, which comes last.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[2].saveAs, "Perioada_raportare.p7b");
    EXPECT_EQ(listed[2].deviceName, "FM/0225/Perioada_raportare.p7b");
    // The device names carry the Z number and the closing time the way the driver reads them.
    for (size_t i = 0; i < 2; ++i) {
        // Only the part after the last slash is matched, since the folder in front of it changes
        // with the month.
        std::string last = listed[i].deviceName.substr(listed[i].deviceName.rfind('/') + 1);
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(last, parts, std::regex(R"(Z(\d{4})_(\d{1,12})\.p7b)")))
            << last;
        EXPECT_EQ(std::stoull(parts[1]), 8 + i);
        // The second group is the closing time as an epoch number, so the name alone is enough to
        // recover it.
        EXPECT_EQ(std::stoll(parts[2]), memory.find(8 + i)->closedAtEpoch());
    }
    // Z 9 is filed under 0325 while the period file of the same range is under 0225, so the files
    // of one selection can lie in different folders.
    EXPECT_EQ(listed[1].deviceName.substr(0, 8), "FM/0325/");
    expectFilesOf(files.selectByZ(8, 9), listed);
}

TEST_F(AnafFiles128, MonthListsItsZReportsAndPeriodFile) {
    // The same subcommand takes times in place of Z numbers. Z 9 falls outside this month, which
    // leaves Z 7, Z 8 and the period file.
    ASSERT_TRUE(files.command128("0\t01-02-25 00:00:00\t28-02-25 23:59:59\t").ok());
    auto listed = readAll();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].saveAs.substr(0, 6), "Z0007_");
    EXPECT_EQ(listed[1].saveAs.substr(0, 6), "Z0008_");
    expectFilesOf(files.selectByDate(*DeviceTime::parse("01-02-25 00:00:00"),
                                     *DeviceTime::parse("28-02-25 23:59:59")),
                  listed);
}

TEST_F(AnafFiles128, ChunksFollowTheConfiguredSize) {
    // Seven is not a multiple of 4, so chunks cut through base64 groups and can be decoded only
    // after they are joined.
    files.setOptions({.chunkChars = 7});
    ASSERT_TRUE(files.command128("0\t7\t7\t").ok());
    ASSERT_TRUE(files.command128("1\t").ok());
    // Only the first 20 chunks are checked, 140 characters in all, because the last chunk of a
    // text may be shorter.
    for (int i = 0; i < 20; ++i) {
        auto a = files.command128("1\t");
        ASSERT_TRUE(a.ok());
        EXPECT_EQ(a.fields.at(0).size(), 7u);
    }
    // Selecting again starts the transfer from the beginning, so the partly read one above does
    // not affect the full read.
    ASSERT_TRUE(files.command128("0\t7\t7\t").ok());
    auto listed = readAll();
    expectFilesOf(files.selectByZ(7, 7), listed);
}

TEST_F(AnafFiles128, SelectionIsKeptBetweenCommands) {
    ASSERT_TRUE(files.command128("0\t9\t10\t").ok());
    // The last file of the range is the period file; its bytes are the reference for the read by
    // name.
    auto period = files.filesOf(files.selectByZ(9, 10)).value().back();
    // The period file of the last range is found by name; so is any Z file.
    ASSERT_TRUE(files.command128("0\t" + period.entry.deviceName + "\t").ok());
    auto t = read128(files);
    EXPECT_EQ(base64Decode(t.base64), period.bytes);
    // Z 7 lies outside the selected range 9 to 10 and is still found by its name.
    std::string z7 = zFileDeviceName(*memory.find(7));
    ASSERT_TRUE(files.command128("0\t" + z7 + "\t").ok());
    EXPECT_EQ(read128(files).described.at(0), z7);
    EXPECT_EQ(files.command128("0\tFM/0225/Z0099_1.p7b\t").code, "-112202");
    // Once read, a transfer keeps answering that there is no more data.
    EXPECT_EQ(files.command128("1\t").code, "-100003");
    // The extra read command after the end was refused and did not count as another read.
    EXPECT_EQ(files.reads("period"), 1);
    EXPECT_EQ(files.reads("Z7"), 1);
}

TEST_F(AnafFiles128, TheExportNameOfThePeriodFileReadsThePeriodFileOfTheLastRange) {
    ASSERT_TRUE(files.command128("0\t9\t10\t").ok());
    auto period = files.filesOf(files.selectByZ(9, 10)).value().back();
    // The folder differs from that of the device name, yet the same bytes must come back.
    ASSERT_TRUE(files.command128("0\tP7B_EXP/Perioada_raportare.p7b\t").ok());
    EXPECT_EQ(base64Decode(read128(files).base64), period.bytes);
    // A range without a Z report has no period file.
    ASSERT_TRUE(files.command128("0\t20\t30\t").ok());
    // The empty range was accepted and replaced the earlier one, so the period file of Z 9 to 10
    // can no longer be reached by this name.
    EXPECT_EQ(files.command128("0\tP7B_EXP/Perioada_raportare.p7b\t").code, "-101014");
}

TEST_F(AnafFiles128, NothingSelectedDescribesNothing) {
    // Reading before any selection succeeds with no fields, and so does reading after a range that
    // holds no Z.
    EXPECT_TRUE(files.command128("1\t").fields.empty());
    ASSERT_TRUE(files.command128("0\t20\t30\t").ok());
    auto a = files.command128("1\t");
    EXPECT_TRUE(a.ok());
    EXPECT_TRUE(a.fields.empty());
    // The last digit of these codes is the position of the bad field: 2 for "x", 3 for a number
    // following a time, and 1 for an unknown subcommand.
    EXPECT_EQ(files.command128("0\tx\ty\t").code, "-112102");
    EXPECT_EQ(files.command128("0\t01-02-25 00:00:00\t5\t").code, "-112103");
    EXPECT_EQ(files.command128("2\t").code, "-112101");
}

TEST_F(AnafFiles128, DeviceCopyMayCarryBytesBehindTheContainer) {
    files.setOptions({.trailingBytes = 5});
    ASSERT_TRUE(files.command128("0\t7\t7\t").ok());
    auto listed = readAll();
    ASSERT_EQ(listed.size(), 2u);
    // zFile returns the container without the extra bytes, so the listed copy must be this plus
    // five zero bytes.
    auto der = files.zFile(*memory.find(7)).value();
    EXPECT_EQ(listed[0].bytes, der + std::string(5, '\0'));
    // The DER header still tells the container's own length.
    ASSERT_EQ(static_cast<unsigned char>(der[0]), 0x30);
    ASSERT_EQ(static_cast<unsigned char>(der[1]), 0x82);
    // In DER, 0x30 opens a sequence and 0x82 says that two length bytes follow, high byte first:
    // 0x0A 0x10 would mean 2576. The length leaves out these four header bytes, hence the 4 added
    // below.
    size_t length = (static_cast<unsigned char>(der[2]) << 8) | static_cast<unsigned char>(der[3]);
    EXPECT_EQ(length + 4, der.size());
}

TEST_F(AnafFiles128, ContainersHoldTheBytesTheStreamMustEscape) {
    auto der = files.zFile(*memory.find(7)).value();
    // The three bytes must stand next to each other somewhere in the container, so that reading Z
    // 7 exercises the escaping.
    EXPECT_NE(der.find("\x7D\x7C\x7E"), std::string::npos);
    // Signing the same document again hands out the same copy.
    EXPECT_EQ(files.zFile(*memory.find(7)).value(), der);
}

TEST_F(AnafFiles128, StateShowsSelectionAndTransfers) {
    ASSERT_TRUE(files.command128("0\t7\t8\t").ok());
    readAll();
    auto s = files.state();
    EXPECT_EQ(s["selection"]["zNumbers"], nlohmann::json::array({7, 8}));
    // Reading everything takes four transfers: the list, Z 7, Z 8 and the period file, recorded in
    // the order they were read.
    ASSERT_EQ(s["transfers"].size(), 4u);
    EXPECT_EQ(s["transfers"][0]["target"], "list");
    EXPECT_EQ(s["transfers"][3]["target"], "period");
    EXPECT_EQ(s["transfers"][3]["outcome"], "complete");
}

} // namespace
} // namespace devsim::store
