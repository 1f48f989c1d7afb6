// The commands of the local API besides the sale receipt: printed reports, fiscal-memory
// reports and the document search, cash and drawer, the customer display, and the device
// reads (VAT rates, units, settings, header and footer lines, firm data, clock, the Daisy day
// and last-receipt reads). Field k below is the k-th text of an answer's content.
#include <fmt/format.h>

#include "morvane/core/text.h"
#include "morvane/device/device_settings.h"
#include "morvane/receipt/sale_validate.h"
#include "morvane/receipt/web_receipt.h"
#include "morvane/util/dates.h"
#include "numbers.h"

namespace morvane::receipt {

namespace {

using device::Command;
using device::CommandId;
using device::HeaderFooterText;
using device::Report;

// Slots are asked for from 1 up to this number, so a full unit list costs ten exchanges with the
// device.
constexpr int kUnitSlots = 10;
// Indexes run from 0 to 8, and header and footer use the same count.
constexpr int kHeaderFooterIndexes = 9;

// Field k (counted from 1) of a content, or "".
std::string field(const std::vector<std::string> &content, size_t k) {
    // Testing k >= 1 first keeps k - 1 from wrapping round when k is 0. With two texts, field 2 is
    // content[1] and field 3 is the empty text, so callers need no size check of their own.
    return k >= 1 && k <= content.size() ? content[k - 1] : std::string();
}

} // namespace

Json MoneyInputOutputStatusToJson(const MoneyInputOutputStatus &m) {
    return Json::object({{"cashSum", m.CashSum}, {"cashIn", m.CashIn}, {"cashOut", m.CashOut}});
}

// ---- printed reports -----------------------------------------------------------------------

CommandResponse WebReceipt::executeReportXYCommand(bool x, bool z) const {
    // Neither flag set sends a daily report with no data. When both are set, Z wins, because the
    // choice below looks at z alone.
    if (!x && !z)
        return run({CommandId::DailyReport, ""});
    // The family's report is unwrapped without a test, so a family has to offer both X and Z for
    // this call to work.
    return run(family().report(z ? Report::Z : Report::X).value());
}

// The routes of the next reports send the same data to every family.
CommandResponse WebReceipt::executeEcrReportCommand() const {
    return run({CommandId::DailyReport, "E\t"});
}

CommandResponse WebReceipt::executeDepartmentReportCommand() const {
    return run(family().report(Report::Department).value());
}

CommandResponse WebReceipt::executeItemGroupsReportCommand() const {
    return run({CommandId::DailyReport, "G\t"});
}

CommandResponse WebReceipt::executeReportPluCommand() const {
    return run({CommandId::PluZReport, "Z"});
}

CommandResponse WebReceipt::executeReportOperatorsCommand() const {
    return run({CommandId::OperatorsReport, ""});
}

// ---- fiscal-memory reports -------------------------------------------------------------------

Command WebReceipt::generateDetailedZReportCommand(int64_t first, int64_t last,
                                                   bool detailed) const {
    // The family lays out the data and the result is a command, not an answer: unlike the execute
    // methods, this one leaves the sending to the caller.
    return newCommand(family().zRangeReport(detailed, first, last));
}

Command WebReceipt::generateDetailedDateReportCommand(std::string_view from, std::string_view to,
                                                      bool detailed) const {
    // With a client, the clock is the one in its environment, so a replaced clock also governs the
    // dates here; without a client the real clock serves. The environment's clock pointer must be
    // set.
    Clock &clock = client ? *client->environment().clock : RealClock();
    return newCommand(family().dateRangeReport(detailed, from, to, clock));
}

Command WebReceipt::generateFiscalMemoryReportByDateCommand(std::string_view from,
                                                            std::string_view to,
                                                            bool detailed) const {
    // The first field is 11 for the detailed form and 10 for the short one. Upper-casing runs over
    // the whole finished text, so letters in the caller's dates are raised too, while digits and
    // tabs stay as they are.
    return newCommand(
        {CommandId::DateRangeReport,
         toUpperAscii(fmt::format("{}\t{}\t{}\t", detailed ? "11" : "10", from, to))});
}

Command WebReceipt::generateFiscalMemoryReportNextLinesCommand(std::string_view from,
                                                               std::string_view to) const {
    // Both bounds go out again behind the fixed 3, so the caller has to keep them for as long as
    // it asks for further lines.
    return newCommand({CommandId::FiscalMemoryReportNextLines,
                       toUpperAscii(fmt::format("3\t{}\t{}\t", from, to))});
}

Command WebReceipt::generateFMDocumentCommand(std::string_view action, std::string_view number,
                                              std::string_view documentType) const {
    // This shares its command id with the next-lines request below; the first field tells them
    // apart, here the caller's action and there a fixed 1.
    return newCommand({CommandId::DatecsJournal,
                       toUpperAscii(fmt::format("{}\t{}\t{}\t", action, number, documentType))});
}

Command WebReceipt::generateFMDocumentNextLinesCommand(std::string_view number) const {
    return newCommand({CommandId::DatecsJournal, toUpperAscii(fmt::format("1\t{}\t", number))});
}

Command WebReceipt::generateFMDocumentSearchCommand(std::string_view start, std::string_view end,
                                                    std::string_view documentType) const {
    return newCommand({CommandId::DatecsJournalSearch,
                       toUpperAscii(fmt::format("{}\t{}\t{}\t", start, end, documentType))});
}

// ---- cash, drawer, display -------------------------------------------------------------------

Result<Command> WebReceipt::generateDepositWithdrawCommand(bool deposit, bool withdraw,
                                                           double amount) const {
    // Both ends are allowed: 0 and kMaxCashAmount itself pass. A negative amount is refused
    // because the direction comes from the flags, not from the sign.
    if (amount < 0 || amount > kMaxCashAmount)
        return codeFailure(codes::kAmount);
    // Withdraw is tested first and so wins when both flags are set; with neither, the family gets
    // None and decides what to send.
    auto direction = withdraw  ? device::CashDirection::Out
                     : deposit ? device::CashDirection::In
                               : device::CashDirection::None;
    return newCommand(family().cashMove(direction, detail::amount2(amount)));
}

// No value means a refused answer or a field count other than three, which lets the caller tell
// that from real zero totals. A single field that is not a number still counts as 0.
std::optional<MoneyInputOutputStatus>
WebReceipt::processCashInOutResponse(const CommandResponse &response) const {
    auto content = response.ResponseContent();
    if (!response.IsSuccess() || content.size() != 3)
        return std::nullopt;
    auto value = [&](size_t k) { return detail::readNumber(field(content, k)).value_or(0); };
    // Fields 1 to 3 fill the members in their declared order, so reordering the struct would mix
    // up the totals. On a family with negative pay-outs, a third field of -12.50 then ends as
    // 12.5.
    MoneyInputOutputStatus m{value(1), value(2), value(3)};
    // A Daisy device gives the paid-out total negative; nothing paid out stays 0, not -0.
    if (family().answersCashOutNegative())
        m.CashOut = 0 - m.CashOut;
    return m;
}

CommandResponse WebReceipt::executeDrawerOpenCommand() const { return run(family().openDrawer()); }

std::optional<Command>
WebReceipt::generateCustomerDisplayCommand(const CustomerDisplayMessage &m) const {
    std::string_view text = sentText(m.Message, kDisplayLimit);
    // Location 0 clears the display and ignores the text, 1 and 2 choose the line, and any other
    // value gives no command, so the caller must test the result before sending.
    switch (m.Location) {
    case 0:
        return newCommand({CommandId::ClearDisplay, ""});
    case 1:
        return newCommand(family().displayLine(CommandId::DisplayUpperLine, text));
    case 2:
        return newCommand(family().displayLine(CommandId::DisplayLowerLine, text));
    default:
        return std::nullopt;
    }
}

// ---- device reads ----------------------------------------------------------------------------

CommandResponse WebReceipt::executeVatListCommand() const { return run(family().vatRates()); }

// An empty list means that the content did not have exactly the number of fields the family's
// layout names. The positions below hold only for that layout, so a longer or shorter answer is
// not read in part.
std::vector<device::Vat>
WebReceipt::getVatListFromResponse(const std::vector<std::string> &content) const {
    device::VatLayout layout = family().vatLayout();
    std::vector<device::Vat> vats;
    if (content.size() != layout.fields)
        return vats;
    for (size_t i = 0; i < layout.rates; ++i) {
        // layout.first counts from 0 and field counts from 1, hence the extra 1: with first = 1,
        // the rate at i = 0 is field 2. A rate that cannot be read becomes 0 but keeps its place,
        // so later rates do not shift to a wrong number.
        double v = detail::readNumber(trimSpace(field(content, layout.first + 1 + i))).value_or(0);
        vats.push_back(device::Vat{static_cast<int64_t>(i + 1), v});
    }
    return vats;
}

// The caller gets the last slot's answer with the units and must look at its success, since an
// empty list can also come from ten accepted answers without a usable unit.
std::pair<CommandResponse, std::vector<device::UnitOfMeasure>>
WebReceipt::executeUnitsListCommand() const {
    std::vector<device::UnitOfMeasure> units;
    CommandResponse last;
    for (int i = 1; i <= kUnitSlots; ++i) {
        last = run({CommandId::DaisyUnit, "R" + std::to_string(i)});
        // All or nothing: a refused slot drops the units read before it.
        if (!last.IsSuccess())
            return {last, {}};
        auto content = last.ResponseContent();
        // A slot whose answer is not two texts is skipped without ending the read. Units keep
        // their slot number, so slots 1 and 3 alone give the indexes 1 and 3.
        if (content.size() != 2)
            continue;
        std::string name = field(content, 2);
        // Only the part before the first tab is the name. Without a tab, find gives npos and
        // substr takes the whole text.
        units.push_back(device::UnitOfMeasure{i, name.substr(0, name.find('\t'))});
    }
    return {last, units};
}

CommandResponse WebReceipt::executeDeviceSettingCommand(std::string_view name) const {
    // The second field stays empty here; the indexed form below fills it, and both send three tabs
    // in all.
    return run({CommandId::DatecsParameter, std::string(name) + "\t\t\t"});
}

CommandResponse WebReceipt::executeDeviceSettingCommandWithIndex(std::string_view name,
                                                                 int index) const {
    return run({CommandId::DatecsParameter, fmt::format("{}\t{}\t\t", name, index)});
}

Result<std::string> WebReceipt::getDeviceSetting(std::string_view name) const {
    // Only an answer without content is an error. A first text that is present but empty comes
    // back as a successful, empty value.
    auto content = executeDeviceSettingCommand(name).ResponseContent();
    if (content.empty())
        return device::ErrCommandNotValid;
    return field(content, 1);
}

std::vector<HeaderFooterText> WebReceipt::getHeaderFooterLines(std::string_view name) const {
    std::vector<HeaderFooterText> lines;
    for (int i = 0; i < kHeaderFooterIndexes; ++i) {
        // An index that gives no content is left out, while one with an empty text is kept. Each
        // entry carries its index, so the caller can still place the lines when some are missing.
        auto content = executeDeviceSettingCommandWithIndex(name, i).ResponseContent();
        if (!content.empty())
            lines.push_back(HeaderFooterText{i, field(content, 1)});
    }
    return lines;
}

CommandResponse WebReceipt::executeDaisyHeaderLineCommand(int parameter) const {
    return run({CommandId::DaisyHeaderLine, "R" + std::to_string(parameter)});
}

std::string WebReceipt::getDaisyHeaderLineParamInformation(int parameter) const {
    return field(executeDaisyHeaderLineCommand(parameter).ResponseContent(), 1);
}

// Indexes are counted from the first parameter: with first = 40, parameter 42 gets index 2. An
// empty text covers both a blank line and a failed read, and either leaves a gap in the indexes.
std::vector<HeaderFooterText> WebReceipt::daisyLines(int first, int last) const {
    std::vector<HeaderFooterText> lines;
    for (int p = first; p <= last; ++p) {
        std::string text = getDaisyHeaderLineParamInformation(p);
        if (!text.empty())
            lines.push_back(HeaderFooterText{p - first, text});
    }
    return lines;
}

std::vector<HeaderFooterText> WebReceipt::getHeaderLinesFromDaisy() const {
    // Six parameters, giving header indexes 0 to 5; the footer's two follow directly after them.
    return daisyLines(40, 45);
}

std::vector<HeaderFooterText> WebReceipt::getFooterLinesFromDaisy() const {
    return daisyLines(46, 47);
}

CommandResponse WebReceipt::executeDaisySystemParameterCommand(std::string_view parameter) const {
    return run({CommandId::DaisySystemParameter, "R" + std::string(parameter)});
}

std::string WebReceipt::geDaisySystemParameterInformation(std::string_view parameter) const {
    // The answer repeats the parameter's number in field 1; its value is field 2.
    return field(executeDaisySystemParameterCommand(parameter).ResponseContent(), 2);
}

CommandResponse WebReceipt::executeDaisyCifInformationCommand() const {
    return run({CommandId::DaisyCustomerCode, ""});
}

std::string WebReceipt::getCifNumberInformation() const {
    return field(executeDaisyCifInformationCommand().ResponseContent(), 1);
}

CommandResponse WebReceipt::executeFirmInformationCommand() const {
    return run(family().firmInformation());
}

namespace {

// Each line is copied into its own shared object, so the result does not depend on the list passed
// in, which may be a temporary.
std::vector<std::shared_ptr<HeaderFooterText>> shared(const std::vector<HeaderFooterText> &lines) {
    std::vector<std::shared_ptr<HeaderFooterText>> out;
    for (const auto &l : lines)
        out.push_back(std::make_shared<HeaderFooterText>(l));
    return out;
}

} // namespace

device::FirmInformation WebReceipt::getFirmInformation() const {
    device::FirmInformation firm;
    auto answer = executeFirmInformationCommand();
    auto content = answer.ResponseContent();
    // All five fields are taken or none. The header and footer lines come from separate reads, so
    // they are still asked for when this answer is refused.
    if (answer.IsSuccess() && content.size() == 5) {
        firm.SerialNumber = field(content, 1);
        firm.FiscalNumber = field(content, 2);
        firm.Headerline1 = field(content, 3);
        firm.Headerline2 = field(content, 4);
        firm.Cif = field(content, 5);
    }
    firm.HeaderLines = shared(getHeaderFooterLines("Header"));
    firm.FooterLines = shared(getHeaderFooterLines("Footer"));
    return firm;
}

device::FirmInformation WebReceipt::getFirmInformationForDaisy() const {
    device::FirmInformation firm;
    firm.Cif = getCifNumberInformation();
    firm.FiscalNumber = geDaisySystemParameterInformation("10");
    auto header = getHeaderLinesFromDaisy();
    firm.HeaderLines = shared(header);
    firm.FooterLines = shared(getFooterLinesFromDaisy());
    // Matching by index instead of position matters because blank lines are left out: if parameter
    // 40 is empty, the first entry has index 1 and belongs in Headerline2, while Headerline1 stays
    // empty.
    for (const auto &l : header) {
        if (l.Index == 0)
            firm.Headerline1 = l.Text;
        if (l.Index == 1)
            firm.Headerline2 = l.Text;
    }
    // No read supplies the serial number here; it comes from the shared device object and is left
    // unset when there is none.
    if (device)
        firm.SerialNumber = device->SerialNumber;
    return firm;
}

DeviceDateTime WebReceipt::readCurrentDateTime() const {
    auto answer = run({CommandId::ReadClock, ""});
    auto content = answer.ResponseContent();
    if (!answer.IsSuccess() || content.size() != 1 || trimSpace(content[0]).empty())
        return {};
    // The reply object is touched only after the success test above. The Z state comes from this
    // same answer, so text and state belong to one moment.
    return DeviceDateTime{trimSpaceCopy(content[0]), answer.response->ZReportRequired(), true};
}

namespace {

// Content is passed on whatever its field count, so callers must check the size before they index
// it.
Result<std::vector<std::string>> allFields(const CommandResponse &answer) {
    auto content = answer.ResponseContent();
    if (content.empty())
        return device::ErrCommandNotValid;
    return content;
}

} // namespace

Result<std::vector<std::string>> WebReceipt::getDaisyInformationAboutCurrentDay() const {
    return allFields(run({CommandId::DaisyDayInformation, ""}));
}

Result<std::vector<std::string>> WebReceipt::getDaisyLastReceiptNumber() const {
    return allFields(run({CommandId::DaisyLastReceipt, ""}));
}

} // namespace morvane::receipt
