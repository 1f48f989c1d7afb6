#include <random>

#include <gtest/gtest.h>

#include "devsim/frame.h"

using namespace devsim;

namespace {

Bytes hex(const std::string &text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte)
        out += static_cast<char>(std::stoi(byte, nullptr, 16));
    return out;
}

TEST(Codec, SelfTestVectors) {
    EXPECT_EQ(toHex(encodeRequest(Family::Datecs, {5, 74, ""})),
              "01 30 30 32 3A 25 30 30 34 3A 05 30 31 3C 34 03");
    EXPECT_EQ(toHex(encodeAnswer(Family::Datecs, {5, 74, "0", cleanStatus(Family::Datecs)})),
              "01 30 30 33 34 25 30 30 34 3A 30 04 80 80 80 80 80 80 80 80 05 30 35 3F 33 03");
    EXPECT_EQ(toHex(encodeRequest(Family::Daisy, {5, 74, ""})), "01 24 25 4A 05 30 30 39 38 03");
    EXPECT_EQ(toHex(encodeAnswer(Family::Daisy, {5, 74, "P", cleanStatus(Family::Daisy)})),
              "01 2C 25 4A 50 04 80 80 80 80 80 80 05 30 33 3F 34 03");
}

TEST(Codec, VectorsDecode) {
    auto request =
        decodeRequest(Family::Datecs, hex("01 30 30 32 3A 25 30 30 34 3A 05 30 31 3C 34 03"));
    ASSERT_TRUE(request.ok()) << request.error().text();
    EXPECT_EQ(request->seq, 5);
    EXPECT_EQ(request->cmd, 74);
    EXPECT_EQ(request->data, "");
    auto answer =
        decodeAnswer(Family::Daisy, hex("01 2C 25 4A 50 04 80 80 80 80 80 80 05 30 33 3F 34 03"));
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_EQ(answer->data, "P");
    EXPECT_EQ(answer->status, cleanStatus(Family::Daisy));
}

Bytes randomData(std::mt19937 &rng, size_t max, bool answer, Family family) {
    std::uniform_int_distribution<size_t> size(0, max);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes data(size(rng), 0);
    for (auto &c : data) {
        int b = byte(rng);
        // Answers carry no control bytes other than TAB (and LF, CR on Daisy).
        if (answer && b < 0x20 && b != '\t' &&
            !(family == Family::Daisy && (b == '\n' || b == '\r')))
            b += 0x20;
        c = static_cast<char>(b);
    }
    return data;
}

TEST(Codec, RandomFramesRoundTrip) {
    // NOLINTNEXTLINE(cert-msc51-cpp): a fixed seed, so a failing frame comes back on every run
    std::mt19937 rng(20260307);
    for (Family family : {Family::Datecs, Family::Daisy}) {
        size_t maxData = family == Family::Datecs ? 600 : 200;
        for (int i = 0; i < 500; ++i) {
            Request request{static_cast<uint8_t>(rng() % kSeqModulus),
                            static_cast<uint16_t>(family == Family::Datecs ? rng() % 65535 + 1
                                                                           : rng() % 255 + 1),
                            randomData(rng, maxData, false, family)};
            auto frame = encodeRequest(family, request);
            auto scan = scanRequest(family, frame + "tail");
            ASSERT_EQ(scan.kind, FrameScan::Complete);
            ASSERT_EQ(scan.size, frame.size());
            auto back = decodeRequest(family, frame);
            ASSERT_TRUE(back.ok()) << back.error().text();
            EXPECT_EQ(back->seq, request.seq);
            EXPECT_EQ(back->cmd, request.cmd);
            EXPECT_EQ(back->data, request.data);

            Answer answer{request.seq, request.cmd, randomData(rng, maxData - 10, true, family),
                          randomData(rng, 0, false, family) + Bytes(statusSize(family), '\x81')};
            auto encoded = encodeAnswer(family, answer);
            EXPECT_EQ(scanAnswer(family, encoded).size, encoded.size());
            auto decoded = decodeAnswer(family, encoded);
            ASSERT_TRUE(decoded.ok()) << decoded.error().text();
            EXPECT_EQ(decoded->data, answer.data);
            EXPECT_EQ(decoded->status, answer.status);
        }
    }
}

struct BadFrame {
    const char *name;
    Family family;
    size_t offset;
    char value;
};

TEST(Codec, DamagedRequestsAreRefused) {
    const BadFrame cases[] = {
        {"datecs start", Family::Datecs, 0, 0x02},
        {"datecs end", Family::Datecs, 15, 0x02},
        {"datecs checksum", Family::Datecs, 12, 0x3F},
        {"datecs command nibble", Family::Datecs, 7, 0x41},
        {"datecs 05", Family::Datecs, 10, 0x06},
        {"daisy start", Family::Daisy, 0, 0x02},
        {"daisy checksum", Family::Daisy, 7, 0x30},
        {"daisy end", Family::Daisy, 9, 0x02},
    };
    for (auto &c : cases) {
        auto frame = encodeRequest(c.family, {5, 74, ""});
        frame[c.offset] = c.value;
        EXPECT_FALSE(decodeRequest(c.family, frame).ok()) << c.name;
    }
}

TEST(Codec, ScanNeedsLengthBeforeDeciding) {
    auto frame = encodeRequest(Family::Datecs, {1, 90, "\t"});
    EXPECT_EQ(scanRequest(Family::Datecs, frame.substr(0, 3)).kind, FrameScan::NeedMore);
    auto partial = scanRequest(Family::Datecs, frame.substr(0, 8));
    EXPECT_EQ(partial.kind, FrameScan::NeedMore);
    EXPECT_EQ(partial.size, frame.size());
    EXPECT_EQ(scanRequest(Family::Datecs, hex("01 30 30 32 41")).kind, FrameScan::BadLength);
    EXPECT_EQ(scanRequest(Family::Daisy, hex("01 20")).kind, FrameScan::BadLength);
}

TEST(Codec, SequenceNumbersWrapAt223) {
    auto frame = encodeRequest(Family::Daisy, {222, 74, ""});
    EXPECT_EQ(static_cast<uint8_t>(frame[2]), 0xFE);
    EXPECT_EQ(decodeRequest(Family::Daisy, frame)->seq, 222);
}

} // namespace
