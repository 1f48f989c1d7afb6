/*
 * Turns Z records into signed files and serves them through a tab-separated command. Option 0
 * selects a range or a single file; option 1 first answers with a name and a size, then hands out
 * base64 chunks until the no-more-data code. The selected range, file and running transfer are
 * shared state, so what a read returns depends on the selection before it, and a successful
 * selection drops the running transfer. Armed faults change names, sizes, chunks or refusals along
 * the way.
 */
#include "devsim/store/anaf_files.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "devsim/store/encoding.h"

namespace devsim::store {

using morvane::errorf;
using nlohmann::json;

namespace {

// Record 12 becomes "Z12". File copies, read counters and faults are matched by this key, and
// exportContent cuts the first letter off to get the number back.
std::string zTarget(uint64_t z) { return "Z" + std::to_string(z); }

} // namespace

AnafFiles::AnafFiles(const FiscalMemory &memory, std::shared_ptr<AnafSigner> signer,
                     AnafIdentity identity, AnafOptions options)
    : memory_(&memory), signer_(std::move(signer)), identity_(std::move(identity)),
      options_(options) {}

// The bounds are the closing times of the first and last record found, so they keep their defaults
// when nothing matches.
AnafSelection AnafFiles::selectByZ(uint64_t from, uint64_t to) const {
    AnafSelection s;
    auto records = memory_->byZ(from, to);
    for (const auto *r : records)
        s.zNumbers.push_back(r->zNumber);
    if (!records.empty()) {
        s.from = records.front()->closedAt;
        s.to = records.back()->closedAt;
    }
    return s;
}

// Both ends are inclusive. The bounds stay as requested even if no record falls between them,
// unlike in selectByZ.
AnafSelection AnafFiles::selectByDate(const DeviceTime &from, const DeviceTime &to) const {
    AnafSelection s;
    s.from = from;
    s.to = to;
    for (const auto &r : memory_->records())
        if (r.closedAt >= from && r.closedAt <= to)
            s.zNumbers.push_back(r.zNumber);
    return s;
}

// Creates a signer on first use if none was passed in and keeps it, so later files carry the same
// key. A failed creation leaves signer_ empty and the next call tries again.
morvane::Result<std::shared_ptr<AnafSigner>> AnafFiles::signer() {
    if (!signer_)
        signer_ = TRY(AnafSigner::create(identity_.serialNumber));
    return signer_;
}

// Signing the same XML twice would give different bytes, because ECDSA signatures are randomised
// and PKCS#7 adds the signing time. The cache, keyed by the whole XML, keeps a file identical
// between a listing and a later read. Failures are not stored.
morvane::Result<std::string> AnafFiles::signCached(const std::string &xml) {
    auto it = signedCache_.find(xml);
    if (it != signedCache_.end())
        return it->second;
    auto signer = TRY(this->signer());
    auto der = TRY(signer->sign(xml));
    signedCache_.emplace(xml, der);
    return der;
}

morvane::Result<std::string> AnafFiles::zFile(const ZRecord &z) {
    return signCached(zReportXml(identity_, z));
}

// Numbers that memory no longer finds are skipped, so the period document covers just the records
// at hand.
morvane::Result<std::string> AnafFiles::periodFile(const AnafSelection &selection) {
    std::vector<const ZRecord *> records;
    for (auto z : selection.zNumbers)
        if (const auto *r = memory_->find(z))
            records.push_back(r);
    return signCached(periodXml(identity_, selection.from, selection.to, records));
}

// Gives the Z files in selection order and the period file last: Z3, Z4, period. One failed
// signature fails the whole call.
morvane::Result<std::vector<AnafFileCopy>> AnafFiles::filesOf(const AnafSelection &selection) {
    std::vector<AnafFileCopy> out;
    for (auto z : selection.zNumbers) {
        const ZRecord *r = memory_->find(z);
        if (!r)
            continue;
        auto bytes = TRY(zFile(*r));
        out.push_back({zTarget(z), {zFileDeviceName(*r), zFileSaveAs(*r)}, std::move(bytes)});
    }
    // Without any record there is no period file either; selectName relies on this to refuse the
    // export name.
    if (out.empty())
        return out;
    auto period = TRY(periodFile(selection));
    out.push_back(
        {"period", {periodFileDeviceName(selection.from), kPeriodFileName}, std::move(period)});
    return out;
}

// Changes the faults it looks at, so call it once per command. With skip at 2, the fault lets two
// commands pass and can refuse from the third on; meanwhile the faults after it still get their
// turn.
std::optional<Answer> AnafFiles::accessDenied() {
    for (auto &f : faults_) {
        if (f.kind != AnafFaultKind::AccessDenied)
            continue;
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        if (takeOccurrence(f))
            return Answer::refuse(kCodeAccessDenied);
    }
    return std::nullopt;
}

Answer AnafFiles::command128(std::string_view data) {
    // Runs before parsing, so even a malformed command counts against a skip or an occurrence.
    if (auto denied = accessDenied())
        return *denied;
    auto f = splitFields(data);
    if (f.empty())
        return Answer::refuse(syntaxErrorCode(1));
    if (f[0] == "0")
        return select(f);
    if (f[0] == "1")
        return next();
    return Answer::refuse(syntaxErrorCode(1));
}

// The field count decides the meaning: two fields name a file, three give a range. A trailing tab
// adds no field, so a name sent with one still counts as two.
Answer AnafFiles::select(const std::vector<std::string> &f) {
    if (f.size() == 2)
        return selectName(f[1]);
    if (f.size() != 3)
        return Answer::refuse(syntaxErrorCode(2));
    // A date is tried first, then a Z number, and the second bound must be of the same kind as the
    // first. Bounds of "5" and a date are refused with -112103.
    if (auto from = DeviceTime::parse(f[1])) {
        auto to = DeviceTime::parse(f[2]);
        if (!to)
            return Answer::refuse(syntaxErrorCode(3));
        range_ = selectByDate(*from, *to);
    } else if (auto zFrom = parseUnsigned(f[1])) {
        auto zTo = parseUnsigned(f[2]);
        if (!zTo)
            return Answer::refuse(syntaxErrorCode(3));
        range_ = selectByZ(*zFrom, *zTo);
    } else {
        return Answer::refuse(syntaxErrorCode(2));
    }
    // From here on reads return the list. The old file and transfer have to go, otherwise next()
    // would carry on with the previous chunks.
    listSelected_ = true;
    file_.reset();
    transfer_.reset();
    return Answer::accept();
}

// Looks in the current range first and then through all records, so a Z file can be selected
// without a range or from outside it. A refusal leaves the earlier selection and transfer
// untouched.
Answer AnafFiles::selectName(const std::string &name) {
    std::optional<AnafFileCopy> found;
    // The export name of the period file stands for the period file of the last range; a range
    // without any Z report has none, which the device refuses as access denied.
    const bool periodExport = name == kPeriodExportName;
    if (range_) {
        auto files = filesOf(*range_);
        if (!files)
            return Answer::refuse(kCodeGeneralError);
        for (auto &copy : *files)
            if (copy.entry.deviceName == name || (periodExport && copy.target == "period"))
                found = std::move(copy);
        if (periodExport && !found)
            return Answer::refuse(kCodeAccessDenied);
    }
    if (!found) {
        for (const auto &r : memory_->records()) {
            if (zFileDeviceName(r) != name)
                continue;
            auto bytes = zFile(r);
            if (!bytes)
                return Answer::refuse(kCodeGeneralError);
            found = AnafFileCopy{zTarget(r.zNumber), {name, zFileSaveAs(r)}, std::move(*bytes)};
        }
    }
    // The period export name can end up here too, when no range has been selected yet.
    if (!found)
        return Answer::refuse(badValueCode(2));
    // Counts the selection itself, whether or not the chunks are fetched afterwards.
    ++reads_[found->target];
    file_ = std::move(found);
    listSelected_ = false;
    transfer_.reset();
    return Answer::accept();
}

// Needs range_ to be set, which next() checks before it starts a transfer.
morvane::Result<std::string> AnafFiles::listBytes() {
    auto files = TRY(filesOf(*range_));
    std::vector<AnafListEntry> entries;
    for (auto &copy : files) {
        // takeOccurrence is asked last, so a fault meant for another file is not touched. Only the
        // save name is replaced; the device name stays, and the file can still be selected by it.
        for (auto &fault : faults_)
            if (fault.kind == AnafFaultKind::UnsafeName && faultTargets(fault, copy.target) &&
                takeOccurrence(fault))
                copy.entry.saveAs = fault.saveAs;
        entries.push_back(copy.entry);
    }
    return listXml(entries);
}

// Has to run after the true size is declared and before the bytes are encoded, since it may
// overwrite both. Several faults can act on one transfer; where two set the same value, the later
// one wins.
void AnafFiles::armFaults(Transfer &t, std::string &bytes) {
    size_t declared = bytes.size();
    for (auto &fault : faults_) {
        if (!faultTargets(fault, t.target))
            continue;
        switch (fault.kind) {
        case AnafFaultKind::FailTimes:
            if (t.target == "list" || !takeOccurrence(fault))
                break;
            if (fault.mode == "corrupt") {
                // Keeps the length, so the declared size still fits and just the content is wrong.
                bytes.assign(bytes.size(), '\xAA');
            } else {
                // Refuses halfway through. 3000 bytes make 4000 base64 characters; at 1000 per
                // chunk that is 4 chunks, so refuseAt is 2 and the third chunk request is refused.
                // The lower limit of 1 avoids a division by zero.
                size_t chunks = (base64Encode(bytes).size() + options_.chunkChars - 1) /
                                std::max<size_t>(options_.chunkChars, 1);
                t.refuseAt = chunks / 2;
                t.refuseCode = fault.code;
            }
            break;
        case AnafFaultKind::WrongSize:
            if (!takeOccurrence(fault))
                break;
            // A literal text wins over the delta. Otherwise 2048 bytes with a delta of -1 are
            // declared as "2047"; the signed cast lets the delta go below zero.
            t.declared = !fault.declared.empty()
                             ? fault.declared
                             : std::to_string(static_cast<int64_t>(declared) + fault.delta);
            break;
        case AnafFaultKind::EmptyChunks:
            if (!takeOccurrence(fault))
                break;
            t.emptyAt = static_cast<size_t>(fault.chunk);
            t.emptyLeft = fault.count;
            break;
        case AnafFaultKind::InvalidBase64:
            if (!takeOccurrence(fault))
                break;
            t.invalidAt = static_cast<size_t>(fault.chunk);
            break;
        default:
            break;
        }
    }
}

morvane::Result<AnafFiles::Transfer> AnafFiles::startTransfer() {
    Transfer t;
    std::string bytes;
    if (listSelected_) {
        t.target = "list";
        t.name = "list.xml";
        bytes = TRY(listBytes());
    } else {
        t.target = file_->target;
        t.name = file_->entry.deviceName;
        bytes = file_->bytes;
        // Appended before the size is taken, so 100 bytes with 3 trailing ones are declared as
        // 103. The list gets none.
        bytes.append(options_.trailingBytes, '\0');
    }
    t.declared = std::to_string(bytes.size());
    armFaults(t, bytes);
    t.base64 = base64Encode(bytes);
    return t;
}

// The first call after a selection answers with name and declared size, the following ones with
// chunks.
Answer AnafFiles::next() {
    if (transfer_)
        return chunk();
    // With nothing to read, the answer is an acceptance without fields instead of a refusal.
    bool emptyRange = listSelected_ && range_ && range_->zNumbers.empty();
    if ((!listSelected_ && !file_) || (listSelected_ && !range_) || emptyRange)
        return Answer::accept();
    auto t = startTransfer();
    if (!t)
        return Answer::refuse(kCodeGeneralError);
    transfer_ = std::move(*t);
    // The last entry belongs to the running transfer; chunk() writes the outcome into it.
    described_.push_back(
        {transfer_->target, transfer_->name, transfer_->declared, transfer_->base64.size()});
    return Answer::accept({transfer_->name, transfer_->declared});
}

Answer AnafFiles::chunk() {
    Transfer &t = *transfer_;
    // Dropping the transfer means the next read starts over with a new description and asks the
    // faults again.
    if (t.refuseAt && *t.refuseAt == t.chunkIndex) {
        described_.back().outcome = "refused " + t.refuseCode;
        Answer refusal = Answer::refuse(t.refuseCode);
        transfer_.reset();
        return refusal;
    }
    // Neither the position nor the index moves here, so no data is lost: a count of 2 at chunk 3
    // gives two empty answers and then chunk 3 itself.
    if (t.emptyAt && *t.emptyAt == t.chunkIndex && t.emptyLeft > 0) {
        --t.emptyLeft;
        return Answer::accept({""});
    }
    // The transfer is kept at its end, so further reads repeat this code until something new is
    // selected.
    if (t.pos >= t.base64.size()) {
        described_.back().outcome = "complete";
        return Answer::refuse(kCodeNoMoreData);
    }
    std::string text = t.base64.substr(t.pos, std::max<size_t>(options_.chunkChars, 1));
    // The text has at least one character here, because the end was checked above.
    if (t.invalidAt && *t.invalidAt == t.chunkIndex)
        text[0] = '*';
    t.pos += text.size();
    ++t.chunkIndex;
    return Answer::accept({std::move(text)});
}

// Returns a copy of the first fault of this kind that still grants an occurrence.
std::optional<AnafFault> AnafFiles::takeFault(AnafFaultKind kind) {
    for (auto &f : faults_)
        if (f.kind == kind && takeOccurrence(f))
            return f;
    return std::nullopt;
}

int AnafFiles::reads(std::string_view target) const {
    auto it = reads_.find(std::string(target));
    return it == reads_.end() ? 0 : it->second;
}

json AnafFiles::state() const {
    json selection = nullptr;
    if (range_)
        selection = {{"zNumbers", range_->zNumbers},
                     {"from", range_->from.text()},
                     {"to", range_->to.text()}};
    json transfers = json::array();
    for (const auto &d : described_)
        transfers.push_back({{"target", d.target},
                             {"name", d.name},
                             {"declared", d.declared},
                             {"base64Chars", d.size},
                             {"outcome", d.outcome}});
    json faults = json::array();
    for (const auto &f : faults_)
        faults.push_back(AnafFaultJson(f));
    return {{"selection", std::move(selection)},
            {"fileSelected", file_ ? json(file_->entry.deviceName) : json(nullptr)},
            {"transfers", std::move(transfers)},
            {"reads", reads_},
            {"faults", std::move(faults)}};
}

} // namespace devsim::store
