// The Daisy ANAF export stream. After command 153 and a report command carrying ",SignRep"
// (73 "first,last,SignRep" or 94 "DDMMYY,DDMMYY,SignRep"), the device sends one stuffed block
// after another and waits for each block's 12-byte confirmation: a start block, the period
// file's data, then for every Z report a file-start block with its number, data blocks and a
// file-end block, and finally the end block, after which it sends its ordinary answer.
//
// A block before stuffing: 7E, type, file number (4 bytes, little-endian, type 4 only), block
// index (4 bytes), payload, XOR of the bytes from the type to the payload's end, 7C. On the wire
// every 7C, 7D or 7E between the first and last byte is sent as 7D followed by the byte XOR 20.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "devsim/store/anaf_files.h"

namespace devsim::store {

inline constexpr uint8_t kBlockStart = 0x7E;
inline constexpr uint8_t kBlockEnd = 0x7C;
inline constexpr uint8_t kBlockEscape = 0x7D;
inline constexpr size_t kBlockOverhead = 12;
inline constexpr size_t kConfirmationSize = 12;

inline constexpr uint8_t kBlockExportStart = 1;
inline constexpr uint8_t kBlockFileStart = 4;
inline constexpr uint8_t kBlockFileEnd = 5;
inline constexpr uint8_t kBlockData = 6;
inline constexpr uint8_t kBlockExportEnd = 8;

struct StreamBlock {
    uint8_t type = kBlockData;
    uint32_t fileNumber = 0;
    std::string payload;
};

// The block before stuffing; `index` is its place in the stream.
std::string blockBytes(const StreamBlock &block, uint32_t index);
// The wire form of an unstuffed block.
std::string stuffBlock(std::string_view block);
// The code that confirms a block of this type: 0x10 | type for the known types, else 0x10.
uint8_t confirmationCode(uint8_t type);
// 7E, the code, nine 00 bytes, 7C.
std::string confirmation(uint8_t code);

// The content of one export: the period file and the numbered files (Z number, container).
struct ExportContent {
    std::string period;
    std::vector<std::pair<uint32_t, std::string>> files;
};
std::vector<StreamBlock> exportBlocks(const ExportContent &content, size_t payloadBytes);

// True for the data of a report command that asks for the export (ends with ",SignRep").
bool isSignRepRequest(std::string_view data);
// The Z reports a ",SignRep" request names: command 73 by Z numbers, command 94 by days.
std::optional<AnafSelection> signRepSelection(int command, std::string_view data,
                                              const AnafFiles &files);
// The export content of a selection.
morvane::Result<ExportContent> exportContent(AnafFiles &files, const AnafSelection &selection);

struct StreamOptions {
    // Payload bytes in one data block.
    size_t payloadBytes = 1024;
    // Blocks sent and confirmed before the device falls silent (a stream that stops early).
    std::optional<size_t> stopAfter;
    // Split one block's write inside an escape pair: the first block from this index on that
    // has one.
    std::optional<size_t> splitFrom;
    // A block whose confirmation is wrong is sent again at most this many times.
    int maxResends = 3;
};

class DaisyStream {
public:
    enum class Phase { Sending, Waiting, Finished, Stopped, Aborted };

    DaisyStream(std::vector<StreamBlock> blocks, StreamOptions options);

    // Bytes written in front of the first block (the report command's answer frame) and after
    // the end block is confirmed (the final answer frame).
    void setLeading(std::string bytes) { leading_ = std::move(bytes); }
    void setTrailer(std::string bytes) { trailer_ = std::move(bytes); }

    // What to write now, each element one write: the next block (in two writes when split), or
    // the trailer once the end block is confirmed. Empty while waiting and after the end.
    std::vector<std::string> takeWrites();
    // Bytes received from the driver while streaming.
    void feed(std::string_view bytes);

    Phase phase() const { return phase_; }
    // The stream no longer sends anything (ended, fell silent or gave up).
    bool over() const;
    const std::vector<uint8_t> &confirmations() const { return confirmations_; }
    size_t blocksConfirmed() const { return next_; }
    const std::vector<StreamBlock> &blocks() const { return blocks_; }
    nlohmann::json state() const;

private:
    void confirmed(uint8_t code);
    void settle();

    std::vector<StreamBlock> blocks_;
    StreamOptions options_;
    Phase phase_ = Phase::Sending;
    size_t next_ = 0;
    int resends_ = 0;
    int totalResends_ = 0;
    std::string leading_;
    std::string trailer_;
    bool trailerSent_ = false;
    std::string input_;
    std::vector<uint8_t> confirmations_;
    std::optional<std::pair<size_t, size_t>> split_; // block index, bytes in the first write
};

} // namespace devsim::store
