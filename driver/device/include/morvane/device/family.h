// What a device family does its own way, behind one interface: its frames, how its answers
// read, what the device has and can do, the data of the commands whose data differ between
// the families, and the few sequences that differ as a whole. The driver picks the family
// once from the settings (familyOf) and asks it; nothing else tells the families apart.
// There are two: Datecs (datecs_family.cpp) and Daisy (daisy_family.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/clock.h"
#include "morvane/core/result.h"
#include "morvane/device/command.h"
#include "morvane/device/commands.h"

namespace morvane {
struct Config;
}

namespace morvane::device {

class ReadWriteCloserConn;
class DeviceInformation;
struct FirmInformation;
struct Vat;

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

    // ---- frames (the pure codecs)
    virtual Result<std::string> encode(const Command &cmd) const = 0;
    virtual Result<Response> decode(std::string_view frame) const = 0;
    // An answer is read by its length: the start byte, lenBytes() bytes of LEN, then
    // answerRest(LEN) bytes. lenValue gives 0 for bytes that hold no length; a LEN of at
    // most kNoAnswerLen means no answer follows.
    virtual size_t lenBytes() const = 0;
    virtual uint16_t lenValue(std::string_view lenField) const = 0;
    virtual size_t answerRest(uint16_t len) const = 0;
    static constexpr uint16_t kNoAnswerLen = 0x20;

    // ---- answers
    // The data fields without the result code.
    virtual std::vector<std::string> fields(std::string_view data) const = 0;
    // Whether the device refused the command (paper and cover bits alone are no refusal).
    virtual bool refused(const Response &answer) const = 0;
    virtual bool zReportDue(const Response &answer) const = 0;
    // Whether an identity answer gives the identity.
    virtual bool identityGiven(const Response &answer) const = 0;
    virtual IdentityLayout identityLayout() const = 0;
    virtual VatLayout vatLayout() const = 0;
    // Whether the cover-open and paper-low bits of an answer mean anything: the exchange
    // waits for a closed cover and the paper events report both only when they do.
    virtual bool readsCoverAndLowPaper() const = 0;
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
    // The data as the command trace shows it, the built-in passwords masked.
    virtual std::string maskSecrets(DeviceCommand cmd, std::string_view data) const = 0;

    // ---- sequences that differ as a whole
    virtual Result<std::shared_ptr<DeviceInformation>>
    readInformation(ReadWriteCloserConn &link, int64_t logicalNumber,
                    std::ostream &console) const = 0;
    virtual Result<std::shared_ptr<FirmInformation>>
    readFirmInformation(ReadWriteCloserConn &link) const = 0;
    virtual Result<bool> readIsFiscalized(ReadWriteCloserConn &link) const = 0;
    // Closes a receipt left open (fiscal or not); true when the device confirmed it.
    virtual bool closeReceiptLeftOpen(ReadWriteCloserConn &link) const = 0;
    // Writes the daily totals file of a report answer; gives the text written.
    virtual std::string writeDailyTotals(const std::vector<std::string> &fields,
                                         const std::vector<Vat> &vats,
                                         const std::string &fileName, Clock &clock) const = 0;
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
