// The Daisy family: comma-separated data, result code "F" for a failure, six status bytes with
// an error number, units of measure, and sales of articles programmed before the receipt (with
// the customer code and the departments); the signed ANAF files come as one stream.
#include <fmt/format.h>

#include "family_parts.h"
#include "morvane/core/text.h"
#include "morvane/device/daisy_frame.h"
#include "morvane/device/datecs_frame.h"
#include "morvane/device/family.h"

namespace morvane::device {

namespace {

using enum CommandId;

constexpr std::string_view kSignedReport = ",SignRep";

bool holds(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// A discount inside a sale line or a subtotal: a percent after the quantity ("1" increase,
// "2" discount), a value after the price ("3", "4").
std::string afterQuantity(std::string_view kind, std::string_view amount) {
    if (kind == "1")
        return ",+" + std::string(amount);
    if (kind == "2")
        return ",-" + std::string(amount);
    return "";
}
std::string afterPrice(std::string_view kind, std::string_view amount) {
    if (kind == "3")
        return "$+" + std::string(amount);
    if (kind == "4")
        return "$-" + std::string(amount);
    return "";
}

constexpr FamilyTraits kDaisyTraits{
    .id = DeviceFamily::Daisy,
    .name = "daisy",
    .title = "Daisy",
    .identityLayout = {.fields = 5, .model = 0, .serial = 4},
    .vatLayout = {.fields = 4, .first = 0, .rates = 4},
    .endsReadingOnRepeat = true,
    .answersCashOutNegative = true,
    .hasNamedParameters = false,
    .hasUnitList = true,
    .sellsProgrammedArticles = true,
    .takesCustomerCodeInOpen = false,
    .printsBarcodes = false,
    .subtotalTakesValues = false,
    .cancelsRefusedOpen = false,
    .reportsVatChangesLeft = false,
    .offersPluZReportBeforeZ = true,
    .clockAnswerShowsZDue = false,
    .reachableOverTcp = false,
    .reportsZSentToAnaf = false,
    .servesCloud = false,
    .identity = {Identity, "1"},
    .receiptState = {ReceiptState, "T"},
    .vatRates = {DaisyVatRates, ""},
    .firmInformation = {DaisyVatRates, ""},
    .openDrawer = {OpenDrawer, ""},
    .cancelReceipt = {DaisyCancelReceipt, ""},
    // The ECR report and the report by item groups: none.
    .reports =
        {
            .x = FixedCommand{DailyReport, "2"},
            .z = FixedCommand{DailyReport, "1"},
            .receiptFileZ = FixedCommand{DailyReport, "0"},
            .department = FixedCommand{DaisyDepartmentReport, "0"},
            .operators = FixedCommand{OperatorsReport, ""},
            .pluZ = FixedCommand{PluZReport, "Z"},
        },
};

class Daisy final : public Family {
public:
    Daisy() : Family(kDaisyTraits) {}

    // The identity may be data without a result code that begins with the model word, and the
    // word may begin with an F ("FP-EXPERT ..."): unless the answer is accepted outright, its
    // status bytes say whether the device refused.
    bool identityGiven(const Response &answer) const override {
        return answer.IsValidCommand() || !daisyStatusRefuses(answer.GetStatus());
    }
    // Only the count of receipts in the Z report, in field 1.
    ReceiptNumbers closedReceiptNumbers(const std::vector<std::string> &fields, bool,
                                        CloseAnswerRead) const override {
        ReceiptNumbers numbers;
        if (fields.size() >= 2)
            numbers.receiptsInZ = trimSpaceCopy(fields[1]);
        return numbers;
    }

    // Text commands take their whole data as the text.
    bool textBreaksFields(std::string_view) const override { return false; }
    bool codeBreaksFields(std::string_view code) const override { return holds(code, ','); }
    // The article programming ends the name at a carriage return.
    bool nameBreaksFields(std::string_view name) const override { return holds(name, '\r'); }

    // "," and "DD-MM-YY hh:mm:ss".
    std::string clockText(Clock::SysTime now) const override {
        return "," + detail::localClockText(now).text;
    }
    CommandRequest cashMove(CashDirection direction, std::string_view amount,
                            DepositSign sign) const override {
        switch (direction) {
        case CashDirection::Out:
            return {CashInOut, "-" + std::string(amount)};
        case CashDirection::In:
            return {CashInOut, (sign == DepositSign::Explicit ? "+" : "") + std::string(amount)};
        case CashDirection::None:
            break;
        }
        return {CashInOut, ""};
    }
    CommandRequest textLine(CommandId id, std::string_view text, const TextStyle &) const override {
        return {id, std::string(text)};
    }
    CommandRequest displayLine(CommandId id, std::string_view text) const override {
        return {id, std::string(text)};
    }
    CommandRequest openFiscalReceipt(const ReceiptOpening &o) const override {
        return {OpenFiscalReceipt, fmt::format("{},{}", o.operatorNumber, o.password)};
    }
    // "+{{PLU}}*2.000,-10.00@3.50": sign, article placeholder, quantity, percent discount,
    // price, value discount.
    CommandRequest saleLine(const SaleLine &s) const override {
        return {DaisySaleLine, std::string(s.negativePrice ? "-" : "+") + "{{PLU}}*" + s.quantity +
                                   afterQuantity(s.discountKind, s.discountAmount) + "@" + s.price +
                                   afterPrice(s.discountKind, s.discountAmount)};
    }
    CommandRequest subtotal(std::string_view kind, std::string_view amount) const override {
        return {Subtotal, "11" + afterQuantity(kind, amount)};
    }
    CommandRequest payment(std::string_view code, std::string_view amount) const override {
        return {Payment,
                "\t" + std::string(code) + (amount.empty() ? "" : "," + std::string(amount))};
    }
    CommandRequest zRangeReport(bool detailed, int64_t first, int64_t last) const override {
        return {detailed ? DaisyDetailedZRangeReport : ZRangeReport,
                detail::positiveOr(first, "0") + "," + detail::positiveOr(last, "0")};
    }
    CommandRequest dateRangeReport(bool detailed, std::string_view from, std::string_view to,
                                   Clock &today) const override {
        return {detailed ? DateRangeReport : DaisyShortDateRangeReport,
                detail::compactDate(from, today) + "," + detail::compactDate(to, today)};
    }
    std::optional<CommandRequest> signedExportByZ(std::string_view first,
                                                  std::string_view last) const override {
        return CommandRequest{DaisyXmlExportByZ,
                              fmt::format("{},{}{}", first, last, kSignedReport)};
    }
    std::optional<CommandRequest> signedExportByDate(std::string_view from,
                                                     std::string_view to) const override {
        return CommandRequest{DaisyXmlExportByDate,
                              fmt::format("{},{}{}", from, to, kSignedReport)};
    }
};

} // namespace

const Family &DaisyFamily() {
    static const Daisy family;
    return family;
}

} // namespace morvane::device
