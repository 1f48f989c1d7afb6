/*
 * Keeps closed Z records in number order and serves them to lookups, JSON state and the report
 * command. Records enter through append, directly or by way of load, and its unbroken numbering is
 * what lets find compute an index. command94 selects records by date, turns them into finished
 * lines in report_, and then hands those out one per follow-up command, with next_ as the read
 * position. Amounts are whole hundredths throughout and become decimal text only on output.
 */
#include "devsim/store/fiscal_memory.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace devsim::store {

using morvane::errorf;
using nlohmann::json;

namespace {

// Splitting off the sign first keeps it when the whole part is zero: -5 gives "-0.05", where -5 /
// 100 alone would give a plain 0. 123456 gives "1234.56".
std::string amountText(int64_t bani) {
    const char *sign = bani < 0 ? "-" : "";
    uint64_t a = static_cast<uint64_t>(bani < 0 ? -bani : bani);
    return fmt::format("{}{}.{:02d}", sign, a / 100, a % 100);
}

// The letter comes from the position, so {10050, 0} gives "A 100.50" and "B 0.00". Zero totals are
// kept, because leaving one out would not shift the letters but would change the number of fields.
std::vector<std::string> groupFields(const std::vector<int64_t> &totals) {
    std::vector<std::string> out;
    for (size_t i = 0; i < totals.size(); ++i)
        out.push_back(fmt::format("{} {}", static_cast<char>('A' + i), amountText(totals[i])));
    return out;
}

// Four digits is the least width, not a limit: Z 7 prints as "Z 0007" and Z 12345 in full.
std::vector<std::string> detailedLine(const ZRecord &r) {
    std::vector<std::string> line{fmt::format("Z {:04d}", r.zNumber), r.closedAt.text(),
                                  fmt::format("BF {}", r.receipts)};
    for (auto &g : groupFields(r.totals))
        line.push_back(std::move(g));
    return line;
}

// Needs at least one record, since front() and back() are read without a check; command94 tests
// for an empty selection before calling.
std::vector<std::string> summaryLine(const std::vector<const ZRecord *> &records) {
    std::vector<int64_t> totals;
    uint64_t receipts = 0;
    for (const auto *r : records) {
        // The sum grows to the widest record seen so far. New slots start at zero, so a record
        // with fewer groups adds nothing to the later ones.
        if (totals.size() < r->totals.size())
            totals.resize(r->totals.size());
        for (size_t i = 0; i < r->totals.size(); ++i)
            totals[i] += r->totals[i];
        receipts += r->receipts;
    }
    // The range is taken from the ends of the list, not from a search for the extremes, so the
    // records must come in ascending order, as byDate returns them.
    std::vector<std::string> line{
        fmt::format("Z {:04d}-{:04d}", records.front()->zNumber, records.back()->zNumber),
        fmt::format("BF {}", receipts)};
    for (auto &g : groupFields(totals))
        line.push_back(std::move(g));
    return line;
}

// A total in lei: a number, or a text with at most two decimals ("100.50").
std::optional<int64_t> amountBani(const json &j) {
    // Rounding is needed because many decimals have no exact double: 1.15 * 100 comes out just
    // below 115, and truncating would lose one hundredth.
    if (j.is_number())
        return std::llround(j.get<double>() * 100);
    if (!j.is_string())
        return std::nullopt;
    auto text = j.get<std::string>();
    // The sign is remembered apart from the digits because the whole part of "-0.50" is 0 and
    // could not carry it.
    bool negative = text.starts_with("-");
    std::string_view digits = std::string_view(text).substr(negative ? 1 : 0);
    auto dot = digits.find('.');
    auto whole = parseUnsigned(digits.substr(0, dot));
    std::string fraction(dot == std::string_view::npos ? "" : digits.substr(dot + 1));
    // At most two decimals pass, so nothing is rounded away silently. An empty fraction is
    // allowed: "100." reads as 100.00.
    if (!whole || fraction.size() > 2 || (!fraction.empty() && !parseUnsigned(fraction)))
        return std::nullopt;
    // Padding on the right gives the digit its place value: "100.5" has fraction "5", which
    // becomes "50" and yields 10050. An empty fraction becomes "00", so stoll has digits to read.
    fraction.resize(2, '0');
    int64_t bani = static_cast<int64_t>(*whole) * 100 + std::stoll(fraction);
    return negative ? -bani : bani;
}

} // namespace

// The first record may carry any number except 0; after that each must be one higher than the
// last, so a memory starting at Z 7 accepts only Z 8 next. A refused record leaves the memory
// unchanged.
morvane::Status FiscalMemory::append(ZRecord record) {
    if (!records_.empty() && record.zNumber != lastZ() + 1)
        return errorf(
            fmt::format("fiscal memory: Z {} does not follow Z {}", record.zNumber, lastZ()));
    if (record.zNumber == 0)
        return errorf("fiscal memory: Z numbers start at 1");
    // The shorter of the two lists is filled with zeros, so one index means the same group in
    // rates and totals.
    if (record.rates.size() < record.totals.size())
        record.rates.resize(record.totals.size());
    if (record.totals.size() < record.rates.size())
        record.totals.resize(record.rates.size());
    records_.push_back(std::move(record));
    return {};
}

// Numbers have no gaps, so the distance from the first one is the index: in a memory starting at Z
// 7, Z 9 is at index 2. The memory keeps ownership of the record.
const ZRecord *FiscalMemory::find(uint64_t zNumber) const {
    if (records_.empty() || zNumber < records_.front().zNumber || zNumber > lastZ())
        return nullptr;
    return &records_[zNumber - records_.front().zNumber];
}

// Both ends are included, and a reversed range gives an empty list. The pointers lead into
// records_, so they must not be kept across an append or a load.
std::vector<const ZRecord *> FiscalMemory::byZ(uint64_t from, uint64_t to) const {
    std::vector<const ZRecord *> out;
    for (const auto &r : records_)
        if (r.zNumber >= from && r.zNumber <= to)
            out.push_back(&r);
    return out;
}

std::vector<const ZRecord *> FiscalMemory::byDate(const DeviceTime &from,
                                                  const DeviceTime &to) const {
    // The time of day in both arguments is ignored, so a Z closed on the first day before the
    // given hour still counts.
    DeviceTime start = from;
    start.hour = start.minute = start.second = 0;
    DeviceTime end = to.endOfDay();
    std::vector<const ZRecord *> out;
    for (const auto &r : records_)
        if (r.closedAt >= start && r.closedAt <= end)
            out.push_back(&r);
    return out;
}

morvane::Status FiscalMemory::load(const json &state) {
    if (!state.is_array())
        return errorf("fiscal memory: the state must be a list");
    // Everything is built in a separate object, so an error in a later record leaves the present
    // memory as it was.
    FiscalMemory fresh;
    try {
        for (const auto &j : state) {
            ZRecord r;
            r.zNumber = j.at("z").get<uint64_t>();
            auto time = DeviceTime::parseAny(j.value("time", "01-01-25 23:00:00"));
            if (!time)
                return errorf(fmt::format("fiscal memory: Z {}: invalid time", r.zNumber));
            r.closedAt = *time;
            r.receipts = j.value("receipts", uint64_t{0});
            // With the default of seven rates, append also widens the totals to seven, so a record
            // given only a number gets seven zero totals.
            r.rates = j.value("rates", std::vector<double>{19, 9, 5, 0, 0, 0, 0});
            for (const auto &t : j.value("totals", json::array())) {
                auto bani = amountBani(t);
                if (!bani)
                    return errorf(fmt::format("fiscal memory: Z {}: invalid total", r.zNumber));
                r.totals.push_back(*bani);
            }
            if (auto st = fresh.append(std::move(r)); !st)
                return st;
        }
    } catch (const json::exception &e) {
        return errorf(std::string("fiscal memory: ") + e.what());
    }
    *this = std::move(fresh);
    return {};
}

// Totals are written as text, which load turns back into the same hundredths without passing
// through a double.
json FiscalMemory::toJson() const {
    json out = json::array();
    for (const auto &r : records_) {
        json totals = json::array();
        for (auto t : r.totals)
            totals.push_back(amountText(t));
        out.push_back({{"z", r.zNumber},
                       {"time", r.closedAt.text()},
                       {"receipts", r.receipts},
                       {"rates", r.rates},
                       {"totals", std::move(totals)}});
    }
    return out;
}

// The tab is part of the match so that longer numbers such as "110" or "30" are not taken for
// these commands.
bool FiscalMemory::isReadCommand(std::string_view data) {
    return data.starts_with("11\t") || data.starts_with("10\t") || data.starts_with("3\t") ||
           data == "11" || data == "10" || data == "3";
}

Answer FiscalMemory::command94(std::string_view data) {
    auto f = splitFields(data);
    // Missing fields become empty and extra ones are dropped, so the three indexes below are valid
    // for short input too.
    f.resize(3);
    if (f[0] == "3") {
        // At the end the position stays put, so further "3" commands get the same refusal until a
        // new report is built.
        if (next_ >= report_.size())
            return Answer::refuse(kCodeNoMoreData);
        return Answer::accept(report_[next_++]);
    }
    if (f[0] != "11" && f[0] != "10")
        return Answer::refuse(syntaxErrorCode(1));
    // Empty dates read the whole memory.
    DeviceTime from{1969, 1, 1};
    DeviceTime to{2068, 12, 31};
    if (!f[1].empty()) {
        auto t = DeviceTime::parseDate(f[1]);
        if (!t)
            return Answer::refuse(syntaxErrorCode(2));
        from = *t;
    }
    if (!f[2].empty()) {
        auto t = DeviceTime::parseDate(f[2]);
        if (!t)
            return Answer::refuse(syntaxErrorCode(3));
        to = *t;
    }
    auto selected = byDate(from, to);
    // The old report is dropped only after both dates have parsed, so a refused request leaves it
    // readable from where it stood.
    report_.clear();
    next_ = 0;
    // "11" makes one line per Z, "10" a single line for the whole selection. An empty selection
    // makes no line and is still accepted, with a count of 0.
    if (f[0] == "11") {
        for (const auto *r : selected)
            report_.push_back(detailedLine(*r));
    } else if (!selected.empty()) {
        report_.push_back(summaryLine(selected));
    }
    // The count tells the caller how many "3" commands will return a line.
    return Answer::accept({std::to_string(report_.size())});
}

} // namespace devsim::store
