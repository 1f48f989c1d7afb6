// What the driver learnt of the device's fiscal receipt counters from the commands it sent
// anyway: a receipt's close answers its number and, on a Datecs device, the Z period and the
// receipts closed in it. A fiscal receipt's record then takes them as they stood before the
// receipt, without asking the device, so that a start after a kill can tell by reading them
// again whether the receipt was closed. Kept by the link and read and written only by the
// holder of the device lock.
//
// The counters only grow within a Z period and the Z number only grows, so counters seen
// earlier are never above the real ones: a record that holds counters seen before a receipt the
// driver did not print (one made on the device's keyboard, say) can only fail to prove its
// receipt's outcome, never prove a wrong one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "morvane/core/result.h"
#include "morvane/device/command.h"
#include "morvane/device/commands.h"

namespace morvane::device {

class Family;

// The device's own counters of its fiscal receipts. A cancelled receipt is not counted, though
// it may keep a receipt number.
struct ReceiptCounters {
    // The Z report in progress (Datecs "nZreport", Daisy command 110).
    int64_t zNumber = 0;
    // Fiscal receipts closed since the last Z report (Datecs "nFBonDailyCount", Daisy command
    // 113).
    int64_t receiptsInZ = 0;
    bool operator==(const ReceiptCounters &) const = default;
};

class ReceiptCountersSeen {
public:
    // The counters as the last close (or read) left them; none when a command since may have
    // moved them in a way not seen (a Z report, a close whose answer was lost).
    const std::optional<ReceiptCounters> &counters() const { return counters_; }
    // The number of the last fiscal receipt closed, when the counters came with it.
    const std::optional<int64_t> &lastReceipt() const { return lastReceipt_; }

    // What a device read found.
    void read(const ReceiptCounters &now) {
        counters_ = now;
        lastReceipt_.reset();
    }
    void forget() {
        counters_.reset();
        lastReceipt_.reset();
    }
    // Follows one command (`data` only for a report) and its outcome.
    void observe(const Family &family, CommandId id, std::string_view data,
                 const Result<Response> &answer);

private:
    std::optional<ReceiptCounters> counters_;
    std::optional<int64_t> lastReceipt_;
};

} // namespace morvane::device
