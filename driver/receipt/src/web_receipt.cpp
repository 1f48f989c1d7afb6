// Running the commands of a JSON request and the receipt frame around a JSON sale receipt.
// Every operation here sends device commands; the caller holds the device lock.
#include "morvane/receipt/web_receipt.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/device/device_information.h"
#include "morvane/util/retry.h"

namespace morvane::receipt {

namespace {

using device::Command;
using device::CommandId;
using device::Response;

constexpr std::string_view kNoResponse = "NO_RESPONSE_FROM_DEVICE";
constexpr std::string_view kNotValid = "comanda nu este valida";
constexpr std::string_view kArticleNoAnswer = "nu s-a putut adauga produsul in casa de marcat";
constexpr std::string_view kCancelled =
    "Bonul nu s-a putut finaliza din cauza unei erori si acesta A FOST ANULAT!";
constexpr std::string_view kCancelFailed =
    "Bonul nu s-a putut finaliza din cauza unei erori si anularea acestuia a esuat! Codul de "
    "eroare primit de la echipament: ";
// Daisy error 93: that article number has sales since the last PLU report reset.
constexpr std::string_view kDaisyArticleHasSales = "93";
constexpr int kArticleAttempts = 10;
constexpr auto kArticleFirstPause = std::chrono::milliseconds(20);

// The errors of a command that was not accepted; never empty, so that a refusal the device
// gave without an error text is not taken for success.
std::vector<ErrorMessage> notAccepted(const CommandResponse &r) {
    // Without a response from the device the error code is left empty.
    if (!r.ErrorMessages.empty())
        return r.ErrorMessages;
    return {ErrorMessage{std::string(kNotValid), r.response ? r.response->GetStatusCode() : ""}};
}

// "[{message code} ...]" for log records.
std::string errorsText(const std::vector<ErrorMessage> &errors) {
    std::vector<std::string> items;
    for (const auto &e : errors)
        items.push_back("{" + e.Message + " " + e.ErrorCode + "}");
    return listText(items);
}

} // namespace

// Empty numbers are left out of the object rather than written as empty strings.
Json InformatiiNumarBonToJson(const InformatiiNumarBon &n) {
    Json j = Json::object();
    if (!n.Uuid.empty())
        j.set("uuid", n.Uuid);
    if (!n.NumarBonCurent.empty())
        j.set("numarBonCurent", n.NumarBonCurent);
    if (!n.NumarRaportZ.empty())
        j.set("numarRaportZ", n.NumarRaportZ);
    if (!n.NumarTotaleBonuriZ.empty())
        j.set("numarTotalBonuriZ", n.NumarTotaleBonuriZ);
    return j;
}

// ---- one command ---------------------------------------------------------------------------

bool CommandResponse::responseContentIsPresent() const {
    // Success is tested first, so the response of a failed command is not touched.
    return IsSuccess() && !response->GetContent().empty();
}

// A failed command gives an empty list, so callers can pass the result on without testing for
// success.
std::vector<std::string> CommandResponse::ResponseContent() const {
    if (!responseContentIsPresent())
        return {};
    return response->GetContent();
}

Json CommandResponse::ToJsonValue() const {
    Json j = Json::object();
    if (!ErrorMessages.empty())
        j.set("errorMessages", ErrorMessagesToJson(ErrorMessages));
    return j;
}

// A text that is not blank wins: it becomes the single error, without a code, and the response's
// own errors are not read. With blank text, the errors come from a response that marks its command
// invalid. That list may itself be empty, which is why callers go through notAccepted when they
// need at least one error.
CommandResponse NewCommandExecutionResponseWithMessage(std::optional<Response> response,
                                                       std::string_view text) {
    CommandResponse out;
    if (!trimSpace(text).empty()) {
        out.ErrorMessages.push_back(ErrorMessage{std::string(text), ""});
    } else if (response && !response->IsValidCommand()) {
        for (const auto &e : response->GetErrorList())
            out.ErrorMessages.push_back(ErrorMessage{e.message, e.statusCode});
    }
    out.response = std::move(response);
    return out;
}

// Turns every failure into a CommandResponse. When there is no client or the exchange fails,
// response stays empty, and the receipt operations below rely on that to tell a missing answer
// from a refusal by the device.
CommandResponse WebReceipt::executeCommand(Command command) const {
    if (!client)
        return NewCommandExecutionResponseWithMessage(std::nullopt, kNoResponse);
    auto answer = client->SendCommandAndReceive(std::move(command));
    if (!answer.ok())
        return NewCommandExecutionResponseWithMessage(std::nullopt, answer.error().text());
    return NewCommandExecutionResponseWithMessage(std::move(*answer), "");
}

CommandResponse WebReceipt::run(const device::CommandRequest &request) const {
    return executeCommand(newCommand(request));
}

// ---- a receipt left open ---------------------------------------------------------------------

bool WebReceipt::procesareStareBonNefinalizat() const {
    // The client is tested first because the next call dereferences it. True means that nothing
    // stands in the way of a new receipt, as far as is known here.
    if (!client || !device::existaBonNefinalizatInCasa(*client))
        return true;
    return forteazaInchidereBonFiscalSauNefiscal();
}

// Dereferences client without a test, so it may be called only when there is one;
// procesareStareBonNefinalizat checks that before calling.
bool WebReceipt::forteazaInchidereBonFiscalSauNefiscal() const {
    return device::closeReceiptLeftOpen(*client);
}

bool WebReceipt::inchideBonNefiscalDeschis() const {
    return run({CommandId::CloseNonFiscalReceipt, ""}).IsSuccess();
}

bool WebReceipt::closeNotFiscalReceipt() const { return inchideBonNefiscalDeschis(); }

// ---- open, close, cancel ---------------------------------------------------------------------

bool WebReceipt::isNonFiscalOpenReceipt(const std::vector<ErrorMessage> &errors) {
    // One matching code among the errors is enough, and letter case is ignored.
    for (const auto &e : errors)
        if (equalFold(e.ErrorCode, "-111016") || equalFold(e.ErrorCode, "-111046"))
            return true;
    return false;
}

// An empty result means that the receipt is open. A missing answer sets unknown and returns errors
// without cancelling. A refusal is returned as it is for families that do not cancel a refused
// open; for the others a stray non-fiscal receipt is closed and the open tried once more, or the
// receipt is cancelled.
std::vector<ErrorMessage> WebReceipt::openNewReceipt(const SaleReceipt &receipt,
                                                     ReceiptOutcomeRecorder *recorder,
                                                     const device::ReceiptBasis &basis,
                                                     bool *unknown) const {
    // Shared by the first and the second try; the empty list it returns is the success value of
    // the whole method.
    auto opened = [&](const CommandResponse &open) {
        if (client)
            recordOpened(recorder, *client,
                         ReceiptOpened{.fiscal = !receipt.IsNonFiscalReceipt, .basis = basis},
                         open.ResponseContent());
        return std::vector<ErrorMessage>{};
    };
    // The device may have opened the receipt: it is settled, not cancelled on a guess.
    auto lost = [&](const CommandResponse &open) {
        if (unknown)
            *unknown = true;
        return notAccepted(open);
    };
    // Recorded before the command goes out, since afterwards the answer may never come.
    recordBeforeOpenOrClose(recorder);
    auto open = executeCommand(generateStartReceiptCommand(receipt));
    if (open.IsSuccess())
        return opened(open);
    // Must come before the tests below: they read the device's refusal, and without a response
    // there is none.
    if (!open.response)
        return lost(open);
    if (!family().cancelsRefusedOpen())
        return notAccepted(open);
    if (isNonFiscalOpenReceipt(open.ErrorMessages)) {
        // If the stray receipt cannot be closed, the errors of the first try are returned and no
        // cancel is sent.
        if (!closeNotFiscalReceipt())
            return open.ErrorMessages;
        // The stray non-fiscal receipt is closed; the receipt itself is not open yet.
        recordBeforeOpenOrClose(recorder);
        auto again = executeCommand(generateStartReceiptCommand(receipt));
        if (again.IsSuccess())
            return opened(again);
        if (!again.response)
            return lost(again);
        return tryCancelReceipt(again.ErrorMessages);
    }
    return tryCancelReceipt(open.ErrorMessages);
}

// The second value is the device's status code, empty when no response came back.
std::pair<bool, std::string> WebReceipt::cancelReceipt() const {
    auto r = run(family().cancelReceipt());
    return {r.IsSuccess(), r.response ? r.response->GetStatusCode() : std::string()};
}

// Keeps the errors that led here and adds one more entry with the outcome of the cancel. That
// entry has its text in the code field and an empty message, so readers must look at both fields.
std::vector<ErrorMessage> WebReceipt::tryCancelReceipt(std::vector<ErrorMessage> errors) const {
    // The stop closed the link for good: nothing more is sent, the next start settles the
    // receipt from the device (and cancels it there if it is still open).
    if (client && client->ClosedForGood())
        return errors;
    auto [accepted, code] = cancelReceipt();
    errors.push_back(
        ErrorMessage{"", accepted ? std::string(kCancelled) : std::string(kCancelFailed) + code});
    return errors;
}

// Ends in one of three ways: the numbers with no errors, a lost answer with unknown set and
// nothing cancelled, or a refusal followed by an attempt to cancel.
std::pair<std::optional<InformatiiNumarBon>, std::vector<ErrorMessage>>
WebReceipt::closeReceipt(const SaleReceipt &receipt, ReceiptOutcomeRecorder *recorder,
                         bool *unknown) const {
    if (receipt.IsNonFiscalReceipt)
        recordClosing(recorder);
    else
        recordBeforeOpenOrClose(recorder);
    auto close = executeCommand(generateCloseReceiptCommand(receipt));
    // Applies only if the caller passed unknown. With a null pointer a lost answer goes on to the
    // next branch and is handled as a refusal, cancel included.
    if (!close.IsSuccess() && !close.response && unknown) {
        // The device may have closed it: it is settled, not cancelled on a guess.
        *unknown = true;
        return {std::nullopt, notAccepted(close)};
    }
    if (!close.IsSuccess()) {
        // The failure is recorded before the cancel is sent, the same order as in
        // sendReceiptCommands.
        recordFailing(recorder);
        return {std::nullopt, tryCancelReceipt(close.ErrorMessages)};
    }
    auto content = close.ResponseContent();
    InformatiiNumarBon numbers;
    if (receipt.IsNonFiscalReceipt) {
        // For a non-fiscal receipt only the first field of the answer is used; if the answer is
        // empty, the number stays empty and the close still counts as done.
        if (!content.empty())
            numbers.NumarBonCurent = trimSpaceCopy(content[0]);
        return {numbers, {}};
    }
    // Without device information the mode does not count as normal.
    bool normalMode = device && device->EcrMode.value == 0;
    auto read =
        family().closedReceiptNumbers(content, normalMode, device::CloseAnswerRead::WholeAnswer);
    numbers.NumarBonCurent = read.receipt;
    numbers.NumarRaportZ = read.zReport;
    numbers.NumarTotaleBonuriZ = read.receiptsInZ;
    return {numbers, {}};
}

// ---- Daisy programming -----------------------------------------------------------------------

std::vector<ErrorMessage> WebReceipt::adaugaCifClientInCasa(std::string_view code) const {
    // These families get the customer code in the opening command, so there is nothing to program
    // and the result is success.
    if (family().takesCustomerCodeInOpen())
        return {};
    auto r = run({CommandId::DaisyProgramCustomerCodeInternal, "P" + std::string(code)});
    if (r.IsSuccess())
        return {};
    return notAccepted(r);
}

// The department identifier serves both as its number and in its name. With identifier 12, VAT
// index 1 and unit index 2 the data is "P12,Departament 12", a carriage return, then "1,0,9,2".
std::vector<ErrorMessage> WebReceipt::adaugaDepartamentNou(int64_t vatIndex,
                                                           int64_t unitIndex) const {
    std::string d = genereazaIdentificatorDepartament(vatIndex, unitIndex);
    auto r = run({CommandId::DaisyProgramDepartmentInternal,
                  fmt::format("P{},Departament {}\r{},0,9,{}", d, d, vatIndex, unitIndex)});
    if (r.IsSuccess())
        return {};
    return notAccepted(r);
}

// Returns the article number that the device accepted, or 0 with one error. Each attempt draws a
// new number, and only an article that still has sales leads to another attempt; a missing answer
// or a different refusal ends the retries at once.
std::pair<int64_t, std::vector<ErrorMessage>>
WebReceipt::adaugaProdusNou(const ProdusVanzare &item, std::string_view department,
                            const std::vector<int64_t> &used) const {
    // Captured by reference and set only after the device accepts, so a number from a failed
    // attempt is not returned.
    int64_t programmed = 0;
    auto attempt = [&]() -> Status {
        int64_t plu = 0;
        // Draws again until the number is not among those already given to products of this
        // receipt.
        do
            plu = genereazaNumarPlu();
        while (std::find(used.begin(), used.end(), plu) != used.end());
        // The carriage return ends the name, so a name holding one would shift the fields after
        // it. Number 57, name "Paine" and department 12 give "P 57,1,Paine", a carriage return,
        // then ",12,1".
        auto r = run({CommandId::DaisyProgramArticleInternal,
                      fmt::format("P {},1,{}\r,{},1", plu, item.denumire, department)});
        if (r.IsSuccess()) {
            programmed = plu;
            return okStatus();
        }
        if (!r.response)
            return StopRetry(Error(std::string(kArticleNoAnswer)));
        std::string messages = r.response->GetErrorListAsCommaDelimited();
        if (messages.empty())
            messages = kNotValid;
        // Another number may have no sales since the last PLU report.
        if (device::ContineErrorStatusCode(kDaisyArticleHasSales, r.response->GetErrorList()))
            return Error(messages);
        return StopRetry(Error(messages));
    };
    // The pauses between attempts run on the environment's clock when there is a client, otherwise
    // on the real one.
    Clock &clock = client ? *client->environment().clock : RealClock();
    auto done = Retry(kArticleAttempts, kArticleFirstPause, attempt, clock);
    if (!done.ok())
        return {0, {ErrorMessage{done.error().text(), ""}}};
    return {programmed, {}};
}

// ---- the frame -----------------------------------------------------------------------------

namespace {

// Holds a reference to the logger and a view of the id, so it must not outlive either;
// printSaleReceipt uses it only as a local.
struct FrameLog {
    const Logger &log;
    std::string_view id;

    std::string receipt(std::string_view text) const {
        return fmt::format("Receipt [{}] - {}", id, text);
    }
};

} // namespace

// Runs before the receipt is opened. A customer code that cannot be programmed is only logged,
// while a failed department or article ends the work and its errors stop the receipt. Changes
// built: each article number goes into the sold product and into the sale command at its position.
std::vector<ErrorMessage> WebReceipt::programDaisyItems(const SaleReceipt &receipt,
                                                        ReceiptCommands &built,
                                                        const Logger &log) const {
    if (!receipt.FiscalCode.empty())
        if (auto e = adaugaCifClientInCasa(receipt.FiscalCode); !e.empty())
            log.error().msg(fmt::format("Nu s-a putut adauga clientul cu CIF: {} : {}",
                                        receipt.FiscalCode, errorsText(e)));
    std::vector<std::string> departments;
    std::vector<int64_t> used;
    for (auto &item : built.soldProducts) {
        if (!item)
            continue;
        ProdusVanzare &p = item->produsVandut;
        std::string d = genereazaIdentificatorDepartament(p.indexCotaTva, p.indexUm);
        // Each distinct department is programmed once for the receipt and ahead of the article,
        // whose command names it.
        if (!existaDepartamentInLista(d, departments)) {
            if (auto e = adaugaDepartamentNou(p.indexCotaTva, p.indexUm); !e.empty()) {
                log.error().msg(
                    fmt::format("Problema la adaugarea departamentului {} : {}", d, errorsText(e)));
                return e;
            }
            departments.push_back(d);
        }
        auto [plu, e] = adaugaProdusNou(p, d, used);
        if (!e.empty())
            return e;
        // Keeps later products of this receipt from drawing the same number and replacing this
        // article.
        used.push_back(plu);
        p.id = plu;
        // By position: sequence numbers repeat in a receipt of more than 223 commands.
        if (item->commandIndex < built.commands.size())
            built.commands.AddPluToSaleParams(item->commandIndex, std::to_string(plu));
    }
    return {};
}

// Sends the commands in order and stops at the first that does not succeed. The result tells the
// caller which case it was: outcomeUnknown for a lost answer or a closed link, clientGone for a
// request that ended, errors for a refusal. If none of them is set, the receipt is ready to be
// closed.
PrintedReceipt WebReceipt::sendReceiptCommands(const ReceiptCommands &built, bool nonFiscal,
                                               const Context &request, const Logger &log,
                                               ReceiptOutcomeRecorder *recorder) const {
    PrintedReceipt out;
    for (size_t i = 0; i < built.commands.size(); ++i) {
        device::Command command = built.commands[i];
        // Tested before the request, because once the link is closed for good no cancel can be
        // sent.
        if (client && client->ClosedForGood()) {
            // Cut by the stop: settled at the next start, not cancelled now.
            out.outcomeUnknown = true;
            return out;
        }
        // Checked before each command, so a client that leaves stops the printing between two
        // commands and not in the middle of one.
        if (request.done()) {
            log.error().msg("Client disconnected during printing. Trying to cancel receipt...");
            recordFailing(recorder);
            Discard(tryCancelReceipt({}), "no one is left to read the errors");
            out.clientGone = true;
            return out;
        }
        // Recorded before the last command is sent, and only for non-fiscal receipts.
        if (nonFiscal && i + 1 == built.commands.size())
            recordLastLine(recorder);
        auto r = executeCommand(command);
        for (const auto &e : r.ErrorMessages)
            log.error().msg(fmt::format("Response Error: {} -> {}", e.ErrorCode, e.Message));
        if (!r.IsSuccess() && !r.response) {
            // The device may have run it: the receipt is settled, not cancelled on a guess.
            out.errors = notAccepted(r);
            out.outcomeUnknown = true;
            return out;
        }
        if (!r.IsSuccess()) {
            recordFailing(recorder);
            // notAccepted makes the list non-empty even if the device gave no error text and the
            // cancel adds nothing; printSaleReceipt recognises a refusal by that list.
            out.errors = tryCancelReceipt(notAccepted(r));
            log.debug().msg("Am primit response errors dupa tryCancelReceipt:");
            for (const auto &e : out.errors)
                log.debug().msg(fmt::format("{} -> {}", e.ErrorCode, e.Message));
            return out;
        }
    }
    return out;
}

// The order matters: a receipt left open is dealt with first, then articles are programmed, then
// come the opening, the commands and the close. Each step runs only if the one before it left no
// errors, except that failing to close the old receipt is just a warning. Both receipt parts are
// taken by reference, and built is changed by the programming.
PrintedReceipt WebReceipt::printSaleReceipt(SaleReceipt &receipt, ReceiptCommands &built,
                                            const Context &request, const Logger &log,
                                            std::string_view receiptId,
                                            ReceiptOutcomeRecorder *recorder) const {
    FrameLog fl{log, receiptId};
    PrintedReceipt out;
    log.info().msg(fl.receipt("Trying to close any existing open receipt..."));
    if (!procesareStareBonNefinalizat())
        log.warn().msg(fl.receipt("Nu s-a putut inchide bonul anterior (posibil deja inchis)"));
    if (family().sellsProgrammedArticles())
        out.errors = programDaisyItems(receipt, built, log);
    // From here on a recorder implies a client, which the dereference for the basis below depends
    // on.
    if (!client)
        recorder = nullptr;
    device::ReceiptBasis basis;
    // The basis is read before the opening command goes out, and only for a fiscal receipt with a
    // recorder; otherwise the default one is passed along.
    if (out.errors.empty() && !receipt.IsNonFiscalReceipt && recorder)
        basis = basisBeforeOpen(recorder, *client, log);
    if (out.errors.empty())
        out.errors = openNewReceipt(receipt, recorder, basis, &out.outcomeUnknown);
    // Covers both failed programming, where nothing was opened, and a failed open, which has
    // already done its own cancelling where that applies.
    if (!out.errors.empty())
        return out;

    // Replaces the whole result. Nothing is lost, since a receipt that opened left no errors and
    // did not set outcomeUnknown.
    out = sendReceiptCommands(built, receipt.IsNonFiscalReceipt, request, log, recorder);
    if (out.clientGone || out.outcomeUnknown || !out.errors.empty())
        return out;
    auto [numbers, errors] = closeReceipt(receipt, recorder, &out.outcomeUnknown);
    // Tested before the errors: a lost answer also brings errors, but they do not mean that the
    // close was refused.
    if (out.outcomeUnknown) {
        out.errors = std::move(errors);
        return out;
    }
    // closeReceipt has already handled the cancel, so the errors are only logged and handed on.
    if (!errors.empty()) {
        for (const auto &e : errors)
            log.error().msg(fl.receipt(
                fmt::format("Problema la inchiderea bonului: {} ({})", e.ErrorCode, e.Message)));
        out.errors = std::move(errors);
        return out;
    }
    // Numbers are set only on this path, after the device has accepted the close.
    out.numbers = std::move(numbers);
    return out;
}

} // namespace morvane::receipt
