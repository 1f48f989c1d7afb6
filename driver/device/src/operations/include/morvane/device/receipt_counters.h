// What the device's own counters say of its fiscal receipts: the Z period in progress, how
// many fiscal receipts were closed in it and the number of the last one. A fiscal receipt's
// record keeps what they were before the receipt (ReceiptBasis), so that a settling after a
// kill, or after a lost answer, tells by reading them again (ReceiptsNow) whether the receipt
// was closed (one receipt more) or not. The basis costs no command where the driver knows it
// already: on a Datecs device from the answer of the last close (receipt_counters_seen.h),
// read once the receipt is open only where that close was not the one just before; a Daisy
// device's close does not answer the Z period, so one read (command 113) precedes each Daisy
// fiscal receipt.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "morvane/core/result.h"
#include "morvane/device/conn.h"
#include "morvane/device/family.h"
#include "morvane/device/receipt_counters_seen.h"

namespace morvane::device {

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

// Reads both counters (internal commands; Daisy commands 110 and 113). A link failure, a
// refusal and an answer without a whole number are errors: a counter that was not read proves
// nothing.
Result<ReceiptCounters> ReadReceiptCounters(ReadWriteCloserConn &link);

// The numbers a close would have answered for a receipt that the counters `after` prove closed:
// `receiptNumber` is what the open answered (a Datecs device's receipt number), the Z numbers
// those of the counters, read as the family reads its close answer.
ReceiptNumbers NumbersOfClosedReceipt(const Family &family, std::string_view receiptNumber,
                                      const ReceiptCounters &after, bool normalMode);

// Command 76: whether a receipt (fiscal or not) is open; a link failure or a refusal is an
// error rather than "no".
Result<bool> ReceiptOpenOnDevice(ReadWriteCloserConn &link);

// What a fiscal receipt's record keeps of the device before the receipt: on a Datecs device the
// Z period and the receipts closed in it, on a Daisy device the receipts closed in the Z period
// and the number of the last one. Each is absent when it is not known.
struct ReceiptBasis {
    std::optional<int64_t> zNumber;
    std::optional<int64_t> receiptsInZ;
    std::optional<int64_t> lastReceipt;
    bool known() const { return receiptsInZ.has_value(); }
    bool operator==(const ReceiptBasis &) const = default;
};

// Just before a fiscal receipt opens. Datecs: the counters seen (no command; none when none
// were seen); Daisy: command 113. A failed read is the error: the receipt goes on without a
// basis.
Result<ReceiptBasis> ReceiptBasisBeforeOpen(ReadWriteCloserConn &link);
// Once a Datecs device's open answered `receiptNumber`: the counters seen hold only when the
// last close the driver saw was the receipt just before this one. Otherwise (the first receipt
// since the link opened or since a Z report or a cancel, a receipt made on the device's
// keyboard or by another program in between) the counters are read now, while the receipt is
// open and nothing else can close one. A read that fails leaves no basis: a stale one could
// count another's receipt as this one. Daisy: `before` as it is.
ReceiptBasis ReceiptBasisOnceOpen(ReadWriteCloserConn &link, ReceiptBasis before,
                                  std::string_view receiptNumber);

// What a settling reads: whether a receipt is open, and the counters the family's basis holds.
struct ReceiptsNow {
    bool open = false;
    ReceiptBasis counters;
};
// Command 76, then Datecs nZreport and nFBonDailyCount (kept as seen), Daisy command 113. Any
// failed read is the error: nothing may be concluded from part of it.
Result<ReceiptsNow> ReadReceiptsNow(ReadWriteCloserConn &link);

} // namespace morvane::device
