// A Datecs electronic journal behind the fake device: command 125 selects a document and reads
// its text lines or records chunk by chunk, each chunk one answer, then "-100003".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "morvane/core/text.h"
#include "morvane/testing/device/fake_device.h"

namespace morvane::device::testing {

struct JournalDocument {
    // The select answer's data after the result code ("17\tA\tB\t07-03-25 14:05:09\t1\t12\t").
    std::string metadata;
    // One answer of "1\t<n>\t" each: its data after the result code.
    std::vector<std::string> lineChunks;
    // One answer of "2\t<n>\t" each.
    std::vector<std::string> recordChunks;
};

class FakeJournal {
public:
    std::map<std::string, JournalDocument> documents;
    // Refuses the select with this code instead (any document).
    std::string selectRefusal;
    // Refuses every reading step with this code instead of the next chunk.
    std::string readRefusal;
    // Answers command 124 with this data (after the result code "0").
    std::string searchAnswer;
    // Answers the print sub-command "3": documents it knows are printed, others "-105000".
    std::vector<std::string> printed;
    // Other commands are answered "0".
    std::vector<Request> other;

    void attach(FakeDevice &device) {
        device.script = [this](FakeDevice &d, const Request &r) { answer(d, r); };
    }

private:
    void answer(FakeDevice &d, const Request &r) {
        if (r.cmd == 124)
            return d.answer(r, "0\t" + searchAnswer);
        if (r.cmd != 125) {
            other.push_back(r);
            return d.answer(r, "0\t");
        }
        auto parts = split(r.data, "\t");
        std::string sub = parts.size() > 0 ? parts[0] : "";
        std::string number = parts.size() > 1 ? parts[1] : "";
        auto doc = documents.find(number);
        if (sub == "0") {
            if (!selectRefusal.empty())
                return d.answer(r, selectRefusal + "\t");
            if (doc == documents.end())
                return d.answer(r, "-105000\t");
            cursor_[number] = 0;
            return d.answer(r, "0\t" + doc->second.metadata);
        }
        if (sub == "3") {
            if (doc == documents.end())
                return d.answer(r, "-105000\t");
            printed.push_back(number);
            return d.answer(r, "0\t");
        }
        if (!readRefusal.empty())
            return d.answer(r, readRefusal + "\t");
        if (doc == documents.end())
            return d.answer(r, "-100003\t");
        const auto &chunks = sub == "1" ? doc->second.lineChunks : doc->second.recordChunks;
        size_t &at = cursor_[number];
        if (at >= chunks.size())
            return d.answer(r, "-100003\t");
        d.answer(r, "0\t" + chunks[at++]);
    }

    std::map<std::string, size_t> cursor_;
};

} // namespace morvane::device::testing
