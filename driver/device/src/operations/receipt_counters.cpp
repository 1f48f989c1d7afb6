/*
 * Keeps the numbers needed to tell which receipt of which Z period a sale became, and reads the
 * device's cash totals and receipt state. ReceiptCountersSeen, held by the link, learns from the
 * answers shown to observe, so that a Datecs receipt can often start from remembered counters.
 * ReceiptBasisBeforeOpen is meant to run before the receipt opens, and ReceiptBasisOnceOpen then
 * checks its result against the number the device gave. Branches on hasNamedParameters separate
 * Datecs, which is asked for counters by name, from Daisy, which answers commands 110 and 113.
 */
#include "morvane/device/receipt_counters.h"

#include <algorithm>

#include "morvane/core/text.h"
#include "morvane/device/answers.h"
#include "morvane/device/device_information.h"
#include "morvane/device/device_settings.h"
#include "morvane/device/device_work.h"

namespace morvane::device {

namespace {

using detail::parseDecimalInteger;
using detail::runCommand;
using enum CommandId;

// `what` only labels the error, so the message names the value that was not a number.
Result<int64_t> wholeNumber(std::string_view text, std::string_view what) {
    if (auto n = parseDecimalInteger(trimSpace(text)))
        return *n;
    return Error(std::string(what) + ": raspunsul casei nu este un numar");
}

Result<int64_t> namedCounter(ReadWriteCloserConn &link, std::string_view name) {
    return wholeNumber(TRY(retrieveDeviceSetting(link, name)), name);
}

// The fields of an accepted answer to a read without data.
Result<std::vector<std::string>> readFields(ReadWriteCloserConn &link, CommandId id) {
    auto answer = TRY(runCommand(link, {id, ""}));
    // A refusal by the device becomes ErrCommandNotValid, while a failed exchange has already left
    // through TRY with its own error.
    if (!answer.IsValidCommand())
        return ErrCommandNotValid;
    return answer.GetContent();
}

// A whole number of 0 or more, or none.
std::optional<int64_t> count(std::string_view text) {
    auto n = parseDecimalInteger(trimSpace(text));
    if (!n || *n < 0)
        return std::nullopt;
    return n;
}

} // namespace

// Updates the remembered state from one command and its outcome. Commands outside the listed cases
// leave it untouched, so a new command that moves the Z period or the receipt number needs its own
// case here.
void ReceiptCountersSeen::observe(const Family &family, CommandId id, std::string_view data,
                                  const Result<Response> &answer) {
    bool accepted = answer.ok() && answer->IsValidCommand();
    switch (id) {
    case CloseFiscalReceipt: {
        // A Datecs close answers the receipt's number, the Z period and the receipts in it. A
        // close refused leaves a receipt open that is then cancelled: nothing moves, but a
        // close without its answer may have moved anything.
        if (accepted && family.hasNamedParameters()) {
            // All three fields must be whole numbers of 0 or more before anything is stored. The
            // answer "57", "12", "8" gives Z number 12 with 8 receipts in it and last receipt 57.
            auto fields = answer->GetContent();
            auto number = fields.size() == 3 ? count(fields[0]) : std::nullopt;
            auto z = fields.size() == 3 ? count(fields[1]) : std::nullopt;
            auto inZ = fields.size() == 3 ? count(fields[2]) : std::nullopt;
            if (number && z && inZ) {
                counters_ = ReceiptCounters{*z, *inZ};
                lastReceipt_ = number;
                return;
            }
        }
        // Reached with an accepted answer that could not be used, or with no answer at all: both
        // make the old counters unreliable. A refused close keeps them.
        if (!answer.ok() || accepted)
            forget();
        return;
    }
    case DatecsCancelReceipt:
    case DaisyCancelReceipt:
        // A cancelled receipt is not counted, but its number may stay taken.
        lastReceipt_.reset();
        // The counters stay, but without a last receipt number ReceiptBasisOnceOpen cannot confirm
        // the next one on a Datecs device and reads the counters again.
        return;
    // The report kind is told by the command's data alone. The outcome is not looked at, so even a
    // refused Z report drops the counters, which costs no more than a fresh read.
    case DailyReport:
        // Only the X report leaves the Z period as it was.
        if (data != family.traits().reports.x->data)
            forget();
        return;
    default:
        return;
    }
}

// Parses an amount into hundredths without floating point, so no rounding can creep in. "-12.5"
// gives -1250, "12" and "12." give 1200, and "12.345" or an empty text gives none.
std::optional<int64_t> AmountInBani(std::string_view text) {
    text = trimSpace(text);
    bool negative = text.starts_with('-');
    if (negative || text.starts_with('+'))
        text.remove_prefix(1);
    auto point = text.find('.');
    std::string_view whole = text.substr(0, point);
    std::string_view part = point == std::string_view::npos ? "" : text.substr(point + 1);
    auto digits = [](std::string_view d) {
        return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // At most 15 whole digits keep the multiplication by 100 below far inside int64_t. The digit
    // check also refuses a second sign, as in "--5", because only one was removed above.
    if (whole.empty() || whole.size() > 15 || part.size() > 2 || !digits(whole) || !digits(part))
        return std::nullopt;
    auto w = parseDecimalInteger(whole);
    auto f = part.empty() ? std::optional<int64_t>(0) : parseDecimalInteger(part);
    if (!w || !f)
        return std::nullopt;
    // A single decimal stands for tenths: "3.5" is 300 + 50, while "3.05" is 300 + 5.
    int64_t value = *w * 100 + (part.size() == 1 ? *f * 10 : *f);
    return negative ? -value : value;
}

DeviceWorkStart WorkStartOf(const DeviceInformation &info) {
    return DeviceWorkStart{.serialNumber = info.SerialNumber,
                           .normalMode = info.EcrMode.value == 0};
}

// Asks for the totals by way of a cash-in of 0.00: the answer carries the sum, the cash in and the
// cash out, and no money is moved.
Result<CashTotals> ReadCashTotals(ReadWriteCloserConn &link) {
    auto answer = TRY(runCommand(link, link.family().cashMove(CashDirection::In, "0.00")));
    auto fields = answer.GetContent();
    if (!answer.IsValidCommand() || fields.size() != 3)
        return ErrCommandNotValid;
    auto sum = AmountInBani(fields[0]), in = AmountInBani(fields[1]), out = AmountInBani(fields[2]);
    if (!sum || !in || !out)
        return Error("totalurile de numerar: raspunsul casei nu este o suma");
    // Cash out is given as a positive amount whichever sign the device used: "-20.00" and "20.00"
    // both become 2000.
    return CashTotals{*sum, *in, *out < 0 ? -*out : *out};
}

// Reads the counters straight from the device and, unlike readDatecsCounters, does not pass them
// on to the link's remembered state.
Result<ReceiptCounters> ReadReceiptCounters(ReadWriteCloserConn &link) {
    ReceiptCounters c;
    if (link.family().hasNamedParameters()) {
        c.zNumber = TRY(namedCounter(link, "nZreport"));
        c.receiptsInZ = TRY(namedCounter(link, "nFBonDailyCount"));
        return c;
    }
    // Command 110: ..., the Z number, the receipt number, one more field; command 113: the last
    // receipt number and the receipts of the Z period.
    auto day = TRY(readFields(link, DaisyDayInformation));
    auto last = TRY(readFields(link, DaisyLastReceipt));
    if (day.size() < 3 || last.size() != 2)
        return ErrCommandNotValid;
    // The Z number is taken by its place from the end, third from last, so the size check above
    // must come first to keep the index valid.
    c.zNumber = TRY(wholeNumber(day[day.size() - 3], "raport Z"));
    c.receiptsInZ = TRY(wholeNumber(last[1], "bonuri in raportul Z"));
    return c;
}

// Rebuilds the field list of a close answer and lets the family interpret it. Receipt 57 with Z 12
// and 8 receipts becomes "57", "12", "8" for Datecs and "57", "8" for Daisy.
ReceiptNumbers NumbersOfClosedReceipt(const Family &family, std::string_view receiptNumber,
                                      const ReceiptCounters &after, bool normalMode) {
    // Datecs answers the receipt, the Z report and the receipts in it; Daisy the receipt and
    // the receipts in the Z report.
    std::vector<std::string> answer{std::string(receiptNumber)};
    if (family.hasNamedParameters())
        answer.push_back(std::to_string(after.zNumber));
    answer.push_back(std::to_string(after.receiptsInZ));
    return family.closedReceiptNumbers(answer, normalMode, CloseAnswerRead::EachField);
}

namespace {

Result<ReceiptCounters> readDatecsCounters(ReadWriteCloserConn &link) {
    ReceiptCounters c;
    c.zNumber = TRY(namedCounter(link, "nZreport"));
    c.receiptsInZ = TRY(namedCounter(link, "nFBonDailyCount"));
    // Handing the values to the link's state is what separates this read from ReadReceiptCounters.
    link.receiptCountersSeen().read(c);
    return c;
}

// Command 113: the number of the last fiscal receipt and the receipts of the Z period.
Result<ReceiptBasis> readDaisyLastReceipt(ReadWriteCloserConn &link) {
    auto last = TRY(readFields(link, DaisyLastReceipt));
    if (last.size() != 2)
        return ErrCommandNotValid;
    // zNumber is left at its default, since command 113 does not tell it.
    ReceiptBasis b;
    b.lastReceipt = TRY(wholeNumber(last[0], "ultimul bon"));
    b.receiptsInZ = TRY(wholeNumber(last[1], "bonuri in raportul Z"));
    return b;
}

ReceiptBasis basisOf(const ReceiptCounters &c) {
    return ReceiptBasis{.zNumber = c.zNumber, .receiptsInZ = c.receiptsInZ};
}

} // namespace

// On a Datecs device this sends nothing: it gives the remembered counters or an empty basis, which
// ReceiptBasisOnceOpen then fills by a read. A Daisy device is asked each time, and a failed read
// is an error.
Result<ReceiptBasis> ReceiptBasisBeforeOpen(ReadWriteCloserConn &link) {
    if (!link.family().hasNamedParameters())
        return readDaisyLastReceipt(link);
    if (const auto &seen = link.receiptCountersSeen().counters())
        return basisOf(*seen);
    return ReceiptBasis{};
}

// Confirms the basis once the new receipt's number is known. With last receipt 57, a new number 58
// shows that none came between and `before` stands; 60, or a number that cannot be read, makes it
// read the counters again. A failed read gives an empty basis instead of an error.
ReceiptBasis ReceiptBasisOnceOpen(ReadWriteCloserConn &link, ReceiptBasis before,
                                  std::string_view receiptNumber) {
    if (!link.family().hasNamedParameters())
        return before;
    const auto &last = link.receiptCountersSeen().lastReceipt();
    auto number = count(receiptNumber);
    if (before.known() && last && number && *number == *last + 1)
        return before;
    auto read = readDatecsCounters(link);
    return read.ok() ? basisOf(*read) : ReceiptBasis{};
}

// Fails as a whole when either read fails, so a caller does not get an open state without its
// counters.
Result<ReceiptsNow> ReadReceiptsNow(ReadWriteCloserConn &link) {
    ReceiptsNow now;
    now.open = TRY(ReceiptOpenOnDevice(link));
    if (link.family().hasNamedParameters())
        now.counters = basisOf(TRY(readDatecsCounters(link)));
    else
        now.counters = TRY(readDaisyLastReceipt(link));
    return now;
}

Result<bool> ReceiptOpenOnDevice(ReadWriteCloserConn &link) {
    auto answer = TRY(runCommand(link, link.family().receiptState()));
    auto fields = answer.GetContent();
    if (!answer.IsValidCommand() || fields.empty())
        return ErrCommandNotValid;
    // Only a first field of "1" means open; other values count as closed.
    return equalFold(fields[0], "1");
}

} // namespace morvane::device
