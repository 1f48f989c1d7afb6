// The fiscal memory: one record per Z report (its number, closing time, receipt count and the
// totals of every VAT group), and the line-by-line reading of command 94 ("11" detailed, "10"
// summary, then "3" for every line until "-100003").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "devsim/store/answer.h"
#include "devsim/store/device_time.h"
#include "morvane/core/result.h"

namespace devsim::store {

struct ZRecord {
    uint64_t zNumber = 0;
    DeviceTime closedAt;
    uint64_t receipts = 0;
    // Per VAT group, in group order: the rate in percent and the day's total in bani.
    std::vector<double> rates;
    std::vector<int64_t> totals;

    int64_t closedAtEpoch() const { return closedAt.epochSeconds(); }
};

class FiscalMemory {
public:
    // Records a Z report; its number must follow the last one (the first may be any).
    morvane::Status append(ZRecord record);
    const std::vector<ZRecord> &records() const { return records_; }
    uint64_t lastZ() const { return records_.empty() ? 0 : records_.back().zNumber; }
    const ZRecord *find(uint64_t zNumber) const;

    std::vector<const ZRecord *> byZ(uint64_t from, uint64_t to) const;
    // Records closed from the start of `from`'s day to the end of `to`'s day.
    std::vector<const ZRecord *> byDate(const DeviceTime &from, const DeviceTime &to) const;

    // Replaces the records with the "fiscalMemory" list of a state file: each
    // {"z": n, "time": "DD-MM-YY hh:mm:ss" | "YYYY-MM-DDThh:mm:ss", "receipts": n,
    //  "rates": [19, 9, ...], "totals": ["100.50", ...]} (totals in lei, texts or numbers).
    // On failure nothing changes.
    morvane::Status load(const nlohmann::json &state);
    // The records in the form `load` reads.
    nlohmann::json toJson() const;

    // True for the reading forms of command 94 ("11", "10" and "3"); the printed reports by
    // date ("1", "0") are another matter.
    static bool isReadCommand(std::string_view data);
    Answer command94(std::string_view data);

private:
    std::vector<ZRecord> records_;
    std::vector<std::vector<std::string>> report_;
    size_t next_ = 0;
};

} // namespace devsim::store
