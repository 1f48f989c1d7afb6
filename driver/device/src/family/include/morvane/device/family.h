// What a device family does its own way, behind one interface: how its answers read, what the
// device has and can do, and the data of the commands whose data differ between the families;
// its frames are its frame format's (frame_format.h). The driver picks the family once from the
// settings (familyOf) and asks it. There are two: Datecs (datecs_family.cpp) and Daisy
// (daisy_family.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/clock.h"
#include "morvane/core/result.h"
#include "morvane/device/command.h"
#include "morvane/device/commands.h"
#include "morvane/device/frame_format.h"

namespace morvane {
struct Config;
}

namespace morvane::device {

// The style fields a text line carries after its text on a family whose text commands have
// fields: bold, italic, double height, underline, alignment and one last field.
struct TextStyle {
    std::array<std::string, 6> fields;
};

// What the open command of a fiscal receipt carries.
struct ReceiptOpening {
    int64_t operatorNumber = 0;
    std::string password;
    int64_t logicalNumber = 0;
    // The receipt is an invoice for `customerCode`.
    bool invoice = false;
    std::string customerCode;
};

// One sale line: the texts as they are sent. `discountKind` is "0" for none, "1" to "4" for a
// percent increase, a percent discount, a value increase and a value discount.
struct SaleLine {
    std::string name;
    int64_t vatIndex = 0;
    std::string price;
    bool negativePrice = false;
    std::string quantity;
    std::string discountKind = "0";
    std::string discountAmount;
    std::string department;
    std::string unit;
};

enum class CashDirection { None, In, Out };
// How a cash deposit shows its direction where the family marks only withdrawals: not at all,
// or with a "+" (the receipt file's form).
enum class DepositSign { Implicit, Explicit };

// The reports whose command or data differ between the families.
enum class Report {
    X,
    Z,
    // The Z report of a receipt file line.
    ReceiptFileZ,
    Department,
    Operators,
    PluZ,
    // The ECR report and the report by item groups: not every family has them.
    Ecr,
    ItemGroups,
};

// The numbers of a closed fiscal receipt, trimmed; empty where the answer has none.
struct ReceiptNumbers {
    std::string receipt;
    std::string zReport;
    std::string receiptsInZ;
};
// Whether the Z report's numbers are taken from an answer holding exactly the fields the
// family's close answer has (the JSON receipts), or field by field (the receipt files).
enum class CloseAnswerRead { WholeAnswer, EachField };

// Where the identity answer holds its fields.
struct IdentityLayout {
    size_t fields = 0;
    size_t model = 0;
    size_t serial = 0;
};

// Where the VAT rates answer holds the rates.
struct VatLayout {
    size_t fields = 0;
    size_t first = 0;
    size_t rates = 0;
};

// A command whose data are the same for every device of a family.
struct FixedCommand {
    CommandId id;
    std::string_view data;

    CommandRequest request() const { return {id, std::string(data)}; }
};

// The reports' commands; none where the family has no such report.
struct ReportCommands {
    std::optional<FixedCommand> x, z, receiptFileZ, department, operators, pluZ, ecr, itemGroups;
};

// The constant answers of a family, one table each (datecs_family.cpp, daisy_family.cpp).
struct FamilyTraits {
    // ---- identity
    DeviceFamily id;
    // "datecs" or "daisy": the configuration's and the detection's word.
    std::string_view name;
    // "Datecs" or "Daisy": the name in messages.
    std::string_view title;

    // ---- answers
    IdentityLayout identityLayout;
    VatLayout vatLayout;
    // A reading loop ends on an answer that brings nothing new (a family without an
    // end-of-report code).
    bool endsReadingOnRepeat;
    // The answer to a cash move gives the cash taken out as a negative sum.
    bool answersCashOutNegative;

    // ---- what the device has and does
    // Named parameters (command 255): speed, interface, network settings, fiscal state, the
    // ANAF connection state.
    bool hasNamedParameters;
    bool hasUnitList;
    // A sale names an article programmed before the receipt opens (with the customer code and
    // the departments), instead of carrying the article's name, VAT and price.
    bool sellsProgrammedArticles;
    // The customer code of an invoice goes in the open command of the receipt.
    bool takesCustomerCodeInOpen;
    bool printsBarcodes;
    // A subtotal takes value discounts too, not only percentages.
    bool subtotalTakesValues;
    // A refused open of a JSON receipt is followed by a cancel (or the close of a non-fiscal
    // receipt left open).
    bool cancelsRefusedOpen;
    // Programming the VAT rates answers how many changes are left.
    bool reportsVatChangesLeft;
    // The Z report by articles may be printed before the automatic Z report.
    bool offersPluZReportBeforeZ;
    // The answer to a clock read tells whether a Z report is due.
    bool clockAnswerShowsZDue;
    bool reachableOverTcp;
    // The device tells the last Z report it sent to ANAF, so the driver counts the Z reports
    // not sent yet and stops or warns at their limits.
    bool reportsZSentToAnaf;
    // The cloud service (heartbeat, journal, ANAF archive, VAT rates) works with the family's
    // devices.
    bool servesCloud;

    // ---- the commands whose data are fixed
    FixedCommand identity, receiptState, vatRates, firmInformation, openDrawer, cancelReceipt;
    ReportCommands reports;
};

class Family {
public:
    explicit constexpr Family(const FamilyTraits &traits) : traits_(traits) {}
    virtual ~Family() = default;
    Family(const Family &) = delete;
    Family &operator=(const Family &) = delete;

    // ---- the constant answers (FamilyTraits)
    const FamilyTraits &traits() const { return traits_; }
    DeviceFamily id() const { return traits_.id; }
    std::string_view name() const { return traits_.name; }
    std::string_view title() const { return traits_.title; }
    IdentityLayout identityLayout() const { return traits_.identityLayout; }
    VatLayout vatLayout() const { return traits_.vatLayout; }
    bool endsReadingOnRepeat() const { return traits_.endsReadingOnRepeat; }
    bool answersCashOutNegative() const { return traits_.answersCashOutNegative; }
    bool hasNamedParameters() const { return traits_.hasNamedParameters; }
    bool hasUnitList() const { return traits_.hasUnitList; }
    bool sellsProgrammedArticles() const { return traits_.sellsProgrammedArticles; }
    bool takesCustomerCodeInOpen() const { return traits_.takesCustomerCodeInOpen; }
    bool printsBarcodes() const { return traits_.printsBarcodes; }
    bool subtotalTakesValues() const { return traits_.subtotalTakesValues; }
    bool cancelsRefusedOpen() const { return traits_.cancelsRefusedOpen; }
    bool reportsVatChangesLeft() const { return traits_.reportsVatChangesLeft; }
    bool offersPluZReportBeforeZ() const { return traits_.offersPluZReportBeforeZ; }
    bool clockAnswerShowsZDue() const { return traits_.clockAnswerShowsZDue; }
    bool reachableOverTcp() const { return traits_.reachableOverTcp; }
    bool reportsZSentToAnaf() const { return traits_.reportsZSentToAnaf; }
    bool servesCloud() const { return traits_.servesCloud; }
    CommandRequest identity() const { return traits_.identity.request(); }
    CommandRequest receiptState() const { return traits_.receiptState.request(); }
    CommandRequest vatRates() const { return traits_.vatRates.request(); }
    // The firm data read of the local API.
    CommandRequest firmInformation() const { return traits_.firmInformation.request(); }
    CommandRequest openDrawer() const { return traits_.openDrawer.request(); }
    CommandRequest cancelReceipt() const { return traits_.cancelReceipt.request(); }
    // None when the family has no such report.
    std::optional<CommandRequest> report(Report report) const;

    // ---- frames: the family's frame format
    const FrameFormat &frames() const { return frameFormat(id()); }
    Result<std::string> encode(const Command &cmd) const { return frames().encode(cmd); }
    Result<Response> decode(std::string_view frame) const { return frames().decode(frame); }
    // An answer is read by its length: the start byte, lenBytes() bytes of LEN, then
    // answerRest(LEN) bytes. lenValue gives 0 for bytes that hold no length; a LEN of at
    // most kNoAnswerLen means no answer follows.
    size_t lenBytes() const { return frames().lenBytes; }
    uint16_t lenValue(std::string_view lenField) const { return frames().lenValue(lenField); }
    size_t answerRest(uint16_t len) const { return frames().answerRest(len); }
    static constexpr uint16_t kNoAnswerLen = device::kNoAnswerLen;

    // ---- answers
    // Whether an identity answer gives the identity.
    virtual bool identityGiven(const Response &answer) const = 0;
    virtual ReceiptNumbers closedReceiptNumbers(const std::vector<std::string> &fields,
                                                bool normalEcrMode, CloseAnswerRead read) const = 0;

    // ---- texts that would shift the fields of a command
    // A free text, a comment or a display line.
    virtual bool textBreaksFields(std::string_view text) const = 0;
    // A customer code.
    virtual bool codeBreaksFields(std::string_view code) const = 0;
    // A product name.
    virtual bool nameBreaksFields(std::string_view name) const = 0;

    // ---- the commands whose data differ
    virtual std::string clockText(Clock::SysTime now) const = 0;
    CommandRequest setClock(Clock::SysTime now) const {
        return {CommandId::SetClock, clockText(now)};
    }
    virtual CommandRequest cashMove(CashDirection direction, std::string_view amount,
                                    DepositSign sign = DepositSign::Implicit) const = 0;
    // A text line of command `id` (a fiscal or a non-fiscal text).
    virtual CommandRequest textLine(CommandId id, std::string_view text,
                                    const TextStyle &style) const = 0;
    // A line of the customer display (`id`: the upper or the lower line).
    virtual CommandRequest displayLine(CommandId id, std::string_view text) const = 0;
    virtual CommandRequest openFiscalReceipt(const ReceiptOpening &opening) const = 0;
    virtual CommandRequest saleLine(const SaleLine &line) const = 0;
    virtual CommandRequest subtotal(std::string_view discountKind,
                                    std::string_view amount) const = 0;
    // `amount` empty: the rest of the receipt.
    virtual CommandRequest payment(std::string_view code, std::string_view amount) const = 0;
    // The fiscal-memory reports of a Z range (0 for an open end) and of a date range
    // (DD-MM-YY texts; a date that does not read is `today`).
    virtual CommandRequest zRangeReport(bool detailed, int64_t first, int64_t last) const = 0;
    virtual CommandRequest dateRangeReport(bool detailed, std::string_view from,
                                           std::string_view to, Clock &today) const = 0;
    // The signed XML export of a Z range or a date range (DDMMYY texts) where the device
    // streams it after one command; none where the files are read one at a time.
    virtual std::optional<CommandRequest> signedExportByZ(std::string_view first,
                                                          std::string_view last) const = 0;
    virtual std::optional<CommandRequest> signedExportByDate(std::string_view from,
                                                             std::string_view to) const = 0;

private:
    const FamilyTraits &traits_;
};

const Family &DatecsFamily();
const Family &DaisyFamily();
const Family &familyOf(DeviceFamily family);
// The family of a configuration or detection word ("datecs", "daisy", any letter case).
std::optional<DeviceFamily> familyNamed(std::string_view name);
// The family the configuration names (`tipEchipament`).
DeviceFamily FamilyFromConfig(const Config &cfg);
const Family &familyOf(const Config &cfg);

// A value with one column per family, as the tables of payment codes hold it.
template <class T> struct PerFamily {
    T datecs;
    T daisy;

    const T &of(const Family &family) const {
        return family.id() == DeviceFamily::Datecs ? datecs : daisy;
    }
};

} // namespace morvane::device
