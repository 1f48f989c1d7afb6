// The Datecs family: TAB-ended data fields, result code "0" for success, eight status bytes,
// named parameters (command 255) and an electronic journal; the customer code of an invoice
// goes in the open command, and a sale line carries the article itself.
#include <fmt/format.h>

#include "family_parts.h"
#include "morvane/core/text.h"
#include "morvane/device/datecs_frame.h"
#include "morvane/device/family.h"

namespace morvane::device {

namespace {

using enum CommandId;

bool holdsTab(std::string_view text) { return text.find('\t') != std::string_view::npos; }

// Family keeps a reference to this table, so it must outlive the family object. Field positions
// count from 0: the serial is the last of 7 identity fields, and the rates are fields 1 to 7 of 9.
constexpr FamilyTraits kDatecsTraits{
    .id = DeviceFamily::Datecs,
    .name = "datecs",
    .title = "Datecs",
    .identityLayout = {.fields = 7, .model = 0, .serial = 6},
    // Field 0 and field 8 are no rates.
    .vatLayout = {.fields = 9, .first = 1, .rates = 7},
    .endsReadingOnRepeat = false,
    .answersCashOutNegative = false,
    .hasNamedParameters = true,
    .hasUnitList = false,
    .sellsProgrammedArticles = false,
    .takesCustomerCodeInOpen = true,
    .printsBarcodes = true,
    .subtotalTakesValues = true,
    .cancelsRefusedOpen = true,
    .reportsVatChangesLeft = true,
    .offersPluZReportBeforeZ = false,
    .clockAnswerShowsZDue = true,
    .reachableOverTcp = true,
    .reportsZSentToAnaf = true,
    .servesCloud = true,
    .identity = {Identity, "\t"},
    .receiptState = {ReceiptState, ""},
    .vatRates = {DatecsVatRates, ""},
    .firmInformation = {DatecsFirmInformation, "1\t"},
    .openDrawer = {OpenDrawer, "\t"},
    .cancelReceipt = {DatecsCancelReceipt, ""},
    .reports =
        {
            .x = FixedCommand{DailyReport, "X\t"},
            .z = FixedCommand{DailyReport, "Z\t"},
            .receiptFileZ = FixedCommand{DailyReport, "Z\t"},
            .department = FixedCommand{DailyReport, "D\t"},
            .operators = FixedCommand{OperatorsReport, "\t\t\t"},
            .pluZ = FixedCommand{PluZReport, "2\t\t\t"},
            .ecr = FixedCommand{DailyReport, "E\t"},
            .itemGroups = FixedCommand{DailyReport, "G\t"},
        },
};

// Where a command has fields, a TAB follows each one, empty ones included, because only the
// position tells the fields apart.
class Datecs final : public Family {
public:
    Datecs() : Family(kDatecsTraits) {}

    bool identityGiven(const Response &answer) const override { return answer.IsValidCommand(); }
    // The receipt's number, then, in the normal ECR mode, the Z report's number and the count
    // of receipts in it.
    ReceiptNumbers closedReceiptNumbers(const std::vector<std::string> &fields, bool normalEcrMode,
                                        CloseAnswerRead read) const override {
        // An answer may be shorter than expected; a missing field then reads as empty instead of
        // being indexed past the end.
        auto field = [&](size_t i) {
            return i < fields.size() ? trimSpaceCopy(fields[i]) : std::string();
        };
        ReceiptNumbers numbers{field(0), "", ""};
        // WholeAnswer takes the Z numbers only from exactly three fields, EachField takes what is
        // there. With the fields 12 and 5, EachField gives zReport 5 and an empty receiptsInZ,
        // while WholeAnswer leaves both empty; the receipt number is 12 either way.
        bool whole = read == CloseAnswerRead::EachField || fields.size() == 3;
        if (normalEcrMode && whole) {
            numbers.zReport = field(1);
            numbers.receiptsInZ = field(2);
        }
        return numbers;
    }

    // A TAB inside a value would end its field early and shift the ones after it.
    bool textBreaksFields(std::string_view text) const override { return holdsTab(text); }
    bool codeBreaksFields(std::string_view code) const override { return holdsTab(code); }
    bool nameBreaksFields(std::string_view name) const override { return holdsTab(name); }

    // "DD-MM-YY hh:mm:ss", " DST" in summer time, and a TAB.
    std::string clockText(Clock::SysTime now) const override {
        auto clock = detail::localClockText(now);
        // The suffix belongs to the same field as the time, so the TAB comes after it: 05-07-24
        // 14:03:09 DST, then TAB.
        return clock.text + (clock.summerTime ? " DST" : "") + "\t";
    }
    CommandRequest cashMove(CashDirection direction, std::string_view amount,
                            DepositSign) const override {
        if (direction == CashDirection::None)
            return {CashInOut, ""};
        // The first field carries the direction, so the sign parameter is ignored: a deposit of
        // 10.00 gives 0, TAB, 10.00, TAB.
        return {CashInOut,
                fmt::format("{}\t{}\t", direction == CashDirection::Out ? "1" : "0", amount)};
    }
    CommandRequest textLine(CommandId id, std::string_view text,
                            const TextStyle &style) const override {
        std::string data = std::string(text) + "\t";
        // The six style fields are written even when empty, so an unset style keeps its place.
        for (const auto &f : style.fields)
            data += f + "\t";
        return {id, std::move(data)};
    }
    CommandRequest displayLine(CommandId id, std::string_view text) const override {
        return {id, std::string(text) + "\t"};
    }
    CommandRequest openFiscalReceipt(const ReceiptOpening &o) const override {
        // The fourth field is empty for a receipt that is no invoice; the customer code is copied
        // whether or not invoice is set.
        return {OpenFiscalReceipt,
                fmt::format("{}\t{}\t{}\t{}\t{}\t", o.operatorNumber, o.password, o.logicalNumber,
                            o.invoice ? "I" : "", o.customerCode)};
    }
    CommandRequest saleLine(const SaleLine &s) const override {
        // Without a discount the kind is 0 and the amount empty, which leaves two TABs in a row
        // before the department.
        return {DatecsSaleLine,
                fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t", s.name, s.vatIndex, s.price,
                            s.quantity, s.discountKind, s.discountAmount, s.department, s.unit)};
    }
    CommandRequest subtotal(std::string_view kind, std::string_view amount) const override {
        // The first two fields stay empty: kind 2 with 5.00 gives TAB, TAB, 2, TAB, 5.00, TAB.
        return {Subtotal, fmt::format("\t\t{}\t{}\t", kind, amount)};
    }
    CommandRequest payment(std::string_view code, std::string_view amount) const override {
        return {Payment, fmt::format("{}\t{}\t", code, amount)};
    }
    CommandRequest zRangeReport(bool detailed, int64_t first, int64_t last) const override {
        // An open end becomes an empty field: a detailed report with first 5 and last 0 gives 1,
        // TAB, 5, TAB, TAB.
        return {ZRangeReport,
                fmt::format("{}\t{}\t{}\t", detailed ? "1" : "0", detail::positiveOr(first, ""),
                            detail::positiveOr(last, ""))};
    }
    CommandRequest dateRangeReport(bool detailed, std::string_view from, std::string_view to,
                                   Clock &) const override {
        // The dates pass through unparsed, so the clock parameter is unused; upper-casing changes
        // only ASCII letters.
        return {DateRangeReport,
                toUpperAscii(fmt::format("{}\t{}\t{}\t", detailed ? "1" : "0", from, to))};
    }
    std::optional<CommandRequest> signedExportByZ(std::string_view,
                                                  std::string_view) const override {
        // Callers must test for a value before sending, since no single command streams the export
        // here.
        return std::nullopt;
    }
    std::optional<CommandRequest> signedExportByDate(std::string_view,
                                                     std::string_view) const override {
        return std::nullopt;
    }
};

} // namespace

const Family &DatecsFamily() {
    // Built once, on the first call, even when several threads arrive together; the reference
    // stays valid until the process exits.
    static const Datecs family;
    return family;
}

} // namespace morvane::device
