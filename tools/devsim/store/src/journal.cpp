/*
 * Stores journal documents under consecutive numbers and converts them to and from JSON. append is
 * the one way in: it checks a document, fills in its numbers and moves the open Z forward, and
 * load sends documents through it so that saved state meets the same rules. toJson writes a state
 * that load can replay, while summary and documentJson give views for inspection. find depends on
 * the numbering, because it turns a number into an index by subtracting first_.
 */
#include "devsim/store/journal.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "devsim/store/encoding.h"

namespace devsim::store {

using morvane::errorf;
using nlohmann::json;

std::string Document::timeText() const { return time.text() + (dst ? " DST" : ""); }

// The receipt is padded to four digits and the Z is not: Z 12 with receipt 34 gives "120034".
// lookup compares this text with what the caller sent.
std::string Document::receiptKey() const { return fmt::format("{}{:04d}", zNumber, receiptNumber); }

namespace {

// The word in what goes into the messages and also decides on the control byte test, so changing
// "line" at the caller would switch that test off.
morvane::Status checkItems(const std::vector<std::string> &items, std::string_view what) {
    for (size_t i = 0; i < items.size(); ++i) {
        const auto &item = items[i];
        if (item.size() > kMaxJournalItemBytes)
            return errorf(fmt::format("journal: {} {} is longer than {} bytes", what, i + 1,
                                      kMaxJournalItemBytes));
        if (what == "line") {
            // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative,
            // count as below 0x20 and make accented letters fail.
            for (unsigned char c : item)
                if (c < 0x20 || c == 0x7F)
                    return errorf(
                        fmt::format("journal: line {} holds the control byte 0x{:02X}", i + 1, c));
        }
    }
    return {};
}

} // namespace

// All checks come before the first change to a member, so a refused document uses up no number and
// leaves the open Z alone. A zNumber of 0 means the Z now open.
morvane::Result<uint64_t> Journal::append(Document doc) {
    if (doc.zNumber == 0)
        doc.zNumber = openZ_;
    // Only going back is refused. A higher Z is accepted and becomes the open one, so Z numbers
    // never fall along the journal.
    if (doc.zNumber < openZ_)
        return errorf(fmt::format("journal: document of Z {} after Z {} was closed", doc.zNumber,
                                  openZ_ - 1));
    // select builds six metadata fields and cuts them to this count, so a larger value would add
    // empty fields there.
    if (doc.metadataFields < 4 || doc.metadataFields > 6)
        return errorf("journal: metadataFields must be 4, 5 or 6");
    if (auto st = checkItems(doc.lines, "line"); !st)
        return st.error();
    // Records are sent as base64, which turns 3 bytes into 4 characters, so the limit is applied
    // to the encoded length.
    for (const auto &r : doc.records)
        if (base64Encode(r).size() > kMaxJournalItemBytes)
            return errorf("journal: a record is too long for a frame");
    // A receipt number of 0 asks for the next one in the same Z. The backward walk may stop at the
    // first document of another Z because a Z's documents lie together. After receipts 1 and 2 and
    // a non-fiscal document, the next receipt gets 3; the first one in a new Z gets 1.
    if (doc.fiscal() && doc.receiptNumber == 0) {
        uint64_t last = 0;
        for (auto it = docs_.rbegin(); it != docs_.rend() && it->zNumber == doc.zNumber; ++it)
            if (it->fiscal()) {
                last = it->receiptNumber;
                break;
            }
        doc.receiptNumber = last + 1;
    }
    if (!doc.fiscal())
        doc.receiptNumber = 0;
    // Taken before the push, so that the number belongs to the slot the document is about to fill.
    doc.number = nextNumber();
    // A Z report closes its own Z: after the report of Z 5 the open one is Z 6, and a later
    // document for Z 5 is refused.
    openZ_ = doc.type == kTypeZReport ? doc.zNumber + 1 : doc.zNumber;
    docs_.push_back(std::move(doc));
    return docs_.back().number;
}

// With first_ at 100 and three documents, numbers 100 to 102 are found and 101 is at index 1. The
// bounds are tested first because the unsigned subtraction would wrap for a number below first_.
const Document *Journal::find(uint64_t number) const {
    if (number < first_ || number >= nextNumber())
        return nullptr;
    return &docs_[number - first_];
}

namespace {

// A null counts as absent, and so does any key looked up in a value that is not an object. A value
// of the wrong type becomes an error naming the key instead of an exception.
template <class T> morvane::Result<T> field(const json &obj, const char *key, T fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return fallback;
    try {
        return it->get<T>();
    } catch (const json::exception &e) {
        return errorf(fmt::format("journal: field \"{}\": {}", key, e.what()));
    }
}

std::vector<std::string> fillLines(uint64_t count, uint64_t length) {
    std::vector<std::string> out;
    out.reserve(count);
    for (uint64_t i = 1; i <= count; ++i) {
        std::string line = fmt::format("{:06d} ", i);
        line.resize(std::max<size_t>(length, line.size()), 'X');
        line.resize(length);
        out.push_back(std::move(line));
    }
    return out;
}

// Texts of a state file as the device's bytes: "utf-8" keeps the text's own bytes, "iso-8859-2"
// writes it in that charset, "latin1" takes one byte per code point.
morvane::Result<std::vector<std::string>> deviceTexts(const json &j, const char *key,
                                                      const std::string &encoding) {
    auto texts = TRY(field<std::vector<std::string>>(j, key, {}));
    for (auto &text : texts) {
        if (encoding == "iso-8859-2")
            text = TRY(utf8ToLatin2(text));
        else if (encoding == "latin1")
            text = TRY(utf8ToLatin1(text));
    }
    return texts;
}

// The "number" that documentToJson writes is not read here, since append numbers documents by
// their order in the list.
morvane::Result<Document> documentFromJson(const json &j) {
    if (!j.is_object())
        return errorf("journal: a document must be an object");
    Document doc;
    auto timeText = TRY(field<std::string>(j, "time", "01-01-25 00:00:00"));
    auto time = DeviceTime::parseAny(timeText);
    if (!time)
        return errorf("journal: invalid document time " + timeText);
    doc.time = *time;
    // Either source is enough, so a time copied from timeText(), with its " DST" ending, keeps the
    // mark without a separate flag.
    doc.dst = TRY(field<bool>(j, "dst", false)) || timeText.ends_with(" DST");
    doc.type = TRY(field<int>(j, "type", kTypeNonFiscal));
    // Zero for the Z or the receipt is left for append to fill in.
    doc.zNumber = TRY(field<uint64_t>(j, "z", 0));
    doc.receiptNumber = TRY(field<uint64_t>(j, "receipt", 0));
    doc.metadataFields = TRY(field<int>(j, "metadataFields", 6));
    auto encoding = TRY(field<std::string>(j, "encoding", "utf-8"));
    if (encoding != "utf-8" && encoding != "iso-8859-2" && encoding != "latin1")
        return errorf("journal: unknown encoding " + encoding);
    doc.lines = TRY(deviceTexts(j, "lines", encoding));
    // Generated lines follow the given ones and are plain ASCII, so they skip the charset
    // conversion. The length is checked before any line is built, which avoids creating oversized
    // text that append would refuse afterwards.
    if (auto it = j.find("fill"); it != j.end()) {
        auto count = TRY(field<uint64_t>(*it, "count", 0));
        auto length = TRY(field<uint64_t>(*it, "length", 40));
        if (length > kMaxJournalItemBytes)
            return errorf("journal: fill length too long");
        for (auto &line : fillLines(count, length))
            doc.lines.push_back(std::move(line));
    }
    doc.records = TRY(deviceTexts(j, "records", encoding));
    return doc;
}

// Each byte is written as the code point of the same value and the encoding is marked "latin1", so
// loading restores the exact bytes whatever charset the texts first came in.
json documentToJson(const Document &d) {
    json lines = json::array();
    for (const auto &l : d.lines)
        lines.push_back(latin1ToUtf8(l));
    json records = json::array();
    for (const auto &r : d.records)
        records.push_back(latin1ToUtf8(r));
    json out = {{"number", d.number},
                {"time", d.time.text()},
                {"dst", d.dst},
                {"type", d.type},
                {"z", d.zNumber},
                {"receipt", d.receiptNumber},
                {"encoding", "latin1"},
                {"lines", std::move(lines)},
                {"records", std::move(records)}};
    // Six is the default when loading, so it can be left out.
    if (d.metadataFields != 6)
        out["metadataFields"] = d.metadataFields;
    return out;
}

} // namespace

morvane::Status Journal::load(const json &given) {
    // A plain list is the documents alone.
    json state = given.is_array() ? json{{"documents", given}} : given;
    if (!state.is_object())
        return errorf("journal: the state must be an object or a list");
    JournalOptions options;
    // Chunk sizes missing from the state keep their current values instead of falling back to the
    // built-in ones.
    options.lineChunkBytes = TRY(field<size_t>(state, "lineChunkBytes", options_.lineChunkBytes));
    options.recordChunkBytes =
        TRY(field<size_t>(state, "recordChunkBytes", options_.recordChunkBytes));
    Journal fresh(options);
    // Both must be set before the first append, which numbers documents from first_ and checks
    // them against openZ_.
    fresh.first_ = TRY(field<uint64_t>(state, "firstNumber", 1));
    fresh.openZ_ = TRY(field<uint64_t>(state, "firstZ", 1));
    if (fresh.first_ == 0 || fresh.openZ_ == 0)
        return errorf("journal: firstNumber and firstZ start at 1");
    auto docs = state.find("documents");
    if (docs != state.end()) {
        if (!docs->is_array())
            return errorf("journal: documents must be a list");
        // The first bad document ends the load, and its place, counted from 1, is put into the
        // error. The journal is replaced only after the loop, so it keeps its old content in that
        // case.
        for (size_t i = 0; i < docs->size(); ++i) {
            auto doc = documentFromJson((*docs)[i]);
            if (!doc)
                return morvane::Error::wrap(doc.error(), fmt::format("document {}", i + 1));
            auto added = fresh.append(std::move(*doc));
            if (!added)
                return morvane::Error::wrap(added.error(), fmt::format("document {}", i + 1));
        }
    }
    *this = std::move(fresh);
    return {};
}

json Journal::toJson() const {
    json docs = json::array();
    for (const auto &d : docs_)
        docs.push_back(documentToJson(d));
    // firstZ is the Z of the oldest document, not the open one, because load replays from the
    // start. With documents of Z 3 and Z 4 and Z 5 open, writing 5 would make load refuse the
    // first document.
    return {{"firstNumber", first_},
            {"firstZ", docs_.empty() ? openZ_ : docs_.front().zNumber},
            {"lineChunkBytes", options_.lineChunkBytes},
            {"recordChunkBytes", options_.recordChunkBytes},
            {"documents", std::move(docs)}};
}

// Bytes are counted on the stored lines, without separators or base64.
json Journal::summary() const {
    json docs = json::array();
    for (const auto &d : docs_) {
        size_t bytes = 0;
        for (const auto &l : d.lines)
            bytes += l.size();
        docs.push_back({{"number", d.number},
                        {"time", d.timeText()},
                        {"type", d.type},
                        {"z", d.zNumber},
                        {"receipt", d.receiptNumber},
                        {"lines", d.lines.size()},
                        {"bytes", bytes},
                        {"records", d.records.size()}});
    }
    return {{"nextNumber", nextNumber()}, {"openZ", openZ_}, {"documents", std::move(docs)}};
}

// An unknown number gives JSON null. Texts are base64 because stored bytes need not be valid
// UTF-8, which JSON strings must be when dumped.
json Journal::documentJson(uint64_t number) const {
    const Document *d = find(number);
    if (!d)
        return nullptr;
    json lines = json::array();
    for (const auto &l : d->lines)
        lines.push_back(base64Encode(l));
    json records = json::array();
    for (const auto &r : d->records)
        records.push_back(base64Encode(r));
    return {{"number", d->number},
            {"time", d->timeText()},
            {"type", d->type},
            {"z", d->zNumber},
            {"receipt", d->receiptNumber},
            {"linesBase64", std::move(lines)},
            {"recordsBase64", std::move(records)}};
}

} // namespace devsim::store
