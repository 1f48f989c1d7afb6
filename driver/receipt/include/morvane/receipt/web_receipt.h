// The record through which every JSON request talks to the device (`WebReceipt`): the VAT and
// unit lookups of receipt validation, the builders that turn a valid sale receipt into the
// device commands between its open and its close, the receipt frame around them (a receipt
// left open, open, commands, cancel, close and numbers, the Daisy programming of customer
// code, departments and articles), and the commands of the local API's reports, cash, drawer,
// display and device reads.
//
// A WebReceipt is a small value made afresh for each request; the link, the device
// information and the configuration belong to the driver's start-up. Every command is built
// with `newCommand` and takes its frame sequence number when it is built (0 with `noSeq`). A
// builder that refuses its input fails with the error entry as the error's detail
// (MessageFromError).
// Everything that sends a command runs only while the caller holds the device lock; the
// builders and lookups read the cached VAT and unit lists only and never touch the device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morvane/config/config.h"
#include "morvane/core/context.h"
#include "morvane/core/json.h"
#include "morvane/core/logger.h"
#include "morvane/device/command.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_information.h"
#include "morvane/device/device_settings.h"
#include "morvane/receipt/command_list.h"
#include "morvane/receipt/receipt_device.h"
#include "morvane/receipt/receipt_file.h"
#include "morvane/receipt/sale_receipt.h"
#include "morvane/receipt/totals_check.h"
#include "morvane/receipt/web_response.h"

namespace morvane::receipt {

// The numbers of a closed receipt as the reply content: each key left out when empty.
Json InformatiiNumarBonToJson(const InformatiiNumarBon &n);

// One sold item that a Daisy device must have programmed before it can sell it.
struct ComandaWebReceipt {
    // The sequence number of the item's sale command (0 with noSeq). Numbers repeat after 223
    // commands, so the command is found by `commandIndex`.
    int sequence = 0;
    // The position of the item's sale command in the receipt's command list.
    size_t commandIndex = 0;
    ProdusVanzare produsVandut;
};

// The commands between open and close, in send order, and the items a Daisy device must have
// programmed (one per product on a Daisy device; none on a Datecs device or for a non-fiscal
// receipt).
struct ReceiptCommands {
    CommandList commands;
    std::vector<std::optional<ComandaWebReceipt>> soldProducts;
};

struct SaleProductResponse {
    // The sale command first.
    std::vector<device::Command> commands;
    std::vector<InstructiuneValidare> instructiuni;
    // Empty on a Datecs device; commandIndex 0.
    std::optional<ComandaWebReceipt> comandaWebReceipt;
};

// A command with the totals-check fact it contributes.
struct CommandWithInstruction {
    device::Command command;
    InstructiuneValidare instruction;
};

// The outcome of one command.
struct CommandResponse {
    std::vector<ErrorMessage> ErrorMessages;
    // None when the exchange failed or gave no answer.
    std::optional<device::Response> response;

    // An answer is present and the device accepted the command.
    bool IsSuccess() const { return response && response->IsValidCommand(); }
    bool responseContentIsPresent() const;
    // The answer's fields when accepted with at least one field, else none.
    std::vector<std::string> ResponseContent() const;
    // {"errorMessages": [...]} (left out when empty).
    Json ToJsonValue() const;
};

// `errors` of one command outcome: a text that is not blank gives one entry with that
// message; else a refused answer gives one entry per device error; else none.
CommandResponse NewCommandExecutionResponseWithMessage(std::optional<device::Response> response,
                                                       std::string_view text);

// The largest amount one cash move may carry.
inline constexpr double kMaxCashAmount = 9999999.99;

// The cash sum and totals the device reports after a deposit or withdrawal.
struct MoneyInputOutputStatus {
    double CashSum = 0;
    double CashIn = 0;
    double CashOut = 0;
};
Json MoneyInputOutputStatusToJson(const MoneyInputOutputStatus &m);

// The device clock as the clock route reads it.
struct DeviceDateTime {
    std::string text;
    bool zReportRequired = false;
    bool ok = false;
};

// What GET "/status" reads of the device, the same fields for both families.
struct DeviceStatusReads {
    // The clock read now, else the one read at start.
    std::string currentDate;
    bool isZReportRequired = false;
    bool isFiscalized = false;
    // Datecs only: the line speed and the interface, mapped from their one-digit parameters.
    std::string baudRate;
    std::string connInterface;
    device::FirmInformation firm;
    // Empty when the device refused the read.
    std::vector<device::Vat> vats;
    // Daisy only; empty unless every unit slot was read.
    std::vector<device::UnitOfMeasure> units;
};

// The network settings of a Datecs device.
struct NetworkStatusReads {
    std::string macAddress;
    bool dhcpActive = false;
    std::string ipAddress;
    std::string netmask;
    std::string gateway;
    std::string primaryDns;
    std::string secondaryDns;
    std::string lanPort;
};

// The receipt and Z counters; the block time and the after-Z flag are known on a Datecs
// device only.
struct ReceiptStatusReads {
    int64_t currentReceiptNumber = 0;
    int64_t currentZNumber = 0;
    int64_t receiptTotalCount = 0;
    std::optional<std::string> zReportBlockDatetime;
    std::optional<bool> isReceiptIssuedAfterZReport;
};

// The outcome of the receipt frame.
struct PrintedReceipt {
    // Present only when the receipt was closed on the device.
    std::optional<InformatiiNumarBon> numbers;
    std::vector<ErrorMessage> errors;
    // The client went away between two commands: the receipt was cancelled and no reply is due.
    bool clientGone = false;
    // A command from the open on got no answer: the device may have run it, so whether the
    // receipt printed is known only once the device is read again (nothing was cancelled;
    // `errors` tell the link failure).
    bool outcomeUnknown = false;
};

// One JSON request's handle on the fiscal device, made afresh for it (see the top of this file).
class WebReceipt {
public:
    WebReceipt(device::ReadWriteCloserConn *client, device::DeviceInformation *device,
               const Config *cfg, bool noSeq = false)
        : client(client), device(device), cfg(cfg), noSeq(noSeq) {}
    static WebReceipt FromEnv(const Env &env, bool noSeq = false) {
        return WebReceipt(env.client.get(), env.device.get(), env.cfg, noSeq);
    }

    device::ReadWriteCloserConn *client;
    device::DeviceInformation *device;
    const Config *cfg;
    // Build commands without taking sequence numbers (the bulk route's check of every item).
    bool noSeq;

    // The family of the configured device (Datecs without a device section).
    const device::Family &family() const;
    device::Command newCommand(device::DeviceCommand number, std::string_view data,
                               bool internal) const;
    // The command of the table entry, its number and kind as the table gives them.
    device::Command newCommand(const device::CommandRequest &request) const;

    // ---- lookups (cached lists only) ----
    // The VAT group of a product's "vat" text: its index, or "-1005" when it names no active
    // group of the cached list.
    Result<int64_t> getVatIndexFromProduct(std::string_view vat) const;
    // -1 when no entry has the rate; every "%" is removed, no blanks allowed.
    int64_t getIndexByVatValue(std::string_view vat) const;
    bool vatIndexIsPresent(int64_t index) const;
    // The index of the cached unit equal to the trimmed text ignoring case; "-1005" when none.
    Result<int64_t> getUnitIndexFromProduct(std::string_view unit) const;
    // Reads an empty VAT list (and, on a Daisy device, an empty unit list) from the device
    // into the cache. The caller holds the device lock.
    void fillEmptyDeviceLists();
    // Whether validating `receipt` needs a list that the cache does not hold yet.
    bool needsDeviceLists(const SaleReceipt &receipt) const;

    // ---- builders (sale_commands.cpp) ----
    Result<ReceiptCommands> buildCommands(SaleReceipt &receipt) const;
    // Appends the sales, the receipt's discount and the payments to `out`; the totals-check
    // facts go to `validation` when it is given.
    Status buildFiscalBodyCommands(SaleReceipt &receipt, ReceiptCommands &out,
                                   std::vector<InstructiuneValidare> *validation) const;
    void appendCommentCommands(std::vector<device::Command> &commands,
                               std::vector<std::optional<Comment>> &comments, bool nonFiscal) const;
    void appendCommentCommands(CommandList &commands, std::vector<std::optional<Comment>> &comments,
                               bool nonFiscal) const;
    std::optional<ErrorMessage>
    validateReceiptTotals(const std::vector<InstructiuneValidare> &instructions) const;
    std::optional<device::Command> generateFiscalCodeCommand(std::string_view code,
                                                             bool nonFiscal) const;
    // Cuts a long message in the comment itself.
    std::optional<device::Command> generateCommentCommand(Comment *comment, bool nonFiscal) const;
    // Cuts a long name in the product itself.
    Result<SaleProductResponse> generateSaleProductCommand(Product &product, bool nonFiscal) const;
    Result<CommandWithInstruction> generateDiscountCommand(const Discount &discount) const;
    Result<CommandWithInstruction> generatePaymentCommand(const Payment *payment) const;
    Result<device::Command> generateBarcodeCommand(const Barcode *barcode) const;
    device::Command generateStartReceiptCommand(const SaleReceipt &receipt) const;
    device::Command generateCloseReceiptCommand(const SaleReceipt &receipt) const;

    // ---- running commands and the receipt frame (web_receipt.cpp) ----
    CommandResponse executeCommand(device::Command command) const;
    bool procesareStareBonNefinalizat() const;
    bool forteazaInchidereBonFiscalSauNefiscal() const;
    bool inchideBonNefiscalDeschis() const;
    bool closeNotFiscalReceipt() const;
    // An accepted open is told to `recorder` (when not null), with `basis`. An open without an
    // answer sets `*unknown` (when given) instead of cancelling anything.
    std::vector<ErrorMessage> openNewReceipt(const SaleReceipt &receipt,
                                             ReceiptOutcomeRecorder *recorder = nullptr,
                                             const device::ReceiptBasis &basis = {},
                                             bool *unknown = nullptr) const;
    static bool isNonFiscalOpenReceipt(const std::vector<ErrorMessage> &errors);
    // A refused close is told to `recorder` before the cancel; a close without an answer sets
    // `*unknown` (when given) instead of cancelling.
    std::pair<std::optional<InformatiiNumarBon>, std::vector<ErrorMessage>>
    closeReceipt(const SaleReceipt &receipt, ReceiptOutcomeRecorder *recorder = nullptr,
                 bool *unknown = nullptr) const;
    // (accepted, the answer's status code text)
    std::pair<bool, std::string> cancelReceipt() const;
    // Cancels and adds whether the device accepted; on a link the stop closed for good nothing
    // is tried and `errors` come back as they are.
    std::vector<ErrorMessage> tryCancelReceipt(std::vector<ErrorMessage> errors) const;
    std::vector<ErrorMessage> adaugaCifClientInCasa(std::string_view code) const;
    std::vector<ErrorMessage> adaugaDepartamentNou(int64_t vatIndex, int64_t unitIndex) const;
    std::pair<int64_t, std::vector<ErrorMessage>>
    adaugaProdusNou(const ProdusVanzare &item, std::string_view department,
                    const std::vector<int64_t> &used) const;

    // The whole frame of a built receipt, under the device lock: a receipt left open, the
    // Daisy programming, open, every command (cancel at the first refusal, or when `request`
    // ended between two commands), close and numbers. Records go to `log` with the receipt id.
    // The receipt tells `recorder` (when not null) how far it got; a command from the open on
    // that gets no answer ends the frame with `outcomeUnknown`.
    PrintedReceipt printSaleReceipt(SaleReceipt &receipt, ReceiptCommands &built,
                                    const Context &request, const Logger &log,
                                    std::string_view receiptId,
                                    ReceiptOutcomeRecorder *recorder = nullptr) const;

    // ---- commands of the local API (api_commands.cpp) ----
    CommandResponse executeReportXYCommand(bool x, bool z) const;
    CommandResponse executeEcrReportCommand() const;
    CommandResponse executeDepartmentReportCommand() const;
    CommandResponse executeItemGroupsReportCommand() const;
    CommandResponse executeReportPluCommand() const;
    CommandResponse executeReportOperatorsCommand() const;
    device::Command generateDetailedZReportCommand(int64_t first, int64_t last,
                                                   bool detailed) const;
    device::Command generateDetailedDateReportCommand(std::string_view from, std::string_view to,
                                                      bool detailed) const;
    device::Command generateFiscalMemoryReportByDateCommand(std::string_view from,
                                                            std::string_view to,
                                                            bool detailed) const;
    // The next lines of that report (94 with "3"); not internal, as the report.
    device::Command generateFiscalMemoryReportNextLinesCommand(std::string_view from,
                                                               std::string_view to) const;
    device::Command generateFMDocumentSearchCommand(std::string_view start, std::string_view end,
                                                    std::string_view documentType) const;
    // One journal document, listed (action "0") or printed ("3"), and its next lines; internal.
    device::Command generateFMDocumentCommand(std::string_view action, std::string_view number,
                                              std::string_view documentType) const;
    device::Command generateFMDocumentNextLinesCommand(std::string_view number) const;
    Result<device::Command> generateDepositWithdrawCommand(bool deposit, bool withdraw,
                                                           double amount) const;
    std::optional<MoneyInputOutputStatus>
    processCashInOutResponse(const CommandResponse &response) const;
    CommandResponse executeDrawerOpenCommand() const;
    std::optional<device::Command>
    generateCustomerDisplayCommand(const CustomerDisplayMessage &message) const;
    CommandResponse executeVatListCommand() const;
    std::vector<device::Vat> getVatListFromResponse(const std::vector<std::string> &content) const;
    std::pair<CommandResponse, std::vector<device::UnitOfMeasure>> executeUnitsListCommand() const;
    CommandResponse executeDeviceSettingCommand(std::string_view name) const;
    CommandResponse executeDeviceSettingCommandWithIndex(std::string_view name, int index) const;
    Result<std::string> getDeviceSetting(std::string_view name) const;
    std::vector<device::HeaderFooterText> getHeaderFooterLines(std::string_view name) const;
    CommandResponse executeDaisyHeaderLineCommand(int parameter) const;
    std::string getDaisyHeaderLineParamInformation(int parameter) const;
    std::vector<device::HeaderFooterText> getHeaderLinesFromDaisy() const;
    std::vector<device::HeaderFooterText> getFooterLinesFromDaisy() const;
    CommandResponse executeDaisySystemParameterCommand(std::string_view parameter) const;
    std::string geDaisySystemParameterInformation(std::string_view parameter) const;
    CommandResponse executeDaisyCifInformationCommand() const;
    std::string getCifNumberInformation() const;
    CommandResponse executeFirmInformationCommand() const;
    device::FirmInformation getFirmInformation() const;
    device::FirmInformation getFirmInformationForDaisy() const;
    DeviceDateTime readCurrentDateTime() const;
    Result<std::vector<std::string>> getDaisyInformationAboutCurrentDay() const;
    Result<std::vector<std::string>> getDaisyLastReceiptNumber() const;

    // ---- the reads of the status routes (api_status.cpp) ----
    // Datecs: the parameters, the firm data, VAT rates and clock; Daisy: the fiscal code, the
    // firm data, VAT rates, units and clock. Nothing is logged.
    DeviceStatusReads readDeviceStatus() const;
    NetworkStatusReads readNetworkStatus() const;
    // A failed Datecs parameter read is logged as an error.
    ReceiptStatusReads readReceiptStatus(const Logger &log) const;
    std::vector<device::HeaderFooterText> readReceiptHeaderLines() const;
    std::vector<device::HeaderFooterText> readReceiptFooterLines() const;

private:
    CommandResponse run(const device::CommandRequest &request) const;
    std::vector<device::HeaderFooterText> daisyLines(int first, int last) const;
    // The customer code, departments and articles of a Daisy receipt; puts each article's
    // number into its sale command.
    std::vector<ErrorMessage> programDaisyItems(const SaleReceipt &receipt, ReceiptCommands &built,
                                                const Logger &log) const;
    // Every command in order; cancels at the first one refused or when `request` ended (told
    // to `recorder` first), stops without a cancel at the first one without an answer. The
    // last line of a non-fiscal receipt is told to `recorder` before it goes out.
    PrintedReceipt sendReceiptCommands(const ReceiptCommands &built, bool nonFiscal,
                                       const Context &request, const Logger &log,
                                       ReceiptOutcomeRecorder *recorder) const;
};

} // namespace morvane::receipt
