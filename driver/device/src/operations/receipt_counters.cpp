#include "morvane/device/receipt_counters.h"

#include "morvane/core/text.h"
#include "morvane/device/answers.h"
#include "morvane/device/device_settings.h"

namespace morvane::device {

namespace {

using detail::parseDecimalInteger;
using detail::runCommand;
using enum CommandId;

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
    if (!answer.IsValidCommand())
        return ErrCommandNotValid;
    return answer.GetContent();
}

} // namespace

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
    c.zNumber = TRY(wholeNumber(day[day.size() - 3], "raport Z"));
    c.receiptsInZ = TRY(wholeNumber(last[1], "bonuri in raportul Z"));
    return c;
}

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

Result<bool> ReceiptOpenOnDevice(ReadWriteCloserConn &link) {
    auto answer = TRY(runCommand(link, link.family().receiptState()));
    auto fields = answer.GetContent();
    if (!answer.IsValidCommand() || fields.empty())
        return ErrCommandNotValid;
    return equalFold(fields[0], "1");
}

} // namespace morvane::device
