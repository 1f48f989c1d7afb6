/*
 * Cuts an export of signed files into numbered blocks and sends them one at a time against
 * confirmations. exportContent and exportBlocks prepare the block list. After that the caller
 * alternates: takeWrites returns the bytes of the current block and starts waiting, and feed reads
 * the reply and moves on, asks for a resend or aborts. The stream does no input or output itself,
 * so the caller must write what it gets and pass back what it receives.
 */
#include "devsim/store/daisy_stream.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "devsim/store/answer.h"

namespace devsim::store {

using nlohmann::json;

namespace {

// Low byte first, whatever the byte order of the host.
void putLe32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool needsEscape(uint8_t c) { return c == kBlockStart || c == kBlockEnd || c == kBlockEscape; }

// Unlike splitFields, this keeps an empty last part: "1,2," gives three parts, and empty input
// gives one.
std::vector<std::string> split(std::string_view data, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t at = data.find(sep, start);
        out.emplace_back(data.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos)
            return out;
        start = at + 1;
    }
}

// The size must be above zero or the loop would not advance. A start at or past the end adds
// nothing.
void addPayloadBlocks(std::vector<StreamBlock> &out, std::string_view bytes, size_t size,
                      size_t from) {
    for (size_t pos = from; pos < bytes.size(); pos += size)
        out.push_back({kBlockData, 0, std::string(bytes.substr(pos, size))});
}

} // namespace

// Lays out start byte, type, file number, index, payload, check byte and end byte, still without
// escaping.
std::string blockBytes(const StreamBlock &block, uint32_t index) {
    std::string out;
    out.reserve(block.payload.size() + kBlockOverhead);
    out += static_cast<char>(kBlockStart);
    out += static_cast<char>(block.type);
    putLe32(out, block.type == kBlockFileStart ? block.fileNumber : 0);
    putLe32(out, index);
    out += block.payload;
    uint8_t check = 0;
    // XOR over everything between the start byte and the check byte, taken before stuffing, so a
    // receiver has to unescape first.
    for (size_t i = 1; i < out.size(); ++i)
        check ^= static_cast<uint8_t>(out[i]);
    out += static_cast<char>(check);
    out += static_cast<char>(kBlockEnd);
    return out;
}

std::string stuffBlock(std::string_view block) {
    std::string out;
    out.reserve(block.size() + block.size() / 8 + 2);
    for (size_t i = 0; i < block.size(); ++i) {
        auto c = static_cast<uint8_t>(block[i]);
        // The outer two bytes are the real delimiters and stay raw. Inside, a byte that looks like
        // a delimiter or an escape becomes the escape byte plus itself XOR 0x20; this includes the
        // check byte.
        bool inner = i > 0 && i + 1 < block.size();
        if (inner && needsEscape(c)) {
            out += static_cast<char>(kBlockEscape);
            out += static_cast<char>(c ^ 0x20);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Type 4 is confirmed by 0x14, while a type without a case of its own gets the plain 0x10.
uint8_t confirmationCode(uint8_t type) {
    switch (type) {
    case 1:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
        return static_cast<uint8_t>(0x10 | type);
    default:
        return 0x10;
    }
}

// The bytes between the code and the end byte stay zero; feed does not look at them.
std::string confirmation(uint8_t code) {
    std::string out(kConfirmationSize, '\0');
    out[0] = static_cast<char>(kBlockStart);
    out[1] = static_cast<char>(code);
    out[kConfirmationSize - 1] = static_cast<char>(kBlockEnd);
    return out;
}

std::vector<StreamBlock> exportBlocks(const ExportContent &content, size_t payloadBytes) {
    size_t size = std::max<size_t>(payloadBytes, 1);
    std::vector<StreamBlock> out;
    out.push_back({kBlockExportStart, 0, {}});
    addPayloadBlocks(out, content.period, size, 0);
    for (const auto &[number, bytes] : content.files) {
        // The first part of a file rides in its start block, so the data blocks continue from
        // there. With a size of 1000, a file of 2500 bytes gives a start block with 1000, data
        // blocks with 1000 and 500, and an end block.
        out.push_back({kBlockFileStart, number, bytes.substr(0, size)});
        addPayloadBlocks(out, bytes, size, size);
        out.push_back({kBlockFileEnd, 0, {}});
    }
    out.push_back({kBlockExportEnd, 0, {}});
    return out;
}

bool isSignRepRequest(std::string_view data) { return data.ends_with(",SignRep"); }

std::optional<AnafSelection> signRepSelection(int command, std::string_view data,
                                              const AnafFiles &files) {
    if (!isSignRepRequest(data))
        return std::nullopt;
    // Cuts off the 8 characters of ",SignRep", so "1,5,SignRep" leaves "1,5".
    auto parts = split(data.substr(0, data.size() - 8), ',');
    if (parts.size() != 2)
        return std::nullopt;
    // Command 73 takes Z numbers and 94 takes dates as DDMMYY. Other commands give no selection.
    if (command == 73) {
        auto from = parseUnsigned(parts[0]);
        auto to = parseUnsigned(parts[1]);
        if (!from || !to)
            return std::nullopt;
        return files.selectByZ(*from, *to);
    }
    if (command == 94) {
        if (parts[0].size() != 6 || parts[1].size() != 6)
            return std::nullopt;
        auto from = DeviceTime::parseDate(parts[0]);
        auto to = DeviceTime::parseDate(parts[1]);
        if (!from || !to)
            return std::nullopt;
        // A parsed date means midnight, so without endOfDay the reports closed during the last day
        // would be left out.
        return files.selectByDate(*from, to->endOfDay());
    }
    return std::nullopt;
}

morvane::Result<ExportContent> exportContent(AnafFiles &files, const AnafSelection &selection) {
    ExportContent content;
    for (auto &copy : TRY(files.filesOf(selection))) {
        if (copy.target == "period") {
            content.period = std::move(copy.bytes);
        } else {
            auto number = parseUnsigned(std::string_view(copy.target).substr(1));
            // Skips the letter in front of the number, as in "Z12".
            content.files.emplace_back(static_cast<uint32_t>(number.value_or(0)),
                                       std::move(copy.bytes));
        }
    }
    return content;
}

// Settling at once lets an empty block list count as finished before the first write.
DaisyStream::DaisyStream(std::vector<StreamBlock> blocks, StreamOptions options)
    : blocks_(std::move(blocks)), options_(options) {
    settle();
}

// A finished stream that has a trailer is not over until takeWrites has handed the trailer out.
bool DaisyStream::over() const {
    return phase_ == Phase::Stopped || phase_ == Phase::Aborted ||
           (phase_ == Phase::Finished && (trailerSent_ || trailer_.empty()));
}

void DaisyStream::settle() {
    if (phase_ != Phase::Sending)
        return;
    // The end is tested first, so a stopAfter equal to the number of blocks finishes normally.
    if (next_ >= blocks_.size())
        phase_ = Phase::Finished;
    else if (options_.stopAfter && next_ >= *options_.stopAfter)
        phase_ = Phase::Stopped;
}

std::vector<std::string> DaisyStream::takeWrites() {
    if (phase_ == Phase::Finished) {
        if (trailerSent_ || trailer_.empty())
            return {};
        trailerSent_ = true;
        return {trailer_};
    }
    if (phase_ != Phase::Sending)
        return {};
    std::string wire = stuffBlock(blockBytes(blocks_[next_], static_cast<uint32_t>(next_)));
    // The leading bytes go out with the first attempt at block 0 and are not repeated on a resend.
    if (next_ == 0 && resends_ == 0)
        wire = leading_ + wire;
    phase_ = Phase::Waiting;
    // Splits one block per stream at most: the first one from splitFrom on that holds an escape
    // byte. The cut falls right after it, so the escape and the byte it belongs to arrive in
    // separate writes. The search skips the leading bytes.
    if (!split_ && options_.splitFrom && next_ >= *options_.splitFrom) {
        size_t start = next_ == 0 && resends_ == 0 ? leading_.size() : 0;
        size_t at = wire.find(static_cast<char>(kBlockEscape), start);
        if (at != std::string::npos) {
            split_ = {next_, at + 1};
            return {wire.substr(0, at + 1), wire.substr(at + 1)};
        }
    }
    return {std::move(wire)};
}

// Input may arrive in any pieces. Bytes before a start byte are dropped, and an incomplete
// confirmation waits for the next call. Once one is handled the phase changes and the loop ends,
// so whatever follows stays buffered.
void DaisyStream::feed(std::string_view bytes) {
    input_.append(bytes);
    while (phase_ == Phase::Waiting) {
        size_t start = input_.find(static_cast<char>(kBlockStart));
        if (start == std::string::npos) {
            input_.clear();
            return;
        }
        input_.erase(0, start);
        if (input_.size() < kConfirmationSize)
            return;
        if (static_cast<uint8_t>(input_[kConfirmationSize - 1]) != kBlockEnd) {
            input_.erase(0, 1); // not a confirmation: look for the next start byte
            continue;
        }
        auto code = static_cast<uint8_t>(input_[1]);
        input_.erase(0, kConfirmationSize);
        confirmed(code);
    }
}

void DaisyStream::confirmed(uint8_t code) {
    confirmations_.push_back(code);
    // A wrong code sends the same block again, as next_ does not move. With maxResends at 2, the
    // third wrong code in a row aborts; a right one resets the count, but not the total.
    if (code != confirmationCode(blocks_[next_].type)) {
        ++totalResends_;
        phase_ = ++resends_ > options_.maxResends ? Phase::Aborted : Phase::Sending;
        return;
    }
    resends_ = 0;
    ++next_;
    phase_ = Phase::Sending;
    settle();
}

json DaisyStream::state() const {
    // Indexed by the phase value, so the order here must follow the declaration of Phase.
    static constexpr const char *kPhases[] = {"sending", "waiting", "finished", "stopped",
                                              "aborted"};
    json codes = json::array();
    for (auto c : confirmations_)
        codes.push_back(c);
    json out = {{"phase", kPhases[static_cast<int>(phase_)]},
                {"blocks", blocks_.size()},
                {"confirmed", next_},
                {"resends", totalResends_},
                {"confirmations", std::move(codes)}};
    if (split_)
        out["split"] = {{"block", split_->first}, {"firstWrite", split_->second}};
    return out;
}

} // namespace devsim::store
