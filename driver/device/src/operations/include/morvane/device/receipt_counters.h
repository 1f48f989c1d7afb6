// What the device's own counters say of its fiscal receipts: the Z period in progress and how
// many fiscal receipts were closed in it. A receipt's run reads them just before it opens the
// receipt, so that a start after a kill can tell, by reading them again, whether the receipt
// was closed (one receipt more in the same Z period) or not (the same count). A cancelled
// receipt is not counted, though it may keep a receipt number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "morvane/core/result.h"
#include "morvane/device/conn.h"
#include "morvane/device/family.h"

namespace morvane::device {

struct ReceiptCounters {
    // The Z report in progress (Datecs "nZreport", Daisy command 110).
    int64_t zNumber = 0;
    // Fiscal receipts closed since the last Z report (Datecs "nFBonDailyCount", Daisy command
    // 113).
    int64_t receiptsInZ = 0;
    bool operator==(const ReceiptCounters &) const = default;
};

// The cash the device holds and the totals put in and taken out, in bani, as the answer of a
// cash move gives them after the move (taken out as a positive total on either family).
struct CashTotals {
    int64_t sum = 0;
    int64_t in = 0;
    int64_t out = 0;
    bool operator==(const CashTotals &) const = default;
};

// An amount as the device writes it ("-12.34", "12.5", "7") in bani; none for anything else.
std::optional<int64_t> AmountInBani(std::string_view text);

// Reads the cash totals with a cash move of 0.00, which the device only answers: nothing is
// moved or printed. A link failure, a refusal (a receipt open, say) and an answer that is not
// three amounts are errors.
Result<CashTotals> ReadCashTotals(ReadWriteCloserConn &link);

// Reads both counters (internal commands). A link failure, a refusal and an answer without a
// whole number are errors: a counter that was not read proves nothing.
Result<ReceiptCounters> ReadReceiptCounters(ReadWriteCloserConn &link);

// The numbers a close would have answered for a receipt that the counters `after` prove closed:
// `receiptNumber` is what the open answered (a Datecs device's receipt number), the Z numbers
// those of the counters, read as the family reads its close answer.
ReceiptNumbers NumbersOfClosedReceipt(const Family &family, std::string_view receiptNumber,
                                      const ReceiptCounters &after, bool normalMode);

// Command 76: whether a receipt (fiscal or not) is open; a link failure or a refusal is an
// error rather than "no".
Result<bool> ReceiptOpenOnDevice(ReadWriteCloserConn &link);

} // namespace morvane::device
