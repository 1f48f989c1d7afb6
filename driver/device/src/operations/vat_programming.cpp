/*
 * Turns a list of VAT rates into the programming command of the connected device and reports how
 * it went. The command-line entry parses the typed list, checks the rates already on the device
 * and fills the list up to five groups. The device family then decides the path: a Datecs answer
 * yields the number of changes left, while a Daisy one only yields success or an error.
 * SaveVatRates makes the same choice for callers that need no count. Once the device has accepted
 * the rates, an unreadable count is logged and does not turn the result into a failure.
 */
#include "morvane/device/vat_programming.h"

#include <ostream>

#include <fmt/format.h>

#include "morvane/core/text.h"
#include "morvane/device/answers.h"
#include "morvane/settings.h"

namespace morvane::device {

using detail::runCommand;

const Error ErrCommandNotConfirmed("casa nu a confirmat comanda");

namespace {

// Sets the cap on typed entries, the padding and the exact count a Datecs device is sent. The
// refusal text in ChangeVatRatesFromCommandLine spells out 5 by itself and has to follow a change
// here.
constexpr size_t kGroups = 5;
constexpr double kMaxRate = 99.99;

// Called after the device has accepted the rates, so a missing or malformed count gives nullopt
// and a warning. An error here would tell the caller that the programming failed although it was
// carried out.
std::optional<int64_t> remainingChanges(ReadWriteCloserConn &link, const Response &answer) {
    auto fields = answer.GetContent();
    if (fields.empty()) {
        link.log().warn().msg(
            "Cotele TVA sunt programate, dar casa nu a intors numarul de schimbari ramase");
        return std::nullopt;
    }
    std::string count = trimSpaceCopy(fields[0]);
    auto number = detail::parseDecimalInteger(count);
    if (!number)
        link.log().warn().msg(
            fmt::format("Cotele TVA sunt programate, dar numarul de schimbari ramase {} nu e valid",
                        quote(count)));
    return number;
}

// Rates follow the first field as comma-led numbers with two decimals, so 19 and 9 append
// ",19.00,9.00". The number of rates is not checked here; the caller passes the full set.
Status saveDaisyVatRates(ReadWriteCloserConn &link, const std::vector<double> &rates) {
    // The first field is the fixed value the devices expect; the command trace masks it.
    std::string data = settings::kDaisyVatPassword;
    for (double rate : rates)
        data += "," + fixedText(rate, 2);
    auto answer = runCommand(link, {CommandId::DaisyProgramVatRates, data});
    if (!answer.ok())
        return Error::wrap(answer.error(), "probleme la executarea salvarii cotelor de TVA");
    if (answer->IsValidCommand())
        return okStatus();
    return Error("modificarea cotelor de TVA nu a fost executata: " +
                 answer->GetErrorListAsCommaDelimited());
}

// One entry of the option, as typed; an error line when it is not a rate.
Result<double> entryRate(const std::string &entry) {
    std::string_view trimmed = trimSpace(entry);
    // An entry left empty means a rate of 0, unlike a group left off the end of the list, which
    // ChangeVatRatesFromCommandLine disables.
    if (trimmed.empty())
        return 0.0;
    // The dash has to be handled before the number parsing and the range check, because it stands
    // for a marker value and not for a percentage.
    if (equalFold(trimmed, "-"))
        return kVatDisabled;
    auto rate = detail::parsePlainDecimal(entry);
    if (!rate)
        return Error(fmt::format("Cota de tva {} nu este valida!", entry));
    if (*rate < 0 || *rate > kMaxRate)
        return Error(fmt::format(
            "Cota de tva {} este incorecta! Intervalul permis este 0.00 - 99.9!", entry));
    return *rate;
}

void printOutcome(std::ostream &out, const Error &err) {
    out << "problema intalnita:  " << err.text() << "\n";
}

} // namespace

// The last rate gets its closing tab too: 19 and 9 become 19.00, tab, 9.00, tab. A disabled group
// is written as its marker number in the same format.
std::string datecsVatParams(const std::vector<double> &rates) {
    std::string data;
    for (double rate : rates)
        data += fixedText(rate, 2) + "\t";
    return data;
}

Result<std::optional<int64_t>> programDatecsVatRates(ReadWriteCloserConn &link,
                                                     const std::vector<double> &rates) {
    // Checked before anything is sent, since the data carry one field per group and nothing else
    // says which group a rate belongs to.
    if (rates.size() != kGroups)
        return Error(fmt::format("sunt necesare exact {} cote", kGroups));
    auto answer = runCommand(link, {CommandId::DatecsProgramVatRates, datecsVatParams(rates)});
    // No usable answer does not prove that the rates were left unchanged, so the text says "not
    // confirmed" instead of "refused". Both errors are handed on as causes.
    if (!answer.ok())
        return Error(ErrCommandNotConfirmed.text() + ": " + answer.error().text(),
                     Error::join({ErrCommandNotConfirmed, answer.error()}));
    if (answer->IsValidCommand())
        return remainingChanges(link, *answer);
    // A refusal without error texts would give an empty message, so the status code is reported
    // instead.
    if (answer->GetErrorListAsCommaDelimited().empty())
        return Error("cod " + answer->GetStatusCode());
    return detail::deviceRefusal(*answer);
}

Status SaveVatRates(ReadWriteCloserConn &link, const std::vector<double> &rates) {
    if (!link.family().reportsVatChangesLeft())
        return saveDaisyVatRates(link, rates);
    auto programmed = programDatecsVatRates(link, rates);
    if (!programmed.ok())
        return Error::wrap(programmed.error(), "modificarea cotelor de TVA nu a fost executata");
    return okStatus();
}

// True only when the first four groups are disabled and the fifth is exactly 0. Groups are taken
// by position in the list, not by their Index, and a list shorter than five gives false.
bool FirmIsNotVatRegistered(const std::vector<Vat> &vats) {
    if (vats.size() < kGroups)
        return false;
    for (size_t i = 0; i < 4; ++i)
        if (vats[i].Value != kVatDisabled)
            return false;
    return vats[4].Value == 0;
}

ActionOutcome ChangeVatRatesFromCommandLine(ReadWriteCloserConn &link, std::string_view text,
                                            std::ostream &out) {
    auto entries = split(text, ",");
    // Too many entries are refused before the device is asked for its current rates.
    if (entries.size() > kGroups) {
        out << "Numarul maxim de cote tva ce pot fi modificate este de 5!\n";
        return ActionOutcome::Refused;
    }
    if (FirmIsNotVatRegistered(RetrieveVatList(link))) {
        out << "Comanda nu este permisa doar pentru firmele inregistrate in scopuri de TVA\n";
        return ActionOutcome::Failed;
    }
    std::vector<double> rates;
    for (const auto &entry : entries) {
        auto rate = entryRate(entry);
        if (!rate.ok()) {
            out << rate.error().text() << "\n";
            return ActionOutcome::Refused;
        }
        rates.push_back(*rate);
    }
    // Typing "19,9" therefore programs 19 and 9 for the first two groups and disables the other
    // three.
    while (rates.size() < kGroups)
        rates.push_back(kVatDisabled);
    if (!link.family().reportsVatChangesLeft()) {
        auto saved = SaveVatRates(link, rates);
        if (!saved.ok()) {
            printOutcome(out, saved.error());
            return ActionOutcome::Failed;
        }
        out << "Comanda a fost lansata cu succes!\n";
        return ActionOutcome::Done;
    }
    // Called directly because SaveVatRates drops the number of remaining changes, which is printed
    // below.
    auto programmed = programDatecsVatRates(link, rates);
    if (!programmed.ok()) {
        printOutcome(out, programmed.error());
        return ActionOutcome::Failed;
    }
    out << "Comanda a fost lansata cu succes! Schimbari de cote TVA ramase pe casa: "
        << (*programmed ? std::to_string(**programmed) : std::string("necunoscut")) << "\n";
    return ActionOutcome::Done;
}

} // namespace morvane::device
