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

class Family {
public:
    virtual ~Family() = default;

    // ---- identity
    virtual DeviceFamily id() const = 0;
    // "datecs" or "daisy": the configuration's and the detection's word.
    virtual std::string_view name() const = 0;
    // "Datecs" or "Daisy": the name in messages.
    virtual std::string_view title() const = 0;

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
    virtual IdentityLayout identityLayout() const = 0;
    virtual VatLayout vatLayout() const = 0;
    // Whether a reading loop ends on an answer that brings nothing new (a family without an
    // end-of-report code).
    virtual bool endsReadingOnRepeat() const = 0;
    // Whether the answer to a cash move gives the cash taken out as a negative sum.
    virtual bool answersCashOutNegative() const = 0;
    virtual ReceiptNumbers closedReceiptNumbers(const std::vector<std::string> &fields,
                                                bool normalEcrMode, CloseAnswerRead read) const = 0;

    // ---- what the device has and does
    // Named parameters (command 255): speed, interface, network settings, fiscal state, the
    // ANAF connection state.
    virtual bool hasNamedParameters() const = 0;
    virtual bool hasUnitList() const = 0;
    // A sale names an article programmed before the receipt opens (with the customer code
    // and the departments), instead of carrying the article's name, VAT and price.
    virtual bool sellsProgrammedArticles() const = 0;
    // The customer code of an invoice goes in the open command of the receipt.
    virtual bool takesCustomerCodeInOpen() const = 0;
    virtual bool printsBarcodes() const = 0;
    // A subtotal takes value discounts too, not only percentages.
    virtual bool subtotalTakesValues() const = 0;
    // A refused open of a JSON receipt is followed by a cancel (or the close of a non-fiscal
    // receipt left open).
    virtual bool cancelsRefusedOpen() const = 0;
    // Programming the VAT rates answers how many changes are left.
    virtual bool reportsVatChangesLeft() const = 0;
    // The Z report by articles may be printed before the automatic Z report.
    virtual bool offersPluZReportBeforeZ() const = 0;
    // Whether the answer to a clock read tells whether a Z report is due.
    virtual bool clockAnswerShowsZDue() const = 0;
    virtual bool reachableOverTcp() const = 0;
    // The device tells the last Z report it sent to ANAF, so the driver counts the Z reports
    // not sent yet and stops or warns at their limits.
    virtual bool reportsZSentToAnaf() const = 0;
    // The cloud service (heartbeat, journal, ANAF archive, VAT rates) works with the family's
    // devices.
    virtual bool servesCloud() const = 0;

    // ---- texts that would shift the fields of a command
    // A free text, a comment or a display line.
    virtual bool textBreaksFields(std::string_view text) const = 0;
    // A customer code.
    virtual bool codeBreaksFields(std::string_view code) const = 0;
    // A product name.
    virtual bool nameBreaksFields(std::string_view name) const = 0;

    // ---- the commands whose data differ
    virtual CommandRequest identity() const = 0;
    virtual CommandRequest receiptState() const = 0;
    virtual CommandRequest vatRates() const = 0;
    // The firm data read of the local API.
    virtual CommandRequest firmInformation() const = 0;
    virtual CommandRequest openDrawer() const = 0;
    virtual std::string clockText(Clock::SysTime now) const = 0;
    virtual CommandRequest setClock(Clock::SysTime now) const = 0;
    virtual CommandRequest cashMove(CashDirection direction, std::string_view amount,
                                    DepositSign sign = DepositSign::Implicit) const = 0;
    // A text line of command `id` (a fiscal or a non-fiscal text).
    virtual CommandRequest textLine(CommandId id, std::string_view text,
                                    const TextStyle &style) const = 0;
    // A line of the customer display (`id`: the upper or the lower line).
    virtual CommandRequest displayLine(CommandId id, std::string_view text) const = 0;
    virtual CommandRequest openFiscalReceipt(const ReceiptOpening &opening) const = 0;
    virtual CommandRequest cancelReceipt() const = 0;
    virtual CommandRequest saleLine(const SaleLine &line) const = 0;
    virtual CommandRequest subtotal(std::string_view discountKind,
                                    std::string_view amount) const = 0;
    // `amount` empty: the rest of the receipt.
    virtual CommandRequest payment(std::string_view code, std::string_view amount) const = 0;
    // None when the family has no such report.
    virtual std::optional<CommandRequest> report(Report report) const = 0;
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
template <class T>
struct PerFamily {
    T datecs;
    T daisy;

    const T &of(const Family &family) const {
        return family.id() == DeviceFamily::Datecs ? datecs : daisy;
    }
};

} // namespace morvane::device
