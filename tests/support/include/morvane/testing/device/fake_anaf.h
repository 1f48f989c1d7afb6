// The ANAF side of a scripted device for the export tests: a Datecs device that keeps its
// command 128 selection and hands out a list and files in base64 chunks, and a Daisy device
// that streams stuffed blocks after its ",SignRep" report, one block per confirmation. Both
// are written from the device's side of the protocol, independently of the driver's code.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morvane/core/text.h"
#include "morvane/testing/device/fake_device.h"
#include "morvane/util/files.h"

namespace morvane::device::testing {

// The names in a folder, sorted; none for a missing folder.
inline std::vector<std::string> namesIn(const std::string &folder) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder))
        return names;
    for (const auto &e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

inline bool hasTemporaryFiles(const std::string &folder) {
    for (const auto &name : namesIn(folder))
        if (name.rfind(".morvane-", 0) == 0)
            return true;
    return false;
}

inline std::string contentOf(const std::string &path) {
    return ReadContentFromFile(path).valueOr("<none>");
}

inline std::string base64Of(std::string_view in) {
    static const char *kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<uint8_t>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            v |= static_cast<uint8_t>(in[i + 2]);
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(i + 1 < in.size() ? kAlphabet[v >> 6 & 63] : '=');
        out.push_back(i + 2 < in.size() ? kAlphabet[v & 63] : '=');
    }
    return out;
}

// A DER SEQUENCE around `content`.
inline std::string derSequence(std::string_view content) {
    std::string out(1, '\x30');
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<char>(n));
    } else if (n < 0x10000) {
        out.push_back('\x82');
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back('\x83');
        out.push_back(static_cast<char>(n >> 16));
        out.push_back(static_cast<char>(n >> 8 & 0xFF));
        out.push_back(static_cast<char>(n & 0xFF));
    }
    out += content;
    return out;
}

// A signed file as the device keeps it: binary signature data around the XML text inside one
// DER object.
inline std::string signedXml(std::string_view body) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AMEF xmlns=\"urn:anaf\">" +
                      std::string(body) + "</AMEF>";
    return derSequence(std::string("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02\xa0\x80", 13) +
                       xml + std::string("\x31\x82\x01\x00\xff\x00\x7d", 7));
}

inline std::string listXml(const std::vector<std::pair<std::string, std::string>> &entries) {
    std::string xml = "<?xml version=\"1.0\"?><list><dir>";
    for (const auto &[name, saveas] : entries)
        xml += "<file name=\"" + name + "\" saveas=\"" + saveas + "\"/>";
    return xml + "</dir></list>";
}

// A Datecs device's command 128 and its firm data (123).
class DatecsAnafDevice {
public:
    explicit DatecsAnafDevice(FakeDevice &device) {
        device.script = [this](FakeDevice &d, const Request &r) { handle(d, r); };
    }

    // The list document, and the files by device name.
    std::string list;
    std::map<std::string, std::string> files;
    size_t chunkSize = 40;
    std::string firmCif = "CIF: RO123";

    // Faults, counted down per read of a file (the "1\t" that describes it).
    std::map<std::string, int> corruptReads; // the file's bytes are not XML
    std::map<std::string, int> refusedReads; // the description is refused with -101014
    // The next descriptions declare these sizes instead of the real one; a file's own
    // description declares its entry here when it has one.
    std::vector<std::string> declaredSizes;
    std::map<std::string, std::string> declaredFor;
    // The next chunk answers carry these texts instead of the next chunk.
    std::vector<std::string> chunkOverrides;
    // Answer codes for the next selections.
    std::vector<std::string> selectionCodes;

    // The data of every command 128, in order.
    std::vector<std::string> seen;
    int descriptionsOf(const std::string &name) const {
        auto it = describedCount_.find(name);
        return it == describedCount_.end() ? 0 : it->second;
    }

private:
    void handle(FakeDevice &d, const Request &r) {
        if (r.cmd == 123)
            return d.answer(r, "0\tDT1\tFN1\tFIRMA\tSTRADA\t" + firmCif + "\t");
        if (r.cmd != 128)
            return d.answer(r, "0\t");
        seen.push_back(r.data);
        if (r.data.rfind("0\t", 0) == 0)
            return select(d, r);
        if (r.data == "1\t")
            return describeOrChunk(d, r);
        d.answer(r, "-100005\t");
    }

    void select(FakeDevice &d, const Request &r) {
        if (!selectionCodes.empty()) {
            std::string code = selectionCodes.front();
            selectionCodes.erase(selectionCodes.begin());
            if (code != "0")
                return d.answer(r, code + "\t");
        }
        auto fields = split(r.data, "\t"); // "0", a, [b], ""
        target_ = fields.size() >= 4 ? std::string() : fields[1];
        described_ = false;
        d.answer(r, "0\t");
    }

    void describeOrChunk(FakeDevice &d, const Request &r) {
        if (!described_)
            return describe(d, r);
        if (!chunkOverrides.empty()) {
            std::string text = chunkOverrides.front();
            chunkOverrides.erase(chunkOverrides.begin());
            return d.answer(r, text);
        }
        if (pos_ >= b64_.size())
            return d.answer(r, "-100003\t");
        std::string chunk = b64_.substr(pos_, chunkSize);
        pos_ += chunk.size();
        d.answer(r, "0\t" + chunk + "\t");
    }

    void describe(FakeDevice &d, const Request &r) {
        std::string content = list;
        std::string name = "list.xml";
        if (!target_.empty()) {
            name = target_;
            ++describedCount_[target_];
            if (countDown(refusedReads, target_))
                return d.answer(r, "-101014\t");
            auto it = files.find(target_);
            if (it == files.end())
                return d.answer(r, "-105000\t");
            content =
                countDown(corruptReads, target_) ? std::string(it->second.size(), 'x') : it->second;
        }
        described_ = true;
        b64_ = base64Of(content);
        pos_ = 0;
        std::string size = std::to_string(content.size());
        if (auto own = declaredFor.find(target_); own != declaredFor.end()) {
            size = own->second;
        } else if (!declaredSizes.empty()) {
            size = declaredSizes.front();
            declaredSizes.erase(declaredSizes.begin());
        }
        d.answer(r, "0\t" + name + "\t" + size + "\t");
    }

    static bool countDown(std::map<std::string, int> &faults, const std::string &name) {
        auto it = faults.find(name);
        if (it == faults.end() || it->second == 0)
            return false;
        --it->second;
        return true;
    }

    std::string target_;
    bool described_ = false;
    std::string b64_;
    size_t pos_ = 0;
    std::map<std::string, int> describedCount_;
};

// One Daisy stream block before stuffing: 7E, type, the file number (little-endian), four
// bytes, the payload, one byte, 7C.
inline std::string daisyBlock(int type, std::string_view payload = {}, uint32_t number = 0) {
    std::string b(1, '\x7e');
    b.push_back(static_cast<char>(type));
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<char>(number >> (8 * i) & 0xFF));
    b += std::string(4, '\0');
    b += payload;
    b.push_back('\0');
    b.push_back('\x7c');
    return b;
}

// The wire form of a block: every 7C, 7D and 7E between its first and last byte escaped.
inline std::string stuffed(std::string_view block) {
    std::string out(1, block.front());
    for (size_t i = 1; i + 1 < block.size(); ++i) {
        auto c = static_cast<uint8_t>(block[i]);
        if (c == 0x7C || c == 0x7D || c == 0x7E) {
            out.push_back('\x7d');
            out.push_back(static_cast<char>(c ^ 0x20));
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back(block.back());
    return out;
}

// A Daisy device's command 153, its report request and the stream: each entry of `stream` is
// sent as the reads of one block (several texts make several reads) once the previous block
// is confirmed; the first goes out after the report request.
class DaisyStreamDevice {
public:
    explicit DaisyStreamDevice(FakeDevice &device) {
        device.script = [this](FakeDevice &d, const Request &r) { handle(d, r); };
    }

    std::vector<std::vector<std::string>> stream;
    // Sent in front of the first block, in its first read (the device's answer frame).
    std::string beforeFirstBlock;
    // The answer data of command 153.
    std::string initAnswer = "P";
    std::string initStatus;

    std::vector<int> confirmations;
    std::vector<Request> reports;
    int inits = 0;

    // Queues one block of the stream, each block in one read.
    void blocks(const std::vector<std::string> &plain) {
        for (const auto &b : plain)
            stream.push_back({stuffed(b)});
    }

private:
    void handle(FakeDevice &d, const Request &r) {
        if (!r.frame.empty() && r.frame[0] == '\x7e') {
            confirmations.push_back(r.frame.size() > 1 ? static_cast<uint8_t>(r.frame[1]) : -1);
            return next(d);
        }
        if (r.cmd == 153) {
            ++inits;
            return d.answer(r, initAnswer, initStatus);
        }
        if (r.cmd == 73 || r.cmd == 94) {
            reports.push_back(r);
            return next(d);
        }
        d.answer(r, "P");
    }

    void next(FakeDevice &d) {
        if (sent_ >= stream.size())
            return;
        const auto &reads = stream[sent_];
        for (size_t i = 0; i < reads.size(); ++i)
            d.send((sent_ == 0 && i == 0 ? beforeFirstBlock : std::string()) + reads[i]);
        ++sent_;
    }

    size_t sent_ = 0;
};

} // namespace morvane::device::testing
