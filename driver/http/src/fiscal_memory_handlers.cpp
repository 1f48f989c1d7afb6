// The fiscal-memory and journal routes of a Datecs device: the fiscal-memory Z report over a
// range of dates, the receipts or Z reports of a range of times, and one document by its
// numbers. Each drives the device with a sequence of commands under one hold of the device
// lock. Every loop checks the request before each command (a client that left stops it and
// the lock goes back) and ends with a 400 once it took more commands than its range can need,
// so a device that never says "no more" cannot keep the lock for ever.
#include <iostream>

#include <fmt/format.h>

#include "device_frame.h"
#include "morvane/core/text.h"
#include "morvane/device/memory_document.h"
#include "morvane/device/reading_bound.h"
#include "morvane/http/device_routes.h"
#include "morvane/http/reply.h"
#include "morvane/util/dates.h"

namespace morvane::http {

namespace {

using namespace detail;
using device::DeviceLoopBound;
using receipt::CommandResponse;

constexpr std::string_view kDatecsOnly =
    "Acest raport este disponibil doar pe echipamentele Datecs";
// The device's end codes: no more lines, and no such document in the journal.
constexpr std::string_view kNoMoreInformation = "-100003";
constexpr std::string_view kNoSuchDocument = "-105000";
constexpr std::string_view kShortAnswer =
    "Casa a trimis un raspuns incomplet pentru documentul cerut";
constexpr std::string_view kActionChoices = "Valori posibile: listare/tiparire";

// One document as the reply gives it; each key left out when empty.
struct FmDocument {
    std::string NumarZ;
    std::string NumarBonFiscal;
    std::string DataRaportZ;
    std::vector<std::string> ContinutDocument;
};

Json fmDocumentJson(const FmDocument &d) {
    Json j = Json::object();
    if (!d.NumarZ.empty())
        j.set("numarZ", d.NumarZ);
    if (!d.NumarBonFiscal.empty())
        j.set("numarBonFiscal", d.NumarBonFiscal);
    if (!d.DataRaportZ.empty())
        j.set("dataRaportZ", d.DataRaportZ);
    if (!d.ContinutDocument.empty()) {
        Json lines = Json::array();
        for (const auto &l : d.ContinutDocument)
            lines.push(l);
        j.set("continutDocument", std::move(lines));
    }
    return j;
}

bool refusedWith(const CommandResponse &outcome, std::string_view code) {
    return !outcome.IsSuccess() && outcome.response && outcome.response->GetStatusCode() == code;
}

DeviceLoopBound loopBound(const Env &env, const Request &r, uint64_t ceiling) {
    return DeviceLoopBound(
        r.ctx, ceiling, env.client ? env.client->settings().family : device::DeviceFamily::Datecs);
}

// Before each device command of a loop: false when the loop stops. A client that left gets no
// reply; a loop past its ceiling is answered 400 with the reason.
bool nextCommand(const Env &env, ResponseWriter &w, const Request &r, DeviceLoopBound &bound) {
    auto next = bound.next();
    if (next.ok())
        return true;
    if (r.ctx.done()) {
        env.log.warn().msg("Citirea din memoria fiscala s-a oprit: clientul a inchis conexiunea");
        return false;
    }
    env.log.error().err(next.error()).msg("Citirea din memoria fiscala s-a oprit");
    setHttpError(w, 400, next.error().text());
    return false;
}

// Go's strconv.ParseBool.
std::optional<bool> parseBool(std::string_view text) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
        if (text == t)
            return true;
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
        if (text == f)
            return false;
    return std::nullopt;
}

// "DD-MM-YYThh:mm:ss": two digits for all but the hour, which may have one; every part within
// its range, the day within its month.
std::optional<CivilTime> parseDocumentTime(std::string_view t) {
    auto digits = [&](size_t at, size_t n) -> std::optional<int> {
        if (at + n > t.size())
            return std::nullopt;
        int v = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9')
                return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    if (t.size() < 16 || t[2] != '-' || t[5] != '-' || t[8] != 'T')
        return std::nullopt;
    size_t hourDigits = t[10] == ':' ? 1 : 2;
    if (t.size() != 15 + hourDigits || t[9 + hourDigits] != ':' || t[12 + hourDigits] != ':')
        return std::nullopt;
    auto day = digits(0, 2), month = digits(3, 2), year = digits(6, 2),
         hour = digits(9, hourDigits), minute = digits(10 + hourDigits, 2),
         second = digits(13 + hourDigits, 2);
    if (!day || !month || !year || !hour || !minute || !second)
        return std::nullopt;
    CivilTime c{
        *year >= 69 ? 1900 + *year : 2000 + *year, *month, *day, *hour, *minute, *second, 0};
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.hour > 23 || c.minute > 59 || c.second > 59)
        return std::nullopt;
    CivilTime back = ToCivil(FromCivil(c, Zone::Utc));
    if (back.day != c.day || back.month != c.month)
        return std::nullopt;
    return c;
}

Clock::SysTime utc(const CivilTime &c) { return FromCivil(c, Zone::Utc).time; }

// "DD-MM-YY hh:mm:ss", as the document search takes it.
std::string searchTime(const CivilTime &c) {
    return fmt::format("{:02}-{:02}-{:02} {:02}:{:02}:{:02}", c.day, c.month, c.year % 100, c.hour,
                       c.minute, c.second);
}

// The number of a document: a receipt is its Z number followed by its number in the Z with at
// least four digits; a Z report is its number.
std::string documentNumber(bool receipt, int64_t z, int64_t k) {
    return receipt ? fmt::format("{}{:04}", z, k) : std::to_string(k);
}

// A document listed: made from the answer to its selection, then its lines read until the
// device has no more. None when the request ended (its reply written, if any).
std::optional<FmDocument> listDocument(const Env &env, ResponseWriter &w, const Request &r,
                                       const WebReceipt &wr, const CommandResponse &selected,
                                       const std::string &number, const std::string &numarZ) {
    auto fields = selected.ResponseContent();
    if (fields.size() < 4) {
        setHttpError(w, 400, kShortAnswer);
        return std::nullopt;
    }
    FmDocument doc{numarZ.empty() ? fields[2] : numarZ, fields[0], fields[3], {}};
    DeviceLoopBound lines = loopBound(env, r, device::JournalDocumentLinesCeiling());
    for (;;) {
        if (!nextCommand(env, w, r, lines))
            return std::nullopt;
        auto read = wr.executeCommand(wr.generateFMDocumentNextLinesCommand(number));
        if (read.IsSuccess()) {
            for (auto &line : read.ResponseContent())
                doc.ContinutDocument.push_back(std::move(line));
            continue;
        }
        if (refusedWith(read, kNoMoreInformation))
            return doc;
        WriteResponseHeaderStatusFromCommand(w, read);
        return std::nullopt;
    }
}

// "listare" lists ("0"), "tiparire" prints ("3"); none for another text.
std::optional<std::string> documentAction(std::string_view text) {
    if (equalFold(text, "listare"))
        return "0";
    if (equalFold(text, "tiparire"))
        return "3";
    return std::nullopt;
}

// The range the document search found.
struct DocumentRange {
    int64_t startDoc = 0, stopDoc = 0, startZ = 0, stopZ = 0;
};

// The search's answer read into its range; none when the reply was written.
std::optional<DocumentRange> readRange(const Env &env, ResponseWriter &w,
                                       const CommandResponse &search) {
    auto fields = search.ResponseContent();
    if (fields.size() < 6) {
        setHttpError(w, 400, "Raspunsul cautarii de documente este incomplet");
        return std::nullopt;
    }
    struct Field {
        size_t index;
        const char *name;
        const char *refusal;
        int64_t DocumentRange::*into;
    };
    constexpr const char *kBadDocument =
        "Numarul documentului primit de la cautarea de documente este invalid";
    constexpr const char *kBadZ = "Numarul Z primit de la cautarea de documente este invalid";
    const Field order[] = {{3, "startDocNumber", kBadDocument, &DocumentRange::startDoc},
                           {5, "stopDocNumber", kBadDocument, &DocumentRange::stopDoc},
                           {2, "startNumberZ", kBadZ, &DocumentRange::startZ},
                           {4, "stopNumberZ", kBadZ, &DocumentRange::stopZ}};
    DocumentRange range;
    for (const auto &f : order) {
        auto value = parseInteger(fields[f.index]);
        if (!value) {
            env.log.error()
                .err(Error(fmt::format("strconv.Atoi: parsing {}: invalid syntax",
                                       quote(fields[f.index]))))
                .msg(std::string("problema conversie parametru: ") + f.name);
            setHttpError(w, 400, f.refusal);
            return std::nullopt;
        }
        range.*f.into = *value;
    }
    return range;
}

} // namespace

void getFiscalMemoryZReportByDateHandler(const Env &env, ResponseWriter &w, Request &r) {
    if (!methodIs(w, r, "POST"))
        return;
    if (!offers(*env.cfg, Families::DatecsOnly))
        return setHttpError(w, 400, kDatecsOnly);
    std::string from = r.Query("from"), to = r.Query("to"), sumar = r.Query("sumar");
    if (from.empty())
        return setHttpError(w, 400, "Data de inceput nu este specificata");
    if (to.empty())
        return setHttpError(w, 400, "Data de sfarsit nu este specificata");
    bool summary = false;
    if (!sumar.empty()) {
        auto value = parseBool(sumar);
        if (!value)
            return setHttpError(w, 400,
                                "Versiunea sumara a raportului nu a fost specificata corect");
        summary = *value;
    }
    if (!checkDateRange(w, from, to))
        return;
    auto lock = waitForDeviceLock(env, w, r, BusyRecord::Error);
    if (!lock)
        return;
    auto wr = WebReceipt::FromEnv(env);
    DeviceLoopBound bound = loopBound(env, r, device::FiscalMemoryReportCeiling(from, to));
    if (!nextCommand(env, w, r, bound))
        return;
    auto first = wr.executeCommand(wr.generateFiscalMemoryReportByDateCommand(from, to, !summary));
    if (!first.IsSuccess())
        return WriteResponseHeaderStatusFromCommand(w, first);
    Json lines = Json::array();
    for (;;) {
        if (!nextCommand(env, w, r, bound))
            return;
        auto next = wr.executeCommand(wr.generateFiscalMemoryReportNextLinesCommand(from, to));
        if (next.IsSuccess()) {
            for (auto &line : next.ResponseContent())
                lines.push(std::move(line));
            continue;
        }
        if (refusedWith(next, kNoMoreInformation))
            return answerSuccess(w, std::move(lines));
        return WriteResponseHeaderStatusFromCommand(w, next);
    }
}

void getFiscalMemoryDocumentsHandler(const Env &env, ResponseWriter &w, Request &r) {
    if (!methodIs(w, r, "POST"))
        return;
    if (!offers(*env.cfg, Families::DatecsOnly))
        return setHttpError(w, 400, kDatecsOnly);
    std::string from = r.Query("from"), to = r.Query("to");
    std::string actionText = r.Query("tip_actiune"), typeText = r.Query("tip_document");
    if (from.empty())
        return setHttpError(w, 400, "Data de inceput nu a fost specificata");
    if (to.empty())
        return setHttpError(w, 400, "Data de sfarsit nu a fost specificata");
    if (actionText.empty())
        return setHttpError(w, 400, "Tipul de actiune nu a fost specificat");
    if (typeText.empty())
        return setHttpError(w, 400, "Tipul de document nu a fost specificat");
    auto start = parseDocumentTime(from);
    if (!start)
        return setHttpError(w, 400, "Data de inceput nu este specificata in format corect");
    auto end = parseDocumentTime(to);
    if (!end)
        return setHttpError(w, 400, "Data de sfarsit nu este specificata in format corect");
    if (utc(*start) > utc(*end))
        return setHttpError(w, 400, "Data de sfarsit nu poate fi mai mica decat data de inceput");
    auto action = documentAction(actionText);
    if (!action)
        return setHttpError(w, 400,
                            std::string("Tipul de actiune nu a fost specificat corect. ") +
                                std::string(kActionChoices));
    bool receipts = equalFold(typeText, "bonfiscal");
    if (!receipts && !equalFold(typeText, "raportz"))
        return setHttpError(w, 400,
                            "Tipul de document nu a fost specificat corect. Valori "
                            "posibile: bonfiscal/raportz");
    std::string type = receipts ? "1" : "2";
    bool listing = *action == "0";

    auto lock = waitForDeviceLock(env, w, r, BusyRecord::Error);
    if (!lock)
        return;
    auto wr = WebReceipt::FromEnv(env);
    DeviceLoopBound bound =
        loopBound(env, r, device::JournalDocumentsCeiling(utc(*start), utc(*end)));
    if (!nextCommand(env, w, r, bound))
        return;
    auto search = wr.executeCommand(
        wr.generateFMDocumentSearchCommand(searchTime(*start), searchTime(*end), type));
    if (!search.IsSuccess())
        return WriteResponseHeaderStatusFromCommand(w, search);
    auto range = readRange(env, w, search);
    if (!range)
        return;

    Json documents = Json::array();
    // One document: false when the request ended; `missing` tells that the journal has none.
    auto handle = [&](const std::string &number, const std::string &numarZ, bool &missing) {
        missing = false;
        if (!nextCommand(env, w, r, bound))
            return false;
        auto selected = wr.executeCommand(wr.generateFMDocumentCommand(*action, number, type));
        if (refusedWith(selected, kNoSuchDocument)) {
            missing = true;
            return true;
        }
        if (!selected.IsSuccess()) {
            WriteResponseHeaderStatusFromCommand(w, selected);
            return false;
        }
        if (!listing)
            return true;
        auto doc = listDocument(env, w, r, wr, selected, number, numarZ);
        if (!doc)
            return false;
        documents.push(fmDocumentJson(*doc));
        return true;
    };
    bool missing = false;
    if (receipts) {
        // Receipts are numbered within their Z report, up to the last one of the range in the
        // last Z report.
        for (int64_t z = range->startZ; z <= range->stopZ; ++z) {
            for (int64_t k = z == range->startZ ? range->startDoc : 1;
                 z != range->stopZ || k <= range->stopDoc; ++k) {
                if (!handle(documentNumber(true, z, k), std::to_string(z), missing))
                    return;
                if (missing)
                    break;
            }
        }
    } else {
        // A Z report's document number is its Z number: each of the range once.
        for (int64_t k = range->startDoc; k <= range->stopDoc; ++k)
            if (!handle(documentNumber(false, 0, k), "", missing))
                return;
    }
    answerSuccess(w, std::move(documents));
}

void getFiscalMemoryDocumentsByNumberHandler(const Env &env, ResponseWriter &w, Request &r) {
    if (!methodIs(w, r, "POST"))
        return;
    if (!offers(*env.cfg, Families::DatecsOnly))
        return setHttpError(w, 400, kDatecsOnly);
    constexpr std::string_view kBadNumber = "Numarul de raport Z nu este valid";
    std::string zText = r.Query("z"), bfText = r.Query("bf"), actionText = r.Query("tip_actiune");
    if (zText.empty())
        return setHttpError(w, 400, "Numarul Z nu a fost specificat");
    auto z = parseInteger(zText);
    if (!z)
        return setHttpError(w, 400, kBadNumber);
    auto bf = bfText.empty() ? std::optional<int64_t>(0) : parseInteger(bfText);
    if (!bf)
        return setHttpError(w, 400, kBadNumber);
    if (actionText.empty())
        return setHttpError(w, 400, "Tipul de actiune nu a fost specificat");
    auto action = documentAction(actionText);
    if (!action)
        return setHttpError(w, 400,
                            std::string("Tipul de actiune nu a fost specificat corect. ") +
                                std::string(kActionChoices) + ".");

    auto lock = waitForDeviceLock(env, w, r, BusyRecord::Error);
    if (!lock)
        return;
    bool receipt = *z < 1 || *bf > 0;
    std::string number = documentNumber(receipt, *z, receipt ? *bf : *z);
    std::cout << "docNumberFolosit = " << number << "\n" << std::flush;
    auto wr = WebReceipt::FromEnv(env);
    DeviceLoopBound bound = loopBound(env, r, 1);
    if (!nextCommand(env, w, r, bound))
        return;
    auto selected =
        wr.executeCommand(wr.generateFMDocumentCommand(*action, number, receipt ? "1" : "2"));
    if (refusedWith(selected, kNoSuchDocument))
        return setHttpError(w, 404, "Documentul cautat nu a fost gasit");
    if (!selected.IsSuccess())
        return WriteResponseHeaderStatusFromCommand(w, selected);
    if (*action == "3")
        return answerSuccess(w, Json());
    auto doc = listDocument(env, w, r, wr, selected, number, receipt ? std::to_string(*z) : "");
    if (doc)
        answerSuccess(w, fmDocumentJson(*doc));
}

} // namespace morvane::http
