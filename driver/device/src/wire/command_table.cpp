// The command table: every device command the driver sends, read only through commandInfo.
#include <array>
#include <cstddef>

#include "morvane/device/commands.h"

namespace morvane::device {

namespace {

using enum CommandId;
// The kind belongs to the id, not to the number on the wire. Numbers 107, 131 and 152 each appear
// twice, as a printing command for receipt files and as an internal one for JSON receipts.
constexpr auto kPrinting = CommandKind::Printing;
constexpr auto kInternal = CommandKind::Internal;
// Entries for both families carry an id without a device prefix, while ids starting with Datecs or
// Daisy are limited to that family. The same task can need a different number on each: reading the
// VAT rates is 50 on Datecs and 97 on Daisy, programming them is 83 and 96, and cancelling a
// receipt is 60 and 130.
constexpr auto kBoth = Families::Both;
constexpr auto kDatecs = Families::Datecs;
constexpr auto kDaisy = Families::Daisy;
// Set on commands that complete something by themselves, such as closing or cancelling a receipt,
// a report, a cash movement or setting the clock. Steps inside a receipt leave the field out and
// get the default of CommandInfo. Two ids with one number can differ here: DateRangeReport is
// final, while FiscalMemoryReportNextLines, also 94, is not.
constexpr auto kFinal = CommandOutcome::Final;

// Each entry sits at the index equal to the numeric value of its CommandId, because commandInfo
// uses the id directly as an index. The number cannot serve as a key, since ids share it: 94 alone
// stands for four entries that differ in kind, family or outcome. A new command therefore goes in
// at the same place as in the enum, even when its number would sort elsewhere. The array takes its
// size from the list, so no count needs updating, but the fields of an entry must keep the order
// in which CommandInfo declares them.
constexpr std::array kCommands{
    CommandInfo{.id = ClearDisplay, .number = 33, .name = "clear the customer display",
                .families = kBoth, .kind = kPrinting},
    CommandInfo{.id = DisplayLowerLine, .number = 35, .name = "customer display lower line",
                .families = kBoth, .kind = kPrinting},
    CommandInfo{.id = OpenNonFiscalReceipt, .number = 38, .name = "open a non-fiscal receipt",
                .families = kBoth, .kind = kPrinting},
    CommandInfo{.id = CloseNonFiscalReceipt, .number = 39, .name = "close a non-fiscal receipt",
                .families = kBoth, .kind = kPrinting, .outcome = kFinal},
    CommandInfo{.id = PrintNonFiscalText, .number = 42, .name = "non-fiscal text line",
                .families = kBoth, .kind = kPrinting},
    CommandInfo{.id = DisplayUpperLine, .number = 47, .name = "customer display upper line",
                .families = kBoth, .kind = kPrinting},
    CommandInfo{.id = OpenFiscalReceipt, .number = 48, .name = "open a fiscal receipt",
                .families = kBoth, .kind = kPrinting},
    CommandInfo{.id = DaisyZReportDueProbe, .number = 48,
                .name = "open a fiscal receipt to learn whether a Z report is due",
                .families = kDaisy, .kind = kInternal},
    CommandInfo{.id = DatecsSaleLine, .number = 49, .name = "sale line", .families = kDatecs,
                .kind = kPrinting},
    CommandInfo{.id = DatecsVatRates, .number = 50, .name = "read the VAT rates",
                .families = kDatecs, .kind = kInternal},
    CommandInfo{.id = Subtotal, .number = 51, .name = "subtotal with its discount",
                .families = kBoth, .kind = kPrinting},
    CommandInfo{.id = Payment, .number = 53, .name = "total and payment", .families = kBoth,
                .kind = kPrinting},
    CommandInfo{.id = PrintFiscalText, .number = 54, .name = "fiscal text line",
                .families = kBoth, .kind = kPrinting},
    CommandInfo{.id = CloseFiscalReceipt, .number = 56, .name = "close a fiscal receipt",
                .families = kBoth, .kind = kPrinting, .outcome = kFinal},
    CommandInfo{.id = DaisyReceiptCustomerCode, .number = 57,
                .name = "customer code inside the receipt", .families = kDaisy,
                .kind = kPrinting},
    CommandInfo{.id = DaisySaleLine, .number = 58, .name = "sale of a programmed article",
                .families = kDaisy, .kind = kPrinting},
    CommandInfo{.id = DatecsCancelReceipt, .number = 60, .name = "cancel the fiscal receipt",
                .families = kDatecs, .kind = kPrinting, .outcome = kFinal},
    CommandInfo{.id = SetClock, .number = 61, .name = "set the clock", .families = kBoth,
                .kind = kPrinting, .outcome = kFinal},
    CommandInfo{.id = ReadClock, .number = 62, .name = "read the clock", .families = kBoth,
                .kind = kInternal},
    CommandInfo{.id = DailyReport, .number = 69, .name = "daily report (X, Z, ...)",
                .families = kBoth, .kind = kPrinting, .outcome = kFinal},
    CommandInfo{.id = CashInOut, .number = 70, .name = "cash in or out", .families = kBoth,
                .kind = kPrinting, .outcome = kFinal},
    CommandInfo{.id = DaisyDetailedZRangeReport, .number = 73,
                .name = "detailed fiscal-memory report of a Z range", .families = kDaisy,
                .kind = kPrinting, .outcome = kFinal},
    CommandInfo{.id = DaisyXmlExportByZ, .number = 73,
                .name = "signed XML export of a Z range", .families = kDaisy,
                .kind = kInternal},
    CommandInfo{.id = StatusRead, .number = 74, .name = "status", .families = kBoth,
                .kind = kInternal},
    CommandInfo{.id = ReceiptState, .number = 76, .name = "receipt state", .families = kBoth,
                .kind = kInternal},
    CommandInfo{.id = DaisyShortDateRangeReport, .number = 79,
                .name = "short fiscal-memory report of a date range", .families = kDaisy,
                .kind = kPrinting, .outcome = kFinal},
    CommandInfo{.id = DatecsProgramVatRates, .number = 83, .name = "program the VAT rates",
                .families = kDatecs, .kind = kPrinting, .outcome = kFinal},
    CommandInfo{.id = DatecsBarcode, .number = 84, .name = "barcode", .families = kDatecs,
                .kind = kPrinting},
    CommandInfo{.id = Identity, .number = 90, .name = "identity", .families = kBoth,
                .kind = kInternal},
    CommandInfo{.id = DateRangeReport, .number = 94, .name = "fiscal-memory report of a date range",
                .families = kBoth, .kind = kPrinting, .outcome = kFinal},
    CommandInfo{.id = FiscalMemoryReading, .number = 94,
                .name = "fiscal-memory report read line by line", .families = kBoth,
                .kind = kInternal},
    CommandInfo{.id = FiscalMemoryReportNextLines, .number = 94,
                .name = "next lines of a fiscal-memory report of a date range",
                .families = kBoth, .kind = kPrinting},
    CommandInfo{.id = DaisyXmlExportByDate, .number = 94,
                .name = "signed XML export of a date range", .families = kDaisy,
                .kind = kInternal},
    CommandInfo{.id = ZRangeReport, .number = 95, .name = "fiscal-memory report of a Z range",
                .families = kBoth, .kind = kPrinting, .outcome = kFinal},
    CommandInfo{.id = DaisyProgramVatRates, .number = 96, .name = "program the VAT rates",
                .families = kDaisy, .kind = kPrinting, .outcome = kFinal},
    CommandInfo{.id = DaisyVatRates, .number = 97, .name = "read the VAT rates",
                .families = kDaisy, .kind = kInternal},
    CommandInfo{.id = DaisyCustomerCode, .number = 99, .name = "read the firm's CIF",
                .families = kDaisy, .kind = kInternal},
    CommandInfo{.id = OperatorsReport, .number = 105, .name = "X report by operators",
                .families = kBoth, .kind = kPrinting, .outcome = kFinal},
    CommandInfo{.id = OpenDrawer, .number = 106, .name = "open the cash drawer",
                .families = kBoth, .kind = kInternal, .outcome = kFinal},
    CommandInfo{.id = DaisyProgramArticle, .number = 107,
                .name = "program an article for a receipt file", .families = kDaisy,
                .kind = kPrinting},
    CommandInfo{.id = DaisyProgramArticleInternal, .number = 107,
                .name = "program an article for a JSON receipt", .families = kDaisy,
                .kind = kInternal},
    CommandInfo{.id = DaisyDayInformation, .number = 110, .name = "read the current day",
                .families = kDaisy, .kind = kInternal},
    CommandInfo{.id = PluZReport, .number = 111, .name = "Z report by articles",
                .families = kBoth, .kind = kPrinting, .outcome = kFinal},
    CommandInfo{.id = DaisyLastReceipt, .number = 113, .name = "read the last receipt number",
                .families = kDaisy, .kind = kInternal},
    CommandInfo{.id = DatecsFirmInformation, .number = 123, .name = "read the firm data",
                .families = kDatecs, .kind = kInternal},
    CommandInfo{.id = DatecsJournalSearch, .number = 124,
                .name = "search the electronic journal", .families = kDatecs,
                .kind = kInternal},
    CommandInfo{.id = DatecsJournal, .number = 125, .name = "read the electronic journal",
                .families = kDatecs, .kind = kInternal},
    CommandInfo{.id = DatecsAnafXml, .number = 128, .name = "ANAF XML files",
                .families = kDatecs, .kind = kInternal},
    CommandInfo{.id = DaisyCancelReceipt, .number = 130, .name = "cancel the fiscal receipt",
                .families = kDaisy, .kind = kPrinting, .outcome = kFinal},
    CommandInfo{.id = DaisyProgramDepartment, .number = 131,
                .name = "program a department for a receipt file", .families = kDaisy,
                .kind = kPrinting},
    CommandInfo{.id = DaisyProgramDepartmentInternal, .number = 131,
                .name = "program a department for a JSON receipt", .families = kDaisy,
                .kind = kInternal},
    CommandInfo{.id = DaisyHeaderLine, .number = 149, .name = "read a header or footer line",
                .families = kDaisy, .kind = kInternal},
    CommandInfo{.id = DaisySystemParameter, .number = 150,
                .name = "read or write a system parameter", .families = kDaisy,
                .kind = kInternal},
    CommandInfo{.id = DaisyProgramCustomerCode, .number = 152,
                .name = "program the customer code for a receipt file", .families = kDaisy,
                .kind = kPrinting},
    CommandInfo{.id = DaisyProgramCustomerCodeInternal, .number = 152,
                .name = "program the customer code for a JSON receipt", .families = kDaisy,
                .kind = kInternal},
    CommandInfo{.id = DaisyStartXmlExport, .number = 153, .name = "start an XML export",
                .families = kDaisy, .kind = kInternal},
    CommandInfo{.id = DaisyDepartmentReport, .number = 165, .name = "X report by departments",
                .families = kDaisy, .kind = kPrinting, .outcome = kFinal},
    CommandInfo{.id = DaisyUnit, .number = 196, .name = "read a unit of measure",
                .families = kDaisy, .kind = kInternal},
    CommandInfo{.id = DatecsParameter, .number = 255, .name = "read a named parameter",
                .families = kDatecs, .kind = kInternal},
};

// Compares each entry's id with its position. With the first two entries swapped, index 0 would
// hold DisplayLowerLine, whose value is 1, and the result would be false. Passing also means that
// no id appears twice and that the ids in the table run from 0 without gaps.
constexpr bool inIdOrder() {
    // The loop sees only the entries that exist, so a table cut short at the end would still pass;
    // the check on the last entry covers that case.
    for (size_t i = 0; i < kCommands.size(); ++i)
        if (static_cast<size_t>(kCommands[i].id) != i)
            return false;
    return true;
}
// Evaluated while compiling, so a misplaced entry stops the build. Without it, commandInfo would
// return another command's number, kind and outcome, and the driver would send the wrong command
// without any error.
static_assert(inIdOrder(), "the command table follows the order of CommandId");
// Together with the order check this proves that the table covers each id from 0 up to
// DatecsParameter. The check knows only the id written here, so when a CommandId is added behind
// DatecsParameter, this line has to name the new last one.
static_assert(kCommands.back().id == DatecsParameter, "every CommandId has its entry");

} // namespace

// Gives a read-only view of the table in CommandId order. The array lives as long as the program,
// so the span and references taken from it may be kept. Code that searches it by number has to
// expect several matches and should compare the id, or the kind and families as well.
std::span<const CommandInfo> CommandTable() { return kCommands; }

// A plain array access in constant time: DisplayLowerLine has the value 1 and gives the entry with
// number 35. There is no range check, so the id must be one of the named CommandId values; a
// number cast to CommandId that lies beyond the table would read past its end. The reference
// points into the static table and stays valid, so callers need not copy the entry.
const CommandInfo &commandInfo(CommandId id) { return kCommands[static_cast<size_t>(id)]; }

} // namespace morvane::device
