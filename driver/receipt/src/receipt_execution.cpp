// One run of a receipt file: validate every line, decide the kind of job, prepare the device,
// open the receipt, send the lines, cancel at the first failure, close and read the numbers.
#include <fmt/format.h>

#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/receipt/receipt_file.h"

namespace morvane::receipt {

namespace {

// Given to a line whose command got no answer while no receipt was open;
// markClientCommandAsInvalid turns it into the line's error text.
constexpr std::string_view kSendError = "-1012";

constexpr const char *kTotalMissing =
    "Totalul de bon nu este trecut ori este trecut in ordine incorecta";
// The first placeholder takes the amount collected and the second the value sold. Both are
// doubles, so swapped arguments would compile and print a wrong message.
constexpr const char *kTotalsMismatch =
    "Totalul de incasat al bonului specificat in fisier ({:.2f}) nu coincide cu valoarea "
    "produselor de pe acesta ({:.2f}). Va rugam reincercati sa retrimiteti bonul fara a "
    "specifica totalul in comanda de Total.";
constexpr const char *kLeftOpenNotClosed =
    "Bonul fiscal/nefiscal anterior deschis nu s-a putut inchide!";

using device::CommandId;

device::DeviceCommand number(CommandId id) { return device::commandInfo(id).number; }

} // namespace

// State of one execution, handed by reference from validation to closing. records holds one entry
// per kept line, so index i answers line i + 1; instructions is a flat list of facts for the
// totals checks and has no such alignment.
struct Receipt::Run {
    std::vector<ComandaFisier> records;
    std::vector<InstructiuneValidare> instructions;
    InformatiiBonFinalizat result;
    JobKind kind = JobKind::StandAlone;
    // Set once the open command succeeded. It decides whether a refused line triggers a cancel and
    // whether a lost answer makes the outcome unknown; stand-alone jobs leave it false.
    bool opened = false;
    bool failed = false;
    // A command that may have printed got no answer: the run stops where it is.
    bool unknown = false;
    // A Daisy sale: the departments programmed and the article numbers used in this run.
    struct {
        // Holds the departments whose programming succeeded; one that failed stays out and is
        // tried again for the next article that needs it.
        std::vector<std::string> departments;
        std::vector<int64_t> usedPlu;
    } daisy;

    // Ends the run before anything was sent: every validated line still answers.
    bool stop(std::string remark) {
        result.ListaComenzi = records;
        result.BonExecutatCuSucces = false;
        result.Observatii = std::move(remark);
        // The false lets a preparing step fail in one statement, as in return run.stop(text).
        return false;
    }
    // A command that may have printed got no answer: nothing more is sent.
    bool stopUnknown(const Error &err) {
        unknown = true;
        failed = true;
        // Assigned, not appended: when the close is what fails, sendLines has already filled the
        // list and appending would double each line.
        result.ListaComenzi = records;
        result.BonExecutatCuSucces = false;
        result.RezultatNecunoscut = true;
        result.Observatii = err.text();
        return false;
    }
    // Callers take these before sendLines runs, so they are the answers given by validation, one
    // per kept line in file order.
    std::vector<std::string> responseLines() const {
        std::vector<std::string> lines;
        for (const auto &r : records)
            lines.push_back(r.GetRaspunsComanda());
        return lines;
    }
};

namespace {

// One valid sale line makes the whole file a Sale. Without one, the file is NonFiscal as long as
// each line to be sent is free text or a barcode, and a single other command makes it StandAlone.
// A file of ignored lines alone also gives NonFiscal, but stopBeforeSending ends it before the
// kind matters.
JobKind jobKind(const std::vector<ComandaFisier> &records) {
    bool textOnly = true;
    for (const auto &r : records) {
        if (r.esteComandaValida && r.esteComandaVanzare)
            return JobKind::Sale;
        if (r.trebuieIgnorata)
            continue;
        auto id = r.comandaGenerata ? r.comandaGenerata->cmdID : 0;
        if (id != number(CommandId::PrintFiscalText) && id != number(CommandId::DatecsBarcode))
            textOnly = false;
    }
    return textOnly ? JobKind::NonFiscal : JobKind::StandAlone;
}

// Every total but the last must carry an amount.
bool totalsInSoundOrder(const std::vector<InstructiuneValidare> &instructions) {
    // A zero counts as a missing amount. Totals of 10 then 0 pass, because the last one is not
    // tested; 0 then 10 fail at i = 1, which looks at the first. A sale with no total at all fails
    // too.
    std::vector<double> totals;
    for (const auto &i : instructions)
        if (i.operatie == OperatieTotal)
            totals.push_back(i.valoare);
    if (totals.empty())
        return false;
    for (size_t i = 1; i < totals.size(); ++i)
        if (totals[i - 1] == 0)
            return false;
    return true;
}

} // namespace

// Goes through the whole file before the kind is decided, since one sale line anywhere changes it.
// Facts are appended in file order, which totalsInSoundOrder needs to tell the last total from the
// earlier ones.
void Receipt::validate(Run &run) {
    for (size_t i = 0; i < comenziFisier_.size(); ++i) {
        auto [record, facts] = validareComandaDinBon(i);
        run.records.push_back(std::move(record));
        run.instructions.insert(run.instructions.end(), facts.begin(), facts.end());
    }
    run.kind = jobKind(run.records);
    run.result.BonVanzare = run.kind == JobKind::Sale;
}

// Stops where an execution would start to talk to the recorder and the device. sends is false both
// for a refused file and for one with nothing to send; BonExecutatCuSucces tells them apart. The
// totals checks belong to prepareSaleReceipt and are not made here.
Receipt::Validated Receipt::ValidateWithoutSending() {
    Run run;
    validate(run);
    Validated out;
    out.kind = run.kind;
    out.sends = !stopBeforeSending(run);
    // When stopBeforeSending returns true it has filled the list itself, so the copy is needed
    // just in this case.
    if (out.sends)
        run.result.ListaComenzi = run.records;
    out.result = std::move(run.result);
    return out;
}

InformatiiBonFinalizat Receipt::ValidateAndExecuteReceiptFromClient() {
    Run run;
    validate(run);
    if (stopBeforeSending(run))
        return std::move(run.result);
    // If the recorder cannot take the job in, the run ends here, before a receipt is opened or a
    // line is sent.
    if (recorder_) {
        auto start = device::WorkStartOf(device_);
        start.fiscalReceipt = run.kind == JobKind::Sale;
        start.responseLines = run.responseLines();
        if (auto begun = recorder_->beforeFirstCommand(client_, start); !begun.ok()) {
            run.stop(begun.error().text());
            return std::move(run.result);
        }
    }
    if (run.kind == JobKind::Sale) {
        if (!prepareSaleReceipt(run))
            return std::move(run.result);
    } else if (run.kind == JobKind::NonFiscal) {
        // A failure is logged and the run goes on; the answer to the open command below decides
        // whether the job can continue.
        if (!procesareStareBonNefinalizat())
            log_.error().msg(kLeftOpenNotClosed);
        if (auto opened = deschideBonNefiscal(run.responseLines()); !opened.ok()) {
            if (isOutcomeUnknown(opened.error()))
                run.stopUnknown(opened.error());
            else
                run.stop(opened.error().text());
            return std::move(run.result);
        }
        run.opened = true;
    } else if (recorder_) {
        recorder_->standAloneStarts(run.responseLines());
    }
    sendLines(run);
    // With an unknown outcome no close is sent. After a plain failure closeReceipt still has to
    // run, because it sets the success flag and closes a non-fiscal receipt.
    if (run.unknown)
        return std::move(run.result);
    closeReceipt(run);
    return std::move(run.result);
}

// An invalid line refuses the whole file; a file with nothing to send succeeds at once.
bool Receipt::stopBeforeSending(Run &run) {
    // This loop must come before the one on ignored lines: a line with an unknown letter is both
    // invalid and ignored, and it has to refuse the file.
    for (const auto &r : run.records) {
        if (r.esteComandaValida)
            continue;
        run.stop(r.comandaRaspuns);
        return true;
    }
    for (const auto &r : run.records)
        if (!r.trebuieIgnorata)
            return false;
    // Reached when all lines are ignored or when the file has none; an empty file succeeds with an
    // empty list.
    run.result.ListaComenzi = run.records;
    run.result.BonExecutatCuSucces = true;
    return true;
}

bool Receipt::prepareSaleReceipt(Run &run) {
    // The totals come first because they need just the validated facts, so a bad file is refused
    // before articles are programmed or a receipt is opened.
    if (!totalsInSoundOrder(run.instructions))
        return run.stop(kTotalMissing);
    // Comparing the amounts is optional, while the order check above holds for each sale.
    if (config_.General && config_.GetPrevalidareValoareBon() &&
        EsteNecesaraValidareaSumelorDeVanzare(run.instructions)) {
        double sold = CalculTotalProduseVandute(run.instructions);
        double paid = CalculTotalIncasare(run.instructions);
        if (!EsteValidaSumaIncasata(run.instructions, sold))
            return run.stop(fmt::format(kTotalsMismatch, paid, sold));
    }
    std::string customerCode;
    // The first valid line with a customer code wins; codes on later lines are not looked at.
    for (const auto &r : run.records) {
        if (r.esteComandaValida && !r.cifClient.empty()) {
            customerCode = r.cifClient;
            break;
        }
    }
    if (!procesareStareBonNefinalizat())
        log_.error().msg(kLeftOpenNotClosed);
    // A customer code the open command does not carry and the articles the sales name are
    // programmed before the receipt opens.
    if (!family().takesCustomerCodeInOpen() && !customerCode.empty()) {
        if (auto added = adaugaCifClientInCasa(customerCode); !added.ok())
            log_.error()
                .err(added.error())
                .msg("Nu s-a putut adauga clientul cu CIF: " + customerCode);
    }
    if (family().sellsProgrammedArticles() && !programDaisyArticles(run))
        return false;
    // Read right before the open, so the counters describe the state the new receipt starts from.
    // An empty basis does not stop the sale.
    device::ReceiptBasis basis = basisBeforeOpen(recorder_, client_, log_);
    if (auto opened = deschideBonFiscal(customerCode, basis, run.responseLines()); !opened.ok()) {
        if (isOutcomeUnknown(opened.error()))
            return run.stopUnknown(opened.error());
        return run.stop(opened.error().text());
    }
    run.opened = true;
    return true;
}

// Gives each sold product an article number and completes the sale command already generated for
// its line. A department that fails is logged and passed over, but an article that fails ends the
// run, since its sale line would have no number to name.
bool Receipt::programDaisyArticles(Run &run) {
    for (auto &record : run.records) {
        if (!record.produsVandut)
            continue;
        auto &article = *record.produsVandut;
        std::string department =
            genereazaIdentificatorDepartament(article.indexCotaTva, article.indexUm);
        if (!existaDepartamentInLista(department, run.daisy.departments)) {
            auto added = adaugaDepartamentNou(article.indexCotaTva, article.indexUm);
            if (added.ok())
                run.daisy.departments.push_back(department);
            else
                log_.error()
                    .err(added.error())
                    .msg("Problema la adaugarea departamentului " + department);
        }
        auto plu = adaugaProdusNou(article, department, run.daisy.usedPlu);
        if (!plu.ok())
            return run.stop(plu.error().text());
        run.daisy.usedPlu.push_back(*plu);
        article.id = *plu;
        // The number is not known at validation, so the command is completed here, in place, for
        // sendLines to send. A record with produsVandut must therefore carry comandaGenerata.
        record.comandaGenerata->AddPluToSaleParams(std::to_string(*plu));
    }
    return true;
}

void Receipt::sendLines(Run &run) {
    auto sent = [](const ComandaFisier &r) { return !r.trebuieIgnorata && r.comandaGenerata; };
    // Starts past the end, so i == last cannot hold when nothing is sent. For text, ignored, text,
    // ignored it ends as 2.
    size_t last = run.records.size();
    for (size_t i = 0; i < run.records.size(); ++i)
        if (sent(run.records[i]))
            last = i;
    for (size_t i = 0; i < run.records.size(); ++i) {
        auto &record = run.records[i];
        // After a failure the later lines are not sent and keep their validated answer.
        if (!run.failed && sent(record)) {
            if (run.kind == JobKind::NonFiscal && i == last)
                recordLastLine(recorder_);
            sendLine(run, record, static_cast<int>(i) + 1);
        }
        // Copied after the attempt, so a refused line enters the list with its error answer; lines
        // that were not sent are copied too, which keeps one entry per line.
        run.result.ListaComenzi.push_back(record);
    }
}

// An accepted line keeps its validated answer. A refusal marks the line invalid and cancels an
// open receipt. A missing answer is a plain failure with no receipt open and an unknown outcome
// otherwise.
void Receipt::sendLine(Run &run, ComandaFisier &record, int lineNumber) {
    device::Command command = *record.comandaGenerata;
    // Text is generated as fiscal because the kind of job is known only after all lines are
    // validated. The change is made on a copy, and number and id change together so that they name
    // the same command.
    if (run.kind == JobKind::NonFiscal && command.cmdID == number(CommandId::PrintFiscalText)) {
        command.cmdID = number(CommandId::PrintNonFiscalText);
        command.id = CommandId::PrintNonFiscalText;
    }
    auto answer = client_.SendCommandAndReceive(command);
    if (answer.ok() && answer->IsValidCommand())
        return;
    run.failed = true;
    if (answer.ok()) {
        const auto &refused = *answer;
        log_.error().msg(fmt::format("Comanda {}, Status code: {} -> {}", record.comandaInitiala,
                                     refused.GetStatusCode(),
                                     refused.GetErrorListAsCommaDelimited()));
        markClientCommandAsInvalid(record, lineNumber, refused.GetStatusCode());
        // The recorder is told before the cancel goes out, and the result of the cancel does not
        // replace the refusal in the report.
        if (run.opened) {
            recordFailing(recorder_);
            Discard(anulareBonFiscalDeschisDatecsDaisy(client_),
                    "the refused command is the failure to report");
        }
        return;
    }
    log_.error().err(answer.error()).msg("Problema la trimiterea comenzii catre casa");
    if (run.opened) {
        // The device may have run the line: nothing is cancelled on a guess; the receipt is
        // settled once the device answers again.
        run.unknown = true;
        // The record itself is not marked invalid; the doubt is told through this flag and the
        // remark.
        run.result.RezultatNecunoscut = true;
        run.result.Observatii = answer.error().text();
        return;
    }
    markClientCommandAsInvalid(record, lineNumber, kSendError);
}

// A failed sale is not closed here, because sendLine has already tried to cancel it. A stand-alone
// job just gets its success flag.
void Receipt::closeReceipt(Run &run) {
    run.result.BonExecutatCuSucces = !run.failed;
    if (run.kind == JobKind::Sale && !run.failed) {
        auto numbers = inchideBonFiscal();
        if (!numbers.ok()) {
            // A refused close is a failed run, while a lost answer leaves open whether the receipt
            // was issued, so the two are reported differently.
            if (isOutcomeUnknown(numbers.error())) {
                run.stopUnknown(numbers.error());
                return;
            }
            run.result.BonExecutatCuSucces = false;
            run.result.Observatii = numbers.error().text();
            return;
        }
        run.result.InformatiiNumarBon = std::move(*numbers);
    } else if (run.kind == JobKind::NonFiscal) {
        if (!run.failed)
            recordClosing(recorder_);
        // Sent after a failure too: a non-fiscal receipt cannot be cancelled.
        auto closed = device::sendCommand(client_, {CommandId::CloseNonFiscalReceipt, ""});
        // After an earlier failed line the run already counts as failed, so a lost answer to the
        // close is then reported below as a close that did not work.
        if (!closed.ok() && !run.failed) {
            run.stopUnknown(outcomeUnknown(closed.error()));
            return;
        }
        if (!closed.ok() || !closed->IsValidCommand()) {
            run.result.BonExecutatCuSucces = false;
            run.result.Observatii = "Bonul nefiscal nu a putut fi inchis";
        }
    }
}

} // namespace morvane::receipt
