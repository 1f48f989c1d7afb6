// The device commands the driver sends, by name: one table gives each its number, the family
// that knows it, whether it is internal (no paper or cover wait, no paper events) or printing,
// and whether its outcome is final (its answer is not given up with a dropped connection). A
// number that serves two uses of different kinds (a receipt command and a probe,
// a printed report and a reading loop) has one entry per use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace morvane::device {

// A device command number (38, 74, 90, 255 ...).
using DeviceCommand = uint16_t;

enum class CommandId : uint8_t {
    ClearDisplay,
    DisplayLowerLine,
    OpenNonFiscalReceipt,
    CloseNonFiscalReceipt,
    PrintNonFiscalText,
    DisplayUpperLine,
    OpenFiscalReceipt,
    DaisyZReportDueProbe,
    DatecsSaleLine,
    DatecsVatRates,
    Subtotal,
    Payment,
    PrintFiscalText,
    CloseFiscalReceipt,
    DaisyReceiptCustomerCode,
    DaisySaleLine,
    DatecsCancelReceipt,
    SetClock,
    ReadClock,
    DailyReport,
    CashInOut,
    DaisyDetailedZRangeReport,
    DaisyXmlExportByZ,
    StatusRead,
    ReceiptState,
    DaisyShortDateRangeReport,
    DatecsProgramVatRates,
    DatecsBarcode,
    Identity,
    DateRangeReport,
    FiscalMemoryReading,
    FiscalMemoryReportNextLines,
    DaisyXmlExportByDate,
    ZRangeReport,
    DaisyProgramVatRates,
    DaisyVatRates,
    DaisyCustomerCode,
    OperatorsReport,
    OpenDrawer,
    DaisyProgramArticle,
    DaisyProgramArticleInternal,
    DaisyDayInformation,
    PluZReport,
    DaisyLastReceipt,
    DatecsFirmInformation,
    DatecsJournalSearch,
    DatecsJournal,
    DatecsAnafXml,
    DaisyCancelReceipt,
    DaisyProgramDepartment,
    DaisyProgramDepartmentInternal,
    DaisyHeaderLine,
    DaisySystemParameter,
    DaisyProgramCustomerCode,
    DaisyProgramCustomerCodeInternal,
    DaisyStartXmlExport,
    DaisyDepartmentReport,
    DaisyUnit,
    DatecsParameter,
};

// The families that know a command.
enum class Families : uint8_t { Datecs = 1, Daisy = 2, Both = 3 };

// Internal commands serve the driver's own needs: the exchange neither waits for paper or a
// closed cover nor reports paper events for them.
enum class CommandKind : bool { Printing, Internal };

// What a command leaves behind once the device ran it. A final outcome (a receipt closed or
// cancelled, cash moved, a report printed, VAT rates or the clock written, the drawer opened)
// is done for good and cannot be asked for again without doing it twice, so a failure reported
// for it when the device ran it misleads the shop: the exchange does not give up its answer
// when a dropped link (a TCP connection, a serial line that went away) took it, but sends the
// same frame again after the reconnect, and the device answers it from its cache (or runs it,
// when the frame never reached it). Any other command fails with the link; whoever runs it may
// run it again.
enum class CommandOutcome : bool { Plain, Final };

struct CommandInfo {
    CommandId id;
    DeviceCommand number;
    std::string_view name;
    Families families;
    CommandKind kind;
    CommandOutcome outcome = CommandOutcome::Plain;
};

// Every entry, in the order of CommandId.
std::span<const CommandInfo> CommandTable();
// The entry of one command.
const CommandInfo &commandInfo(CommandId id);

// One command to build: which command and its data, before it takes a sequence number.
struct CommandRequest {
    CommandId id;
    std::string data;

    bool operator==(const CommandRequest &) const = default;
};

} // namespace morvane::device
