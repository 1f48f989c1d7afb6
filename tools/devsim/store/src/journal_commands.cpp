// Commands 124 and 125 of the electronic journal.

#include <fmt/format.h>

#include "devsim/store/encoding.h"
#include "devsim/store/journal.h"

namespace devsim::store {
namespace {

// Any selection other than "1" and "2" accepts the document, so callers have to check the value
// first, as search does.
bool selectionMatches(const Document &d, std::string_view selection) {
    if (selection == "1")
        return d.fiscal();
    if (selection == "2")
        return d.type == kTypeZReport;
    return true;
}

// How a document is counted in a search of that selection: receipts by their number in the Z,
// Z reports by their own number, everything else by its journal number.
uint64_t searchNumber(const Document &d, std::string_view selection) {
    if (selection == "1")
        return d.receiptNumber;
    if (selection == "2")
        return d.zNumber;
    return d.number;
}

} // namespace

Answer Journal::search(std::string_view data) const {
    auto f = splitFields(data);
    // Short input is filled with empty fields, so a missing one is handled by its own check
    // instead of an index out of range.
    f.resize(3);
    auto from = DeviceTime::parse(f[0]);
    if (!from)
        return Answer::refuse(syntaxErrorCode(1));
    auto to = DeviceTime::parse(f[1]);
    if (!to)
        return Answer::refuse(syntaxErrorCode(2));
    const std::string &selection = f[2];
    if (selection != "0" && selection != "1" && selection != "2")
        return Answer::refuse(syntaxErrorCode(3));
    const Document *first = nullptr;
    const Document *last = nullptr;
    // First and last follow journal order, not time, and all documents are tested, so the result
    // does not depend on times rising along the journal. Both time limits are included.
    for (const auto &d : docs_) {
        if (d.time < *from || d.time > *to || !selectionMatches(d, selection))
            continue;
        if (!first)
            first = &d;
        last = &d;
    }
    if (!first)
        return Answer::refuse(kCodeNoJournalRecords);
    // Two pairs of Z and counted number follow the times. For receipts from number 3 of Z 5 to
    // number 2 of Z 6 they are "5", "3", "6", "2".
    return Answer::accept({from->text(), to->text(), std::to_string(first->zNumber),
                           std::to_string(searchNumber(*first, selection)),
                           std::to_string(last->zNumber),
                           std::to_string(searchNumber(*last, selection))});
}

// The type is checked before the number, so when both are bad the refusal is about field 3.
const Document *Journal::lookup(std::string_view number, std::string_view type,
                                Answer &refusal) const {
    if (type != "0" && type != "1" && type != "2") {
        refusal = Answer::refuse(syntaxErrorCode(3));
        return nullptr;
    }
    auto value = parseUnsigned(number);
    if (!value) {
        refusal = Answer::refuse(syntaxErrorCode(2));
        return nullptr;
    }
    // Set in advance for every miss below. It stays set on a hit too, so the caller must go by the
    // returned pointer, not by this answer.
    refusal = Answer::refuse(kCodeNoJournalRecords);
    if (type == "0")
        return find(*value);
    for (const auto &d : docs_) {
        // The comparison is on text, so receipt 3 of Z 5 is found as "50003" and a leading zero
        // would make it miss.
        if (type == "1" && d.fiscal() && d.receiptKey() == number)
            return &d;
        if (type == "2" && d.type == kTypeZReport && d.zNumber == *value)
            return &d;
    }
    return nullptr;
}

// A failed selection also clears the earlier one, so later reads cannot continue in a document the
// caller has moved away from.
Answer Journal::select(const std::vector<std::string> &f) {
    Answer refusal;
    const Document *d = lookup(f[1], f[2], refusal);
    if (!d) {
        cursor_.reset();
        return refusal;
    }
    // The number is kept as the caller wrote it, and reads must repeat that same text. Lines and
    // records have separate positions, both starting at 0, so they can be read in turn.
    cursor_ = Cursor{static_cast<size_t>(d->number - first_), f[1], 0, 0};
    std::vector<std::string> meta{
        f[1],          std::to_string(d->number), std::to_string(d->zNumber),
        d->timeText(), std::to_string(d->type),   std::to_string(d->zNumber)};
    // append limits the count to 4, 5 or 6, so this only cuts: with 4 the answer ends after the
    // time.
    meta.resize(static_cast<size_t>(d->metadataFields));
    return Answer::accept(std::move(meta));
}

// Moves the caller's position past what was packed, so repeated calls walk through the list until
// they are refused.
Answer Journal::packItems(const std::vector<std::string> &items, size_t &next, size_t budget,
                          bool encode) const {
    if (next >= items.size())
        return Answer::refuse(kCodeNoMoreData);
    Answer a;
    size_t used = 0;
    while (next < items.size()) {
        std::string item = encode ? base64Encode(items[next]) : items[next];
        // The first item goes in even when it exceeds the budget; otherwise the position would
        // never move. Every item costs one extra byte for its separator: with a budget of 100 and
        // items of 40, two take 82 and a third would reach 123.
        if (!a.fields.empty() && used + item.size() + 1 > budget)
            break;
        used += item.size() + 1;
        a.fields.push_back(std::move(item));
        ++next;
    }
    return a;
}

Answer Journal::readLines(const std::vector<std::string> &f) {
    if (!cursor_)
        return Answer::refuse(kCodeNoJournalRecords);
    // A mismatch leaves the cursor as it is, so the right number can still continue the read.
    if (f[1] != cursor_->number)
        return Answer::refuse(badValueCode(2));
    return packItems(docs_[cursor_->index].lines, cursor_->line, options_.lineChunkBytes, false);
}

Answer Journal::readRecords(const std::vector<std::string> &f) {
    if (!cursor_)
        return Answer::refuse(kCodeNoJournalRecords);
    if (f[1] != cursor_->number)
        return Answer::refuse(badValueCode(2));
    // The budget is measured on the base64 text, not on the raw record.
    return packItems(docs_[cursor_->index].records, cursor_->record, options_.recordChunkBytes,
                     true);
}

Journal::Reply Journal::command125(std::string_view data) {
    auto f = splitFields(data);
    f.resize(3);
    Reply reply;
    if (f[0] == "0") {
        reply.answer = select(f);
    } else if (f[0] == "1") {
        reply.answer = readLines(f);
    } else if (f[0] == "2") {
        reply.answer = readRecords(f);
    } else if (f[0] == "3") {
        // lookup writes its refusal straight into the reply and a hit replaces it. The document is
        // handed over in the reply, and the read cursor is not touched, so this can come in the
        // middle of a read.
        const Document *d = lookup(f[1], f[2], reply.answer);
        if (d) {
            reply.answer = Answer::accept();
            reply.printed = *d;
        }
    } else {
        reply.answer = Answer::refuse(syntaxErrorCode(1));
    }
    return reply;
}

} // namespace devsim::store
