/*
 * Carries out the device actions named on the command line, one after another in a fixed order.
 * HandleCommandsFromCommandLine builds a Dispatcher for one run; its steps look at the option
 * values, call the matching operations, print the outcome and record it in a shared result.
 * Refused arguments and a failed ANAF export end the run, while after other failures the next
 * action follows. missingDeviceActionPart belongs before the run, since the dispatcher calls the
 * operations without testing that they are set.
 */
#include "morvane/cli/device_actions.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "morvane/device/clock_cash.h"
#include "morvane/util/dates.h"

namespace morvane::cli {

namespace {

constexpr std::string_view kCommonSuccess = "Comanda a fost lansata cu succes!";
constexpr std::string_view kBadDates = "Datele nu au fost introduse corect. Ele trebuie sa fie de "
                                       "forma data_inceput, data_sfarsit";
constexpr std::string_view kBadZNumbers = "Numerele de Z nu au fost introduse corect. Ele trebuie "
                                          "sa fie de forma numar_z_inceput, numar_z_sfarsit";
constexpr std::string_view kBadStartDate =
    "Data de pornire nu este corecta! Ea trebuie sa fie in formatul ZI-LUNA-AN_SCURT, Ex: "
    "31-12-18 pentru 31 decembrie 2018!";
constexpr std::string_view kBadEndDate =
    "Data de oprire nu este corecta! Ea trebuie sa fie in formatul ZI-LUNA-AN_SCURT, Ex: "
    "31-12-18 pentru 31 decembrie 2018!";
constexpr std::string_view kBadStartNumber =
    "Numarul de pornire nu este corect! El trebuie sa fie mai mare ca 0!";
constexpr std::string_view kBadEndNumber =
    "Numarul de oprire nu este corect! El trebuie sa fie mai mare ca 0!";

constexpr std::string_view kReportsPart = "rapoartele casei de marcat";
constexpr std::string_view kAnafPart = "exportul fisierelor XML ANAF";
constexpr std::string_view kDevicePart = "operatiile casei de marcat";

// Whether the dispatch goes on with the next action.
enum class Next { Go, Stop };

// The two parts of a range argument: exactly two, neither empty.
std::optional<std::pair<std::string, std::string>> rangeParts(std::string_view text) {
    auto parts = split(text, ",");
    // "1,5" gives "1" and "5", while "1,2,3" has three parts and gives none, as does a range with
    // an empty half.
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty())
        return std::nullopt;
    return std::make_pair(parts[0], parts[1]);
}

// A decimal integer of at least 1, as typed.
bool positiveNumber(std::string_view text) {
    // from_chars does not accept a plus sign, so one is removed here and "+5" counts as 5. "12a"
    // fails because the parse ends before the text does, a number too large for int64_t fails
    // through ec, and "-3" fails the lower bound.
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && value >= 1;
}

// Day 5 of month 2 in 2024 gives "05.02.2024".
std::string dayText(const ZonedTime &t) {
    CivilTime c = ToCivil(t);
    return fmt::format("{:02}.{:02}.{:04}", c.day, c.month, c.year);
}

// Runs the steps over references to the caller's objects, which must outlive it, and gathers their
// flags in result_. The flags are not reset, so a second run() would start with those of the
// first.
class Dispatcher {
public:
    Dispatcher(Link &link, const DeviceInformation &info, const Config &cfg, const OptionValues &v,
               const DeviceOperations &ops, std::ostream &out, Clock &clock)
        : link_(link), info_(info), cfg_(cfg), v_(v), ops_(ops), out_(out), clock_(clock) {}

    DeviceActionsResult run() {
        using Step = Next (Dispatcher::*)();
        // The fixed order of the actions.
        const Step steps[] = {
            &Dispatcher::memoryDocuments,
            &Dispatcher::memoryReport,
            &Dispatcher::syncStatus,
            &Dispatcher::reports,
            &Dispatcher::clockActions,
            &Dispatcher::nonFiscal,
            &Dispatcher::cash,
            &Dispatcher::xmlByZNumber,
            &Dispatcher::xmlByDate,
            &Dispatcher::xmlPreviousMonth,
            &Dispatcher::drawerAndVat,
        };
        // A step begins only while no stop has been requested, and a step that returns Stop skips
        // those after it.
        for (auto step : steps)
            if (!go() || (this->*step)() == Next::Stop)
                break;
        // The link is asked once more, because a stop may have come during the last step, after
        // its own check.
        result_.stopped |= link_.StopRequested();
        out_.flush();
        return result_;
    }

private:
    void line(std::string_view text) { out_ << text << "\n"; }

    // Whether the next action may run: not after a stop request.
    bool go() {
        // The flag only ever turns on: a stop seen once holds back the later actions even if the
        // link no longer reports it.
        result_.stopped |= link_.StopRequested();
        return !result_.stopped;
    }

    void failure(const Error &err) {
        out_ << "problema intalnita:  " << err.text() << "\n";
        result_.failed = true;
    }

    Next refuse(std::string_view message) {
        line(message);
        // A refusal is kept apart from a failure: the arguments were not accepted, and the
        // operation was not called.
        result_.refused = true;
        return Next::Stop;
    }

    // Prints the outcome of an operation; false when it did not succeed.
    bool outcome(const Status &r, std::string_view success) {
        // Set before the result is looked at, so a failed operation counts as carried out too.
        result_.carriedOut = true;
        if (!r.ok()) {
            failure(r.error());
            return false;
        }
        line(success);
        return true;
    }

    // The checks go from the range to its two times, then to the -listare or -tiparire choice and
    // the document kind, each with its own message; the first that fails ends the dispatch. A
    // failure of the operation itself does not, since the return value of outcome() is not used.
    Next memoryDocuments() {
        if (v_.fmd.empty())
            return Next::Go;
        result_.carriedOut = true;
        out_ << "zrep: " << listText(split(v_.fmd, ",")) << "\n";
        auto range = rangeParts(v_.fmd);
        if (!range)
            return refuse(kBadDates);
        auto from = parseMemoryDocumentTime(range->first);
        if (!from.ok())
            return refuse(kBadStartDate);
        auto to = parseMemoryDocumentTime(range->second);
        if (!to.ok())
            return refuse(kBadEndDate);
        if (!v_.listare && !v_.tiparire)
            return refuse("Trebuie specificat tipul de actiune -listare sau -tiparire pentru "
                          "acest raport.");
        // Adding the flags counts the kinds chosen. Both 0 and more than 1 are refused, so exactly
        // one kind is set from there on.
        int kinds = int(v_.bonfiscal) + int(v_.raportz) + int(v_.toate);
        if (kinds == 0)
            return refuse("Trebuie specificat tipul de document -bonfiscal, -raportz sau -toate "
                          "pentru acest raport.");
        if (kinds > 1)
            return refuse("Specificati un singur tip de document: -bonfiscal, -raportz sau "
                          "-toate.");
        // -toate has no field of its own in the request: it shows as bonfiscal and raportz both
        // false, which after the checks above only -toate can cause.
        MemoryDocumentsRequest request{*from,       *to,          v_.listare,
                                       v_.tiparire, v_.bonfiscal, v_.raportz};
        outcome(ops_.printReportDocumentsFromMemory(link_, request, out_),
                "Raportul de afisare/tiparire rapoarte din memoria fiscala a fost lansat cu "
                "succes!");
        return Next::Go;
    }

    // Checks a range of two DD-MM-YY dates; the refusal ends the dispatch.
    std::optional<std::pair<std::string, std::string>> dateRange(std::string_view text,
                                                                 Next &next) {
        // carriedOut is set before the checks, so a refused range counts too. `next` is written
        // only on a refusal, so callers have to start it at Go.
        result_.carriedOut = true;
        auto range = rangeParts(text);
        if (!range)
            next = refuse(kBadDates);
        else if (!DateIsValid(range->first))
            next = refuse(kBadStartDate);
        else if (!DateIsValid(range->second))
            next = refuse(kBadEndDate);
        else
            return range;
        return std::nullopt;
    }

    Next memoryReport() {
        if (v_.fmz.empty())
            return Next::Go;
        Next next = Next::Go;
        // A failed operation leaves `next` at Go and later actions still run; only a refused range
        // stops them.
        if (auto range = dateRange(v_.fmz, next))
            outcome(ops_.printReportFromMemory(link_, range->first, range->second, out_),
                    "Raportul din memoria fiscala a fost lansat cu succes!");
        return next;
    }

    Next syncStatus() {
        if (!v_.syncstatus)
            return Next::Go;
        result_.carriedOut = true;
        // The result does not go through outcome(), because a success has data to print instead of
        // one fixed line.
        auto status = ops_.getReportZSyncStatus(link_);
        if (!status.ok())
            failure(status.error());
        else
            device::PrintSyncStatus(&*status, out_);
        return Next::Go;
    }

    Next reports() {
        // Each report asks go() again, so a stop that arrives while one is being printed holds
        // back the ones after it.
        if (v_.X && go())
            outcome(ops_.printXReport(link_, info_), "Raportul X a fost lansat cu succes!");
        if (v_.Z && go())
            outcome(ops_.printZReport(link_, info_, cfg_), "Raportul Z a fost lansat cu succes!");
        if (v_.D && go())
            outcome(ops_.printXDepartmentReport(link_),
                    "Raportul X pe departamente a fost lansat cu succes!");
        if (v_.p && go())
            outcome(ops_.printPluZReport(link_), "Raportul Z pe articole a fost lansat cu succes!");
        if (v_.o && go())
            outcome(ops_.printXOperatorsReport(link_),
                    "Raportul X de operatori a fost lansat cu succes!");
        return Next::Go;
    }

    Next clockActions() {
        // run() has just asked go(), so the first action of a step can do without a check of its
        // own.
        if (v_.t) {
            result_.carriedOut = true;
            // An empty answer without an error sets the failed flag but prints no line.
            auto clockText = ops_.getDatetime(link_);
            if (!clockText.ok())
                failure(clockText.error());
            else if (clockText->empty())
                result_.failed = true;
            else
                out_ << "Data echipament:  " << *clockText << "\n";
        }
        if (v_.c && go())
            outcome(ops_.setDatetime(link_), kCommonSuccess);
        return Next::Go;
    }

    Next nonFiscal() {
        if (v_.n)
            outcome(ops_.printBonNefiscal(link_), kCommonSuccess);
        // The messages arrive in one option, separated by commas, so a message cannot contain a
        // comma itself.
        if (!v_.nm.empty() && go())
            outcome(ops_.printBonNefiscalMesajeClient(link_, split(v_.nm, ",")), kCommonSuccess);
        return Next::Go;
    }

    Next cash() {
        // An amount of 0 or less is passed over as not requested, by the same test as in
        // deviceActionRequested.
        if (v_.d > 0)
            outcome(ops_.depunereNumerar(link_, device::CashAmountText(v_.d)), kCommonSuccess);
        if (v_.r > 0 && go())
            outcome(ops_.retragereNumerar(link_, device::CashAmountText(v_.r)), kCommonSuccess);
        return Next::Go;
    }

    // An ANAF export: a failure ends the dispatch.
    Next exportOutcome(const Status &r) {
        // outcome() prints the text, but the decision is taken from the status itself: after a
        // failed export neither the remaining exports nor the drawer and VAT step run.
        outcome(r, kCommonSuccess);
        return r.ok() ? Next::Go : Next::Stop;
    }

    Next xmlByZNumber() {
        if (v_.xz.empty())
            return Next::Go;
        result_.carriedOut = true;
        auto range = rangeParts(v_.xz);
        if (!range)
            return refuse(kBadZNumbers);
        // The numbers are checked here but handed on as typed, so "+5" reaches the operation with
        // its plus sign.
        if (!positiveNumber(range->first))
            return refuse(kBadStartNumber);
        if (!positiveNumber(range->second))
            return refuse(kBadEndNumber);
        return exportOutcome(
            ops_.getXMLReportByZNumber(link_, info_, cfg_, range->first, range->second));
    }

    Next xmlByDate() {
        if (v_.xd.empty())
            return Next::Go;
        Next next = Next::Go;
        // No range means that dateRange has already printed the refusal and set `next` to Stop, or
        // that it must not go on to the export.
        auto range = dateRange(v_.xd, next);
        if (!range)
            return next;
        return exportOutcome(
            ops_.getXMLReportByDate(link_, info_, cfg_, range->first, range->second));
    }

    Next xmlPreviousMonth() {
        if (!v_.xm)
            return Next::Go;
        // The two days serve the message only; the export below is called without them.
        auto [first, last] =
            GetFirstAndLastDayOfTheSpecifiedMonth(GetPreviousMonthFromCurrentDate(clock_));
        out_ << "S-a pornit extragerea fisierelor xml din echipamentul fiscal pentru perioada "
             << dayText(first) << " - " << dayText(last) << ". Va rugam asteptati!\n";
        return exportOutcome(ops_.getXMLReportByPreviousMonth(link_, info_, cfg_));
    }

    Next drawerAndVat() {
        if (v_.ds)
            outcome(ops_.deschidereSertar(link_), kCommonSuccess);
        if (!v_.tva.empty() && go()) {
            result_.carriedOut = true;
            // The operation answers with an ActionOutcome and not a Status, so the flags are set
            // here instead of by outcome(). Neither a failure nor a refusal has to end the
            // dispatch, as this is the last action.
            ActionOutcome vat = ops_.changeVatRates(link_, v_.tva, out_);
            result_.failed |= vat == ActionOutcome::Failed;
            result_.refused |= vat == ActionOutcome::Refused;
        }
        return Next::Go;
    }

    Link &link_;
    const DeviceInformation &info_;
    const Config &cfg_;
    const OptionValues &v_;
    const DeviceOperations &ops_;
    std::ostream &out_;
    Clock &clock_;
    DeviceActionsResult result_;
};

// One requested action and whether the build has its operation.
struct RequestedAction {
    bool requested;
    bool built;
    std::string_view part;
};

} // namespace

// Repeats the conditions of the dispatcher's steps and of the table below, so a new action has to
// be added in all three places. Options that only qualify an action, such as -listare or -raportz,
// do not count by themselves.
bool deviceActionRequested(const OptionValues &v) {
    return !v.fmd.empty() || !v.fmz.empty() || v.syncstatus || v.X || v.Z || v.D || v.p || v.o ||
           v.t || v.c || v.n || !v.nm.empty() || v.d > 0 || v.r > 0 || !v.xz.empty() ||
           !v.xd.empty() || v.xm || v.ds || !v.tva.empty();
}

std::optional<std::string> missingDeviceActionPart(const OptionValues &v,
                                                   const DeviceOperations &ops) {
    // The rows follow the order of the dispatch, and the first gap in that order is the one named:
    // if printXReport and getXMLReportByZNumber are both unset, "-X -xz=1,5" yields the reports
    // part, not the ANAF one.
    const RequestedAction actions[] = {
        {!v.fmd.empty(), bool(ops.printReportDocumentsFromMemory), kReportsPart},
        {!v.fmz.empty(), bool(ops.printReportFromMemory), kReportsPart},
        {v.syncstatus, bool(ops.getReportZSyncStatus), kDevicePart},
        {v.X, bool(ops.printXReport), kReportsPart},
        {v.Z, bool(ops.printZReport), kReportsPart},
        {v.D, bool(ops.printXDepartmentReport), kReportsPart},
        {v.p, bool(ops.printPluZReport), kReportsPart},
        {v.o, bool(ops.printXOperatorsReport), kReportsPart},
        {v.t, bool(ops.getDatetime), kDevicePart},
        {v.c, bool(ops.setDatetime), kDevicePart},
        {v.n, bool(ops.printBonNefiscal), kDevicePart},
        {!v.nm.empty(), bool(ops.printBonNefiscalMesajeClient), kDevicePart},
        {v.d > 0, bool(ops.depunereNumerar), kDevicePart},
        {v.r > 0, bool(ops.retragereNumerar), kDevicePart},
        {!v.xz.empty(), bool(ops.getXMLReportByZNumber), kAnafPart},
        {!v.xd.empty(), bool(ops.getXMLReportByDate), kAnafPart},
        {v.xm, bool(ops.getXMLReportByPreviousMonth), kAnafPart},
        {v.ds, bool(ops.deschidereSertar), kDevicePart},
        {!v.tva.empty(), bool(ops.changeVatRates), kDevicePart},
    };
    for (const auto &action : actions)
        if (action.requested && !action.built)
            return std::string(action.part);
    return std::nullopt;
}

DeviceActionsResult HandleCommandsFromCommandLine(Link &link, const DeviceInformation &info,
                                                  const Config &cfg, const OptionValues &values,
                                                  const DeviceOperations &operations,
                                                  std::ostream &out, Clock &clock) {
    // The dispatcher is a temporary, so its references need to stay valid for this call only.
    return Dispatcher(link, info, cfg, values, operations, out, clock).run();
}

Result<SysTime> parseMemoryDocumentTime(std::string_view text) {
    // DD-MM-YY, "T", hh:mm:ss
    const Error bad("parsing time \"" + std::string(text) + "\" as \"02-01-06T15:04:05\"");
    // In "31-12-18T23:59:59" the date takes positions 0 to 7, the T is at 8 and the numbers start
    // at 9, 12 and 15. The length has to be tested first, because the code after it indexes up to
    // position 16 without further checks.
    if (text.size() != 17 || text[8] != 'T' || text[11] != ':' || text[14] != ':')
        return bad;
    std::string_view date = text.substr(0, 8);
    if (!DateIsValid(date))
        return bad;
    auto number = [&](size_t at, int max) -> std::optional<int> {
        int value = 0;
        auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 2, value);
        // from_chars would stop early on "5:" and would accept "-5", so the end position and the
        // sign are both tested; only two digits pass.
        if (ec != std::errc() || end != text.data() + at + 2 || value > max || text[at] == '+' ||
            text[at] == '-')
            return std::nullopt;
        return value;
    };
    // Hour 24 and second 60 are refused.
    auto hour = number(9, 23);
    auto minute = number(12, 59);
    auto second = number(15, 59);
    if (!hour || !minute || !second)
        return bad;
    ZonedTime day = TRY(GetDateFromString(date));
    CivilTime c = ToCivil(day);
    c.hour = *hour;
    c.minute = *minute;
    c.second = *second;
    // The date and the typed time are read as UTC, with no shift from a local zone.
    return FromCivil(c, Zone::Utc).time;
}

} // namespace morvane::cli
