// The electronic journal of a Datecs device: every printed document, numbered one after the
// other, with its time, device type, Z number, printed lines (in the device's bytes) and, for
// fiscal receipts, structured records. Commands 124 (search) and 125 (select, read lines, read
// records, print) answer from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "devsim/store/answer.h"
#include "devsim/store/device_time.h"
#include "morvane/core/result.h"

namespace devsim::store {

// Device document types of the journal metadata.
inline constexpr int kTypeFiscalReceipt = 1;
inline constexpr int kTypeZReport = 2;
inline constexpr int kTypeInvoice = 3;   // a fiscal receipt with the customer's tax id
inline constexpr int kTypeNonFiscal = 4; // non-fiscal receipts and X reports

// A frame carries at most this many bytes of one line or one encoded record.
inline constexpr size_t kMaxJournalItemBytes = 60000;

struct Document {
    uint64_t number = 0;
    DeviceTime time;
    bool dst = false; // the time is written followed by " DST"
    int type = kTypeNonFiscal;
    // The Z report the document belongs to: the day it was printed in (a Z report's own number).
    uint64_t zNumber = 0;
    // The number within its Z of a fiscal receipt or invoice ("BF"); 0 for other documents.
    uint64_t receiptNumber = 0;
    std::vector<std::string> lines;
    std::vector<std::string> records; // raw bytes; handed out in Base64
    // How many metadata fields the select answer carries (4 to 6): older firmware sends the
    // time without the document type and Z number.
    int metadataFields = 6;

    bool fiscal() const { return type == kTypeFiscalReceipt || type == kTypeInvoice; }
    std::string timeText() const;
    // The number by which a fiscal receipt is asked for: Z number, then its number in the Z
    // with at least four digits.
    std::string receiptKey() const;
};

struct JournalOptions {
    // Bytes of lines (or encoded records) packed into one answer; a longer item goes alone.
    size_t lineChunkBytes = 400;
    size_t recordChunkBytes = 400;
};

class Journal {
public:
    explicit Journal(JournalOptions options = {}) : options_(options) {}
    const JournalOptions &options() const { return options_; }

    // Appends a document under the next number. A document without a Z number belongs to the
    // open Z; a fiscal receipt without its number in the Z gets the next one there. A Z report
    // closes its Z. Fails for a document out of order (a Z number below the open one), a line
    // with a control byte or an item too long for a frame.
    morvane::Result<uint64_t> append(Document doc);

    // The number the next document will get (the device parameter "nBon").
    uint64_t nextNumber() const { return first_ + docs_.size(); }
    // The Z report the next documents belong to.
    uint64_t openZ() const { return openZ_; }
    const std::vector<Document> &documents() const { return docs_; }
    const Document *find(uint64_t number) const;

    // Replaces the whole journal with the "journal" object of a state file:
    // {"firstNumber": N, "firstZ": Z, "lineChunkBytes": n, "recordChunkBytes": n,
    // "documents": [document, ...]} (or the list of documents alone), each document {"time":
    // "DD-MM-YY hh:mm:ss" | "YYYY-MM-DDThh:mm:ss", "dst": bool, "type": n, "z": n, "receipt": n,
    // "encoding": "utf-8" | "iso-8859-2" | "latin1", "lines": [text, ...], "fill": {"count": n,
    // "length": n}, "records": [text, ...], "metadataFields": n}. The encoding says how the texts
    // become the device's bytes: their UTF-8 bytes, the ISO-8859-2 bytes of the text, or one byte
    // per code point. "fill" adds numbered lines of the given length after the listed ones. On
    // failure nothing changes.
    morvane::Status load(const nlohmann::json &state);
    // The whole journal in the form `load` reads (texts in "latin1").
    nlohmann::json toJson() const;
    // A summary of every document; with a number, that document whole, its lines and records
    // in Base64.
    nlohmann::json summary() const;
    nlohmann::json documentJson(uint64_t number) const;

    // Command 124: data from + TAB + to + TAB + selection + TAB.
    Answer search(std::string_view data) const;
    // Command 125 with its sub-commands "0" (select), "1" (lines), "2" (records), "3" (print).
    struct Reply {
        Answer answer;
        // Set by a print: the document the device prints again.
        std::optional<Document> printed;
    };
    Reply command125(std::string_view data);

private:
    struct Cursor {
        size_t index = 0;
        std::string number;
        size_t line = 0;
        size_t record = 0;
    };

    const Document *lookup(std::string_view number, std::string_view type, Answer &refusal) const;
    Answer select(const std::vector<std::string> &f);
    Answer readLines(const std::vector<std::string> &f);
    Answer readRecords(const std::vector<std::string> &f);
    Answer packItems(const std::vector<std::string> &items, size_t &next, size_t budget,
                     bool encode) const;

    JournalOptions options_;
    uint64_t first_ = 1;
    uint64_t openZ_ = 1;
    std::vector<Document> docs_;
    std::optional<Cursor> cursor_;
};

} // namespace devsim::store
