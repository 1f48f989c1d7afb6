// The frame codecs' own cost: encoding a typical sale request and decoding its answer.
#include <benchmark/benchmark.h>

#include <string>

#include "morvane/device/daisy_frame.h"
#include "morvane/device/datecs_frame.h"

namespace {

using namespace morvane::device;

std::string nibbles(unsigned v) {
    std::string s;
    putNibbles16(s, static_cast<uint16_t>(v));
    return s;
}

// The cast matters where char is signed: a status byte of 0x80 would otherwise add -128 instead of
// 128. The sum is kept to 16 bits.
unsigned byteSum(std::string_view s) {
    unsigned sum = 0;
    for (char c : s)
        sum += static_cast<uint8_t>(c);
    return sum & 0xFFFF;
}

std::string datecsAnswer(unsigned seq, unsigned cmd, const std::string &data) {
    // 51 is 32 plus the 19 bytes from the length through 0x05 that are not data: 4 + 1 + 4 + 1 + 8
    // + 1. Five bytes of data give 56.
    std::string f = "\x01" + nibbles(static_cast<unsigned>(data.size() + 51));
    f.push_back(static_cast<char>(seq + 0x20));
    f += nibbles(cmd) + data + "\x04" + std::string(8, '\x80') + "\x05";
    // The sum leaves out the leading 0x01 and takes in the 0x05, so it must be computed before
    // 0x03 is added.
    f += nibbles(byteSum(std::string_view(f).substr(1))) + "\x03";
    return f;
}

std::string daisyAnswer(unsigned seq, unsigned cmd, const std::string &data) {
    std::string f = "\x01";
    // Here 32 is added to 11 fixed bytes. The length is a single byte, so data must not exceed 212
    // bytes.
    f.push_back(static_cast<char>(data.size() + 43));
    f.push_back(static_cast<char>(seq + 0x20));
    f.push_back(static_cast<char>(cmd));
    f += data + "\x04" + std::string(6, '\x80') + "\x05";
    f += nibbles(byteSum(std::string_view(f).substr(1))) + "\x03";
    return f;
}

void BM_DatecsSaleEncodeDecode(benchmark::State &state) {
    Command sale{42, 49, std::string("Apa minerala 0.5L\t1\t3.50\t2.000\t0\t0.00\t1\tbuc\t"),
                 false};
    // Built outside the loop, so only the codecs are timed.
    std::string answer = datecsAnswer(42, 49, "0\t17\t");
    for (auto _ : state) {
        auto frame = encode(sale);
        // Keeps the compiler from dropping a result nobody reads.
        benchmark::DoNotOptimize(frame);
        auto decoded = decode(answer);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DatecsSaleEncodeDecode);

void BM_DaisySaleEncodeDecode(benchmark::State &state) {
    Command sale{42, 49, std::string("Apa minerala 0.5L\tA3.50*2.000"), false};
    std::string answer = daisyAnswer(42, 49, "P,17");
    for (auto _ : state) {
        auto frame = encodeDaisy(sale);
        benchmark::DoNotOptimize(frame);
        auto decoded = decodeDaisy(answer);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DaisySaleEncodeDecode);

} // namespace
