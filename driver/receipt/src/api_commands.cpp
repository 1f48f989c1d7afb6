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
using device::HeaderFooterText;

constexpr bool kInternal = true;
constexpr bool kPrinting = false;
constexpr int kUnitSlots = 10;
constexpr int kHeaderFooterIndexes = 9;

// Field k (counted from 1) of a content, or "".
std::string field(const std::vector<std::string>& content, size_t k) {
    return k >= 1 && k <= content.size() ? content[k - 1] : std::string();
}

std::string numberOrEmpty(int64_t n) { return n > 0 ? std::to_string(n) : std::string(); }
std::string numberOrZero(int64_t n) { return n > 0 ? std::to_string(n) : std::string("0"); }

} // namespace

Json MoneyInputOutputStatusToJson(const MoneyInputOutputStatus& m) {
    return Json::object({{"cashSum", m.CashSum}, {"cashIn", m.CashIn}, {"cashOut", m.CashOut}});
}

// ---- printed reports -----------------------------------------------------------------------

CommandResponse WebReceipt::executeReportXYCommand(bool x, bool z) const {
    std::string data;
    if (isDatecs())
        data = z ? "Z\t" : x ? "X\t" : "";
    else
        data = z ? "1" : x ? "2" : "";
    return run(69, data, kPrinting);
}

CommandResponse WebReceipt::executeEcrReportCommand() const { return run(69, "E\t", kPrinting); }

CommandResponse WebReceipt::executeDepartmentReportCommand() const {
    return isDatecs() ? run(69, "D\t", kPrinting) : run(165, "0", kPrinting);
}

CommandResponse WebReceipt::executeItemGroupsReportCommand() const {
    return run(69, "G\t", kPrinting);
}

CommandResponse WebReceipt::executeReportPluCommand() const { return run(111, "Z", kPrinting); }

CommandResponse WebReceipt::executeReportOperatorsCommand() const {
    return run(105, "", kPrinting);
}

// ---- fiscal-memory reports -------------------------------------------------------------------

Command WebReceipt::generateDetailedZReportCommand(int64_t first, int64_t last,
                                                   bool detailed) const {
    if (isDatecs())
        return newCommand(95,
                          toUpperAscii(fmt::format("{}\t{}\t{}\t", detailed ? "1" : "0",
                                                   numberOrEmpty(first), numberOrEmpty(last))),
                          kPrinting);
    return newCommand(detailed ? 73 : 95,
                      fmt::format("{},{}", numberOrZero(first), numberOrZero(last)), kPrinting);
}

Command WebReceipt::generateDetailedDateReportCommand(std::string_view from, std::string_view to,
                                                      bool detailed) const {
    if (isDatecs())
        return newCommand(94,
                          toUpperAscii(fmt::format("{}\t{}\t{}\t", detailed ? "1" : "0", from, to)),
                          kPrinting);
    Clock& clock = client ? *client->environment().clock : RealClock();
    auto ddmmyy = [&clock](std::string_view date) {
        ZonedTime today{clock.systemNow(), Zone::Local};
        CivilTime c = ToCivil(GetDateFromString(date).valueOr(today));
        return fmt::format("{:02}{:02}{:02}", c.day, c.month, c.year % 100);
    };
    return newCommand(detailed ? 94 : 79, ddmmyy(from) + "," + ddmmyy(to), kPrinting);
}

Command WebReceipt::generateFiscalMemoryReportByDateCommand(std::string_view from,
                                                            std::string_view to,
                                                            bool detailed) const {
    return newCommand(
        94, toUpperAscii(fmt::format("{}\t{}\t{}\t", detailed ? "11" : "10", from, to)), kPrinting);
}

Command WebReceipt::generateFiscalMemoryReportNextLinesCommand(std::string_view from,
                                                                     std::string_view to) const {
    return newCommand(94, toUpperAscii(fmt::format("3\t{}\t{}\t", from, to)), kPrinting);
}

Command WebReceipt::generateFMDocumentCommand(std::string_view action, std::string_view number,
                                              std::string_view documentType) const {
    return newCommand(125, toUpperAscii(fmt::format("{}\t{}\t{}\t", action, number, documentType)),
                      kInternal);
}

Command WebReceipt::generateFMDocumentNextLinesCommand(std::string_view number) const {
    return newCommand(125, toUpperAscii(fmt::format("1\t{}\t", number)), kInternal);
}

Command WebReceipt::generateFMDocumentSearchCommand(std::string_view start, std::string_view end,
                                                    std::string_view documentType) const {
    return newCommand(124, toUpperAscii(fmt::format("{}\t{}\t{}\t", start, end, documentType)),
                      kInternal);
}

// ---- cash, drawer, display -------------------------------------------------------------------

Built<Command> WebReceipt::generateDepositWithdrawCommand(bool deposit, bool withdraw,
                                                          double amount) const {
    if (amount < 0 || amount > kMaxCashAmount) return codeError(codes::kAmount);
    std::string text = detail::amount2(amount);
    std::string data;
    if (isDatecs())
        data = withdraw ? "1\t" + text + "\t" : deposit ? "0\t" + text + "\t" : "";
    else
        data = withdraw ? "-" + text : deposit ? text : "";
    return newCommand(70, data, kPrinting);
}

std::optional<MoneyInputOutputStatus>
WebReceipt::processCashInOutResponse(const CommandResponse& response) const {
    auto content = response.ResponseContent();
    if (!response.IsSuccess() || content.size() != 3) return std::nullopt;
    auto value = [&](size_t k) { return detail::readNumber(field(content, k)).value_or(0); };
    MoneyInputOutputStatus m{value(1), value(2), value(3)};
    // A Daisy device gives the paid-out total negative; nothing paid out stays 0, not -0.
    if (!isDatecs()) m.CashOut = 0 - m.CashOut;
    return m;
}

CommandResponse WebReceipt::executeDrawerOpenCommand() const {
    return run(106, isDatecs() ? "\t" : "", kInternal);
}

std::optional<Command>
WebReceipt::generateCustomerDisplayCommand(const CustomerDisplayMessage& m) const {
    std::string text(sentText(m.Message, kDisplayLimit));
    if (isDatecs()) text += "\t";
    switch (m.Location) {
    case 0:
        return newCommand(33, "", kPrinting);
    case 1:
        return newCommand(47, text, kPrinting);
    case 2:
        return newCommand(35, text, kPrinting);
    default:
        return std::nullopt;
    }
}

// ---- device reads ----------------------------------------------------------------------------

CommandResponse WebReceipt::executeVatListCommand() const {
    return run(isDatecs() ? 50 : 97, "", kInternal);
}

std::vector<device::Vat>
WebReceipt::getVatListFromResponse(const std::vector<std::string>& content) const {
    // Datecs: nine fields with the rates in fields 2 to 8; Daisy: four rates.
    size_t count = isDatecs() ? 9 : 4;
    size_t first = isDatecs() ? 2 : 1;
    size_t rates = isDatecs() ? 7 : 4;
    std::vector<device::Vat> vats;
    if (content.size() != count) return vats;
    for (size_t i = 0; i < rates; ++i) {
        double v = detail::readNumber(trimSpace(field(content, first + i))).value_or(0);
        vats.push_back(device::Vat{static_cast<int64_t>(i + 1), v});
    }
    return vats;
}

std::pair<CommandResponse, std::vector<device::UnitOfMeasure>>
WebReceipt::executeUnitsListCommand() const {
    std::vector<device::UnitOfMeasure> units;
    CommandResponse last;
    for (int i = 1; i <= kUnitSlots; ++i) {
        last = run(196, "R" + std::to_string(i), kInternal);
        // All or nothing: a refused slot drops the units read before it.
        if (!last.IsSuccess()) return {last, {}};
        auto content = last.ResponseContent();
        if (content.size() != 2) continue;
        std::string name = field(content, 2);
        units.push_back(device::UnitOfMeasure{i, name.substr(0, name.find('\t'))});
    }
    return {last, units};
}

CommandResponse WebReceipt::executeDeviceSettingCommand(std::string_view name) const {
    return run(255, std::string(name) + "\t\t\t", kInternal);
}

CommandResponse WebReceipt::executeDeviceSettingCommandWithIndex(std::string_view name,
                                                                 int index) const {
    return run(255, fmt::format("{}\t{}\t\t", name, index), kInternal);
}

Result<std::string> WebReceipt::getDeviceSetting(std::string_view name) const {
    auto content = executeDeviceSettingCommand(name).ResponseContent();
    if (content.empty()) return device::ErrCommandNotValid;
    return field(content, 1);
}

std::vector<HeaderFooterText> WebReceipt::getHeaderFooterLines(std::string_view name) const {
    std::vector<HeaderFooterText> lines;
    for (int i = 0; i < kHeaderFooterIndexes; ++i) {
        auto content = executeDeviceSettingCommandWithIndex(name, i).ResponseContent();
        if (!content.empty()) lines.push_back(HeaderFooterText{i, field(content, 1)});
    }
    return lines;
}

CommandResponse WebReceipt::executeDaisyHeaderLineCommand(int parameter) const {
    return run(149, "R" + std::to_string(parameter), kInternal);
}

std::string WebReceipt::getDaisyHeaderLineParamInformation(int parameter) const {
    return field(executeDaisyHeaderLineCommand(parameter).ResponseContent(), 1);
}

std::vector<HeaderFooterText> WebReceipt::daisyLines(int first, int last) const {
    std::vector<HeaderFooterText> lines;
    for (int p = first; p <= last; ++p) {
        std::string text = getDaisyHeaderLineParamInformation(p);
        if (!text.empty()) lines.push_back(HeaderFooterText{p - first, text});
    }
    return lines;
}

std::vector<HeaderFooterText> WebReceipt::getHeaderLinesFromDaisy() const {
    return daisyLines(40, 45);
}

std::vector<HeaderFooterText> WebReceipt::getFooterLinesFromDaisy() const {
    return daisyLines(46, 47);
}

CommandResponse WebReceipt::executeDaisySystemParameterCommand(std::string_view parameter) const {
    return run(150, "R" + std::string(parameter), kInternal);
}

std::string WebReceipt::geDaisySystemParameterInformation(std::string_view parameter) const {
    // The answer repeats the parameter's number in field 1; its value is field 2.
    return field(executeDaisySystemParameterCommand(parameter).ResponseContent(), 2);
}

CommandResponse WebReceipt::executeDaisyCifInformationCommand() const {
    return run(99, "", kInternal);
}

std::string WebReceipt::getCifNumberInformation() const {
    return field(executeDaisyCifInformationCommand().ResponseContent(), 1);
}

CommandResponse WebReceipt::executeFirmInformationCommand() const {
    return isDatecs() ? run(123, "1\t", kInternal) : run(97, "", kInternal);
}

namespace {

std::vector<std::shared_ptr<HeaderFooterText>> shared(const std::vector<HeaderFooterText>& lines) {
    std::vector<std::shared_ptr<HeaderFooterText>> out;
    for (const auto& l : lines)
        out.push_back(std::make_shared<HeaderFooterText>(l));
    return out;
}

} // namespace

device::FirmInformation WebReceipt::getFirmInformation() const {
    device::FirmInformation firm;
    auto answer = executeFirmInformationCommand();
    auto content = answer.ResponseContent();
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
    for (const auto& l : header) {
        if (l.Index == 0) firm.Headerline1 = l.Text;
        if (l.Index == 1) firm.Headerline2 = l.Text;
    }
    if (device) firm.SerialNumber = device->SerialNumber;
    return firm;
}

DeviceDateTime WebReceipt::readCurrentDateTime() const {
    auto answer = run(62, "", kInternal);
    auto content = answer.ResponseContent();
    if (!answer.IsSuccess() || content.size() != 1 || trimSpace(content[0]).empty()) return {};
    return DeviceDateTime{trimSpaceCopy(content[0]), answer.response->ZReportRequired(), true};
}

namespace {

Result<std::vector<std::string>> allFields(const CommandResponse& answer) {
    auto content = answer.ResponseContent();
    if (content.empty()) return device::ErrCommandNotValid;
    return content;
}

} // namespace

Result<std::vector<std::string>> WebReceipt::getDaisyInformationAboutCurrentDay() const {
    return allFields(run(110, "", kInternal));
}

Result<std::vector<std::string>> WebReceipt::getDaisyLastReceiptNumber() const {
    return allFields(run(113, "", kInternal));
}

} // namespace morvane::receipt
