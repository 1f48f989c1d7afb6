// The device side of a receipt run: a receipt left open, opening, closing with the receipt's
// numbers, cancelling, and the Daisy customer code, departments and articles.
#include "morvane/receipt/receipt_device.h"

#include <chrono>
#include <random>

#include <fmt/format.h>

#include "morvane/core/text.h"
#include "morvane/device/error_tables.h"
#include "morvane/receipt/receipt_file.h"
#include "morvane/util/retry.h"

namespace morvane::receipt {

namespace {

using device::CommandId;
using device::Response;

constexpr int kArticleAttempts = 10;
constexpr auto kArticleFirstPause = std::chrono::milliseconds(20);
// Daisy error 93: the article has sales since the last PLU report reset.
constexpr std::string_view kDaisyArticleHasSales = "93";
constexpr int64_t kMaxPlu = 29499;

bool oneOf(std::string_view code, std::initializer_list<std::string_view> codes) {
    for (auto c : codes)
        if (code == c)
            return true;
    return false;
}

// Carries the device's own error list as the message, so callers pass on what the device answered.
Error refusal(const Response &answer) { return Error(answer.GetErrorListAsCommaDelimited()); }

} // namespace

bool anulareBonFiscalDeschisDatecsDaisy(device::ReadWriteCloserConn &link) {
    // Nothing is tried on a link the stop closed for good: the next start settles the receipt.
    if (link.ClosedForGood())
        return false;
    return device::cancelFiscalReceipt(link);
}

std::string genereazaIdentificatorDepartament(int64_t vatIndex, int64_t unitIndex) {
    // A unit index below 10 is written after the VAT index, so 2 and 3 give "23"; from 10 up the
    // two are multiplied, so 2 and 15 give "30".
    if (unitIndex >= 10)
        return std::to_string(vatIndex * unitIndex);
    return std::to_string(vatIndex) + std::to_string(unitIndex);
}

int64_t genereazaNumarPlu() {
    // Seeded afresh at each call; the call count keeps two calls within one clock tick apart.
    static std::atomic<uint64_t> calls{0};
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::mt19937_64 generator(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) +
        calls.fetch_add(1));
    // Both bounds are included, so 0 is never drawn.
    return std::uniform_int_distribution<int64_t>(1, kMaxPlu)(generator);
}

bool existaDepartamentInLista(std::string_view identifier, const std::vector<std::string> &list) {
    for (const auto &entry : list)
        if (equalFold(trimSpace(entry), trimSpace(identifier)))
            return true;
    return false;
}

bool Receipt::procesareStareBonNefinalizat() {
    // True means that no earlier receipt stands in the way: either none was open or the forced
    // closing succeeded.
    if (!device::existaBonNefinalizatInCasa(client_))
        return true;
    return forteazaInchidereBonFiscalSauNefiscal();
}

bool Receipt::forteazaInchidereBonFiscalSauNefiscal() {
    return device::closeReceiptLeftOpen(client_);
}

namespace {

// An open refused because a receipt is open: cancel it or close the non-fiscal one. The codes
// are the Datecs device's; a Daisy device refuses with numbers of its own, which none of
// them matches. The run is not retried; the shop software sends the file again.
Error openRefused(device::ReadWriteCloserConn &link, const Response &answer) {
    // Stays empty when no listed code is recognised. With several codes the last action decides,
    // so a failure after a success counts as failure.
    std::optional<bool> last;
    for (const auto &e : answer.GetErrorList()) {
        if (oneOf(e.statusCode, {device::kCodeReceiptOpen, device::kCodeFiscalOpen}))
            last = anulareBonFiscalDeschisDatecsDaisy(link);
        else if (oneOf(e.statusCode, {device::kCodeReceiptClosed, device::kCodeNonFiscalOpen}))
            last = device::inchideBonNefiscal(link);
    }
    // Even a successful cancel returns an error, because the open itself was refused and no
    // receipt is open for the lines that follow.
    if (last && *last)
        return Error("bon anterior deschis, acesta s-a anulat, trebuie retrimis bonul catre casa");
    return refusal(answer);
}

} // namespace

Status Receipt::deschideBonFiscal(std::string_view customerCode, const device::ReceiptBasis &basis,
                                  const std::vector<std::string> &responseLines) {
    // Without a device section the open command is built from the default values of Echipament.
    const Echipament e = config_.Echipament.value_or(Echipament{});
    // The recorder is called before the command goes out, so this step has run even if no answer
    // comes back.
    recordBeforeOpenOrClose(recorder_);
    // A customer code, when present, also turns the receipt into an invoice.
    auto answer = device::sendCommand(
        client_, family().openFiscalReceipt({.operatorNumber = e.NumarOperator,
                                             .password = e.ParolaOperator,
                                             .logicalNumber = e.NumarLogic,
                                             .invoice = !customerCode.empty(),
                                             .customerCode = std::string(customerCode)}));
    if (!answer.ok()) {
        log_.error()
            .err(answer.error())
            .msg("[deschideBonFiscal] - Problema intalnita la primirea raspunsului");
        // No answer does not prove that nothing happened: the device may have opened the receipt
        // before the link failed. The error is therefore marked as an unknown outcome, unlike a
        // refusal.
        return outcomeUnknown(answer.error());
    }
    if (answer->IsValidCommand()) {
        recordOpened(recorder_, client_,
                     ReceiptOpened{.fiscal = true, .basis = basis, .responseLines = responseLines},
                     answer->GetContent());
        return okStatus();
    }
    return openRefused(client_, *answer);
}

Status Receipt::deschideBonNefiscal(const std::vector<std::string> &responseLines) {
    recordBeforeOpenOrClose(recorder_);
    // Follows the same three outcomes as the fiscal open, but without operator data, customer code
    // or basis.
    auto answer = device::sendCommand(client_, {CommandId::OpenNonFiscalReceipt, ""});
    if (!answer.ok())
        return outcomeUnknown(answer.error());
    if (answer->IsValidCommand()) {
        recordOpened(recorder_, client_,
                     ReceiptOpened{.fiscal = false, .responseLines = responseLines},
                     answer->GetContent());
        return okStatus();
    }
    return openRefused(client_, *answer);
}

Result<InformatiiNumarBon> Receipt::inchideBonFiscal() {
    recordBeforeOpenOrClose(recorder_);
    auto answer = device::sendCommand(client_, {CommandId::CloseFiscalReceipt, ""});
    if (!answer.ok()) {
        log_.error()
            .err(answer.error())
            .msg("[inchideBonFiscal] - Problema intalnita la primirea raspunsului");
        return outcomeUnknown(answer.error());
    }
    const Response &r = *answer;
    if (!r.IsValidCommand()) {
        std::string messages = r.GetErrorListAsCommaDelimited();
        log_.error().msg("Comanda de inchidere bon nu poate continua -> " + messages);
        // The failure is recorded before the cancel is tried, so it is noted whatever the cancel
        // then does.
        recordFailing(recorder_);
        if (anulareBonFiscalDeschisDatecsDaisy(client_))
            log_.info().msg("Bonul a fost anulat!");
        else if (!client_.ClosedForGood())
            log_.error().msg("S-a incercat anularea bonului dar aceasta operatiune nu a reusit!");
        // The caller gets the reason the close was refused, even when the cancel succeeded,
        // because the sale was not completed.
        return Error(messages);
    }
    // The family reads the answer, so this method needs no knowledge of its layout.
    auto read = family().closedReceiptNumbers(r.GetContent(), device_.EcrMode.value == 0,
                                              device::CloseAnswerRead::EachField);
    InformatiiNumarBon numbers;
    numbers.NumarBonCurent = read.receipt;
    numbers.NumarRaportZ = read.zReport;
    numbers.NumarTotaleBonuriZ = read.receiptsInZ;
    return numbers;
}

Status Receipt::adaugaCifClientInCasa(std::string_view customerCode) {
    // These families receive the code in deschideBonFiscal, so there is nothing to program
    // beforehand.
    if (family().takesCustomerCodeInOpen())
        return okStatus();
    auto answer = TRY(device::sendCommand(
        client_, {CommandId::DaisyProgramCustomerCode, "P" + std::string(customerCode)}));
    if (!answer.IsValidCommand())
        return refusal(answer);
    return okStatus();
}

Status Receipt::adaugaDepartamentNou(int64_t vatIndex, int64_t unitIndex) {
    std::string id = genereazaIdentificatorDepartament(vatIndex, unitIndex);
    // The identifier serves as both number and name. For indexes 2 and 3 the data is
    // "P23,Departament 23", a carriage return, then "2,0,9,3".
    std::string data = fmt::format("P{},Departament {}\r{},0,9,{}", id, id, vatIndex, unitIndex);
    auto answer = TRY(device::sendCommand(client_, {CommandId::DaisyProgramDepartment, data}));
    if (!answer.IsValidCommand())
        return refusal(answer);
    return okStatus();
}

Result<int64_t> Receipt::adaugaProdusNou(const ProdusVanzare &article, std::string_view department,
                                         const std::vector<int64_t> &used) {
    int64_t programmed = 0;
    // One attempt draws a fresh number and programs the article under it. Its status tells Retry
    // whether another attempt makes sense.
    auto attempt = [&]() -> Status {
        int64_t plu = 0;
        // Draws again while the number is in the used list, so the list must leave at least one
        // number free. The list is not extended here; remembering the returned number is up to the
        // caller.
        do
            plu = genereazaNumarPlu();
        while (std::find(used.begin(), used.end(), plu) != used.end());
        // Number 120, name "Paine" and department "23" give "P 120,1,Paine", a carriage return,
        // then ",23,1". A link error leaves through TRY without StopRetry, unlike the final
        // refusal below.
        auto answer = TRY(device::sendCommand(
            client_, {CommandId::DaisyProgramArticle,
                      fmt::format("P {},1,{}\r,{},1", plu, article.denumire, department)}));
        if (answer.IsValidCommand()) {
            programmed = plu;
            return okStatus();
        }
        // Error 93: that number has sales since the PLU report; another number may do.
        if (device::ContineErrorStatusCode(kDaisyArticleHasSales, answer.GetErrorList()))
            return refusal(answer);
        // Other refusals do not depend on the number drawn, so a new one would not help and the
        // retries end here.
        return StopRetry(refusal(answer));
    };
    TRY(Retry(kArticleAttempts, kArticleFirstPause, attempt, *client_.environment().clock));
    // Reached only after a successful attempt, so the initial 0 is never returned as a number.
    return programmed;
}

} // namespace morvane::receipt
