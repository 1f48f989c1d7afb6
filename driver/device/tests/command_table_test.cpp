#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "morvane/core/clock.h"
#include "morvane/device/commands.h"
#include "morvane/device/family.h"

namespace morvane::device {
namespace {

bool knows(const Family &family, CommandId id) {
    auto families = static_cast<uint8_t>(commandInfo(id).families);
    auto bit = family.id() == DeviceFamily::Datecs ? Families::Datecs : Families::Daisy;
    return (families & static_cast<uint8_t>(bit)) != 0;
}

TEST(CommandTable, EveryCommandHasItsEntryANameAFamilyAndANumber) {
    auto table = CommandTable();
    ASSERT_FALSE(table.empty());
    // A name says what the command does; the two families may each have a command of it.
    std::set<std::pair<std::string_view, Families>> names;
    for (size_t i = 0; i < table.size(); ++i) {
        const CommandInfo &c = table[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<size_t>(c.id), i);
        EXPECT_EQ(&commandInfo(c.id), &c);
        EXPECT_FALSE(c.name.empty());
        EXPECT_TRUE(names.insert({c.name, c.families}).second) << "two commands share a name";
        EXPECT_GT(c.number, 0);
        auto families = static_cast<uint8_t>(c.families);
        EXPECT_TRUE(families >= 1 && families <= 3);
    }
    EXPECT_EQ(commandInfo(CommandId::Identity).number, 90);
    EXPECT_EQ(commandInfo(CommandId::DatecsParameter).number, 255);
    EXPECT_EQ(commandInfo(CommandId::OpenDrawer).kind, CommandKind::Internal);
    EXPECT_EQ(commandInfo(CommandId::DaisyZReportDueProbe).number,
              commandInfo(CommandId::OpenFiscalReceipt).number);
    EXPECT_NE(commandInfo(CommandId::DaisyZReportDueProbe).kind,
              commandInfo(CommandId::OpenFiscalReceipt).kind);
}

// What a family builds to close or cancel a receipt, move cash, print a report, open the drawer
// or set the clock: done for good once the device ran it.
std::vector<CommandRequest> finalRequestsOf(const Family &f, Clock &clock) {
    std::vector<CommandRequest> out = {
        f.cancelReceipt(),
        f.cashMove(CashDirection::In, "1.00"),
        f.cashMove(CashDirection::Out, "1.00"),
        f.zRangeReport(true, 1, 2),
        f.zRangeReport(false, 1, 2),
        f.dateRangeReport(true, "01-03-25", "02-03-25", clock),
        f.dateRangeReport(false, "01-03-25", "02-03-25", clock),
        {CommandId::CloseFiscalReceipt, ""},
        {CommandId::CloseNonFiscalReceipt, ""},
        f.openDrawer(),
        f.setClock(clock.systemNow()),
    };
    for (Report r : {Report::X, Report::Z, Report::ReceiptFileZ, Report::Department,
                     Report::Operators, Report::PluZ, Report::Ecr, Report::ItemGroups})
        if (auto request = f.report(r))
            out.push_back(*request);
    return out;
}

// What a family builds to read the device, to set it up or for the body of a receipt.
std::vector<CommandRequest> plainRequestsOf(const Family &f) {
    std::vector<CommandRequest> out = {
        f.identity(),
        f.receiptState(),
        f.vatRates(),
        f.firmInformation(),
        f.textLine(CommandId::PrintFiscalText, "text", {}),
        f.displayLine(CommandId::DisplayUpperLine, "text"),
        f.openFiscalReceipt({}),
        f.saleLine({}),
        f.subtotal("1", "5.00"),
        f.payment("1", ""),
        {CommandId::ReadClock, ""},
        {CommandId::FiscalMemoryReading, ""},
        {CommandId::FiscalMemoryReportNextLines, ""},
    };
    for (auto request : {f.signedExportByZ("1", "2"), f.signedExportByDate("010325", "020325")})
        if (request)
            out.push_back(*request);
    return out;
}

// Every command a family builds is one the table lists for that family.
TEST(Families, BuildOnlyCommandsOfTheirOwnFamily) {
    FakeClock clock;
    for (const Family *f : {&DatecsFamily(), &DaisyFamily()}) {
        SCOPED_TRACE(f->name());
        std::vector<CommandRequest> built = finalRequestsOf(*f, clock);
        for (auto &request : plainRequestsOf(*f))
            built.push_back(std::move(request));
        for (const auto &request : built)
            EXPECT_TRUE(knows(*f, request.id)) << commandInfo(request.id).name;
        // The two families a device can be: each reports its own identity and word.
        EXPECT_EQ(&familyOf(f->id()), f);
        EXPECT_EQ(familyNamed(f->name()), f->id());
        EXPECT_EQ(familyNamed(f->title()), f->id());
    }
    EXPECT_EQ(familyNamed("epson"), std::nullopt);
}

// What is done for good once run goes through a dropped connection; reads, settings and the
// body of a receipt fail with it.
TEST(Families, MarkFinalExactlyWhatIsDoneForGoodOnceRun) {
    FakeClock clock;
    for (const Family *f : {&DatecsFamily(), &DaisyFamily()}) {
        SCOPED_TRACE(f->name());
        for (const auto &request : finalRequestsOf(*f, clock))
            EXPECT_EQ(commandInfo(request.id).outcome, CommandOutcome::Final)
                << commandInfo(request.id).name;
        for (const auto &request : plainRequestsOf(*f))
            EXPECT_EQ(commandInfo(request.id).outcome, CommandOutcome::Plain)
                << commandInfo(request.id).name;
    }
    // Each VAT change takes one of the few the fiscal memory allows.
    EXPECT_EQ(commandInfo(CommandId::DatecsProgramVatRates).outcome, CommandOutcome::Final);
    EXPECT_EQ(commandInfo(CommandId::DaisyProgramVatRates).outcome, CommandOutcome::Final);
}

} // namespace
} // namespace morvane::device
