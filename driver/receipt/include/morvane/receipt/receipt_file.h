// Receipt text files: the plain-text jobs that shop software drops for the driver. One file is
// one job: a fiscal receipt (S, C, L, T lines with P, W, K, Q lines among them), a non-fiscal
// receipt (text and barcode lines only) or a list of stand-alone operations (reports, cash,
// customer display).
//
// Use: `NewReceipt` with the whole text of the file, then `ValidateAndExecuteReceiptFromClient`.
// Every kept line is validated first; when one line is invalid nothing at all is sent to the
// device. Otherwise the receipt is opened, the lines are sent one by one, the receipt is
// cancelled at the first line the device refuses or does not answer (later lines are not sent)
// and closed. The result (`InformatiiBonFinalizat`) holds one `ComandaFisier` per kept line, in
// file order, whose `comandaRaspuns` is that line's response line; the response file is those
// lines followed by `Observatii` when it is not empty.
//
// A line's bytes reach the device as they are (no character-set conversion: shop files are
// often CP1250). The caller holds the device lock for the whole run: validation may read the
// device's VAT and unit lists, and every built command takes a number from the shared frame
// sequence counter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/config/config.h"
#include "morvane/core/logger.h"
#include "morvane/core/result.h"
#include "morvane/device/command.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_information.h"
#include "morvane/receipt/receipt_device.h"
#include "morvane/receipt/receipt_outcome.h"
#include "morvane/receipt/totals_check.h"

namespace morvane::receipt {

namespace detail {
enum class Grammar : int;
}

// The article of a valid sale line on a Daisy device, programmed before the receipt opens.
struct ProdusVanzare {
    // The article (PLU) number, set when the article is programmed.
    int64_t id = 0;
    std::string denumire;
    double cantitate = 0;
    // The device discount kind code of the C line after the sale: "0" none, "1" to "4".
    std::string tipDiscount = "0";
    // That C line's value with two decimals; empty when there is none.
    std::string valoareDiscount;
    double pretVanzare = 0;
    int64_t indexCotaTva = 0;
    int64_t indexUm = 0;
    std::string um;
};

// One kept line of the file after validation.
struct ComandaFisier {
    // The line as kept (trimmed).
    std::string comandaInitiala;
    // Its response line: the placeholder block filled with the serial number, the line number
    // and "Ok", "Er" or "Er<code>", followed by the fault's text or "COMANDA_IGNORATA".
    std::string comandaRaspuns;
    // The device command built for the line (its sequence number taken at validation); none
    // for a line that sends nothing and for every line that failed validation.
    std::optional<device::Command> comandaGenerata;
    // Daisy, valid S lines only.
    std::optional<ProdusVanzare> produsVandut;
    // The line letter, upper-cased.
    std::string tipComanda;
    // The customer fiscal code of a K line or of a P line that carries one; else empty.
    std::string cifClient;
    // The discount kind digit of a C line (0 to 3).
    int tipDiscount = 0;
    // The discount value of a C line with two decimals.
    std::string valoareDiscount;
    // S lines.
    bool esteComandaVanzare = false;
    bool esteComandaValida = false;
    // Valid but sends nothing.
    bool trebuieIgnorata = false;
    // T lines.
    bool esteDefinitaComandaDeTotal = false;

    const std::string &GetRaspunsComanda() const { return comandaRaspuns; }
};

// The result of one run.
struct InformatiiBonFinalizat {
    // One record per kept line, in file order; their response lines make the response file.
    std::vector<ComandaFisier> ListaComenzi;
    // The file is a sale receipt: at least one S line is valid.
    bool BonVanzare = false;
    bool BonExecutatCuSucces = false;
    // The numbers of the closed fiscal receipt; present only after a successful sale receipt.
    std::optional<::morvane::receipt::InformatiiNumarBon> InformatiiNumarBon;
    // The remark written after the response lines; empty when there is none.
    std::string Observatii;
    // A command that may have printed got no answer: whether the receipt printed is known only
    // once the device is read again (the run sent nothing more; nothing was cancelled). The
    // other fields are then not the receipt's outcome.
    bool RezultatNecunoscut = false;
};

// The kind of job a receipt file is: a fiscal (sale) receipt, a non-fiscal receipt (text and
// barcode lines only) or stand-alone operations.
enum class JobKind { Sale, NonFiscal, StandAlone };

// One validated line with the amount facts it contributes to the totals check.
using LineValidation = std::pair<ComandaFisier, std::vector<InstructiuneValidare>>;

class Receipt {
public:
    // The kept lines, in file order.
    const std::vector<std::string> &comenziFisier() const { return comenziFisier_; }

    // Validates every kept line, then runs the file on the device. Never fails otherwise:
    // every failure is in the result.
    InformatiiBonFinalizat ValidateAndExecuteReceiptFromClient();
    // Who is told how far a receipt got (nullptr: nobody).
    void setOutcomeRecorder(ReceiptOutcomeRecorder *recorder) { recorder_ = recorder; }
    // Validates every kept line and stops where the run would send its first command.
    struct Validated {
        JobKind kind = JobKind::StandAlone;
        // The run would send commands; else `result` is the run's whole result.
        bool sends = false;
        // Every kept line as validated (and, when nothing is sent, the remark).
        InformatiiBonFinalizat result;
    };
    Validated ValidateWithoutSending();

    // Validates kept line `index` (0-based; its line number is index + 1), with the rule that a
    // discount line must follow a sale or subtotal line.
    LineValidation validareComandaDinBon(size_t index);
    // The letter dispatch alone.
    LineValidation validareSintaxaComandaFisier(const std::string &line, int lineNumber);

    // The response line: the first "______" becomes the serial number, then the first "__"
    // the status word, then the first "_" the line number; the extra texts joined with ","
    // are appended.
    std::string replaceDeviceInfoInReceipt(const std::string &line, int lineNumber,
                                           std::string_view status,
                                           const std::vector<std::string> &extra) const;
    // Marks the record invalid with `code` and rebuilds its response line from the kept line.
    ComandaFisier &markClientCommandAsInvalid(ComandaFisier &record, int lineNumber,
                                              std::string_view code) const;
    // Whether the trimmed text is a whole number equal to the device's logical number.
    bool validateLogicNumberReceived(std::string_view text) const;
    // False only for a discount (C) line that is first or does not follow an S or L line.
    bool pozitieValidaPentruDiscount(size_t index) const;

    // The device side of a run.
    bool procesareStareBonNefinalizat();
    bool forteazaInchidereBonFiscalSauNefiscal();
    // A link failure of the open is an outcome-unknown error (receipt_outcome.h).
    Status deschideBonFiscal(std::string_view customerCode, const device::ReceiptBasis &basis = {},
                             const std::vector<std::string> &responseLines = {});
    Status deschideBonNefiscal(const std::vector<std::string> &responseLines = {});
    Result<::morvane::receipt::InformatiiNumarBon> inchideBonFiscal();
    Status adaugaCifClientInCasa(std::string_view customerCode);
    Status adaugaDepartamentNou(int64_t vatIndex, int64_t unitIndex);
    Result<int64_t> adaugaProdusNou(const ProdusVanzare &article, std::string_view department,
                                    const std::vector<int64_t> &used);

private:
    friend Receipt NewReceipt(device::ReadWriteCloserConn &client,
                              device::DeviceInformation &device, const Config &config,
                              std::string_view text, Logger log);
    Receipt(device::ReadWriteCloserConn &client, device::DeviceInformation &device,
            const Config &config, Logger log);

    struct DiscountInformation;
    struct Run;

    // Record building shared by the validators.
    ComandaFisier newRecord(const std::string &line, char letter) const;
    // The line's capture groups after the grammar and the logical-number checks; none when
    // one failed (the record is then marked with -1000 or -1001).
    std::optional<std::vector<std::string>> lineFields(detail::Grammar grammar,
                                                       ComandaFisier &record, int lineNumber) const;
    // Valid, answered "Ok"; sends nothing.
    ComandaFisier &accept(ComandaFisier &record, int lineNumber) const;
    ComandaFisier &acceptIgnored(ComandaFisier &record, int lineNumber) const;
    // Builds the line's command (taking its sequence number now), then accepts the line.
    ComandaFisier &acceptWithCommand(ComandaFisier &record, int lineNumber,
                                     device::CommandRequest request) const;
    const device::Family &family() const { return client_.family(); }

    // The validators, one per letter.
    LineValidation processSaleRequestCommand(char letter, const std::string &line, int lineNumber);
    LineValidation processDiscountRequestCommand(char letter, const std::string &line,
                                                 int lineNumber);
    LineValidation processSubtotalRequestCommand(char letter, const std::string &line,
                                                 int lineNumber);
    LineValidation processTotalRequestCommand(char letter, const std::string &line, int lineNumber);
    ComandaFisier processReportXZRequestCommand(char letter, const std::string &line,
                                                int lineNumber);
    ComandaFisier processReportsRequestCommand(char letter, const std::string &line,
                                               int lineNumber);
    ComandaFisier processCashInAndOutRequestCommand(char letter, const std::string &line,
                                                    int lineNumber);
    ComandaFisier processFreeTextRequestCommand(char letter, const std::string &line,
                                                int lineNumber);
    ComandaFisier processFreeTextWithStyleRequestCommand(char letter, const std::string &line,
                                                         int lineNumber);
    ComandaFisier processFiscalCIFRequestCommand(char letter, const std::string &line,
                                                 int lineNumber);
    ComandaFisier processCustomerDisplayRequestCommand(char letter, const std::string &line,
                                                       int lineNumber);
    ComandaFisier processBarcodeRequestCommand(char letter, const std::string &line,
                                               int lineNumber);
    ComandaFisier processIgnoredCommand(char letter, const std::string &line, int lineNumber);
    ComandaFisier processUnknownCommand(char letter, const std::string &line, int lineNumber);
    ComandaFisier processOverlongLine(const std::string &line, int lineNumber);

    DiscountInformation getDiscountInformation(size_t nextIndex);
    std::optional<int64_t> vatIndexFromField(const std::string &field);
    std::optional<int64_t> getIndexByUnitOfMeasureValue(const std::string &unit);
    // The payment code of a total line's type (a digit, or empty for cash): through the
    // configured payment mapping on a Datecs device, from the fixed Daisy table otherwise.
    std::string paymentCode(const std::string &type) const;

    // The run's steps.
    bool stopBeforeSending(Run &run);
    bool prepareSaleReceipt(Run &run);
    bool programDaisyArticles(Run &run);
    void validate(Run &run);
    void sendLines(Run &run);
    void sendLine(Run &run, ComandaFisier &record, int lineNumber);
    void closeReceipt(Run &run);

    device::ReadWriteCloserConn &client_;
    device::DeviceInformation &device_;
    const Config &config_;
    Logger log_;
    std::vector<std::string> comenziFisier_;
    // Kept lines that did not fit the line buffer (by index).
    std::vector<bool> overlong_;
    ReceiptOutcomeRecorder *recorder_ = nullptr;
};

// Cuts the text into kept lines: split at line feeds (a carriage return just before one
// belongs to the line end), each trimmed; blank lines and lines beginning with ";" or "#" are
// skipped. A line longer than the 65,536-byte line buffer is kept as a line that fails
// validation, so the whole file is refused. Never fails. `client`, `device` and `config` must
// outlive the Receipt; the run's log records go to `log` (the link's logger, or one the caller
// tagged for this receipt).
Receipt NewReceipt(device::ReadWriteCloserConn &client, device::DeviceInformation &device,
                   const Config &config, std::string_view text, Logger log);

// The size of the line buffer: a line and its line feed must fit in it.
inline constexpr size_t kReceiptLineBuffer = 65536;

} // namespace morvane::receipt
