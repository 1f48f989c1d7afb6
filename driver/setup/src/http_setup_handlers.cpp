// The first-run wizard at "/setup": its page, its completion and its close.
#include <algorithm>
#include <charconv>

#include "config_form.h"
#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/http/reply.h"
#include "morvane/setup/config_server.h"
#include "page_data.h"

namespace morvane::setup {

namespace {

// The copy goes through JSON text and back, so the result shares nothing with cfg and can be
// changed while the original stays as it was. Writing or reading the text may fail, and either
// error goes to the caller.
Result<Config> cloneConfig(const Config &cfg) {
    auto text = TRY(cfg.GetInJSONFormat());
    return DecodeConfiguration(text);
}

std::optional<uint64_t> parseSpeed(const std::string &text) {
    uint32_t v = 0;
    // The whole text must be a number that fits 32 bits: "9600x" stops at the x, so r.ptr is not
    // the end, and "4294967296" is out of range. Both give none, as do an empty text and a leading
    // sign.
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size())
        return std::nullopt;
    return v;
}

} // namespace

std::string normalizeSetupPort(std::string_view text) {
    std::string port = trimSpaceCopy(text);
    if (!port.empty() && port.find("://") == std::string::npos &&
        std::count(port.begin(), port.end(), ':') == 1)
        return "tcp://" + port;
    return port;
}

void HttpConfigServer::renderSetup(http::ResponseWriter &w, const setupPageData &page) {
    // The page is built whole before any of it is written, so a failing template cannot leave the
    // browser with half a page.
    auto html = SetupTmpl.Execute(setupPageJson(page));
    if (!html.ok()) {
        Logger.error().err(html.error()).msg("Wizardul nu a putut fi randat");
        return http::PlainError(w, "Internal Server Error", 500);
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    Discard(w.Write(*html), "a client that went away has no use for the rest");
}

void HttpConfigServer::setupHandler(http::ResponseWriter &w, http::Request &r) {
    if (r.Path != "/setup")
        return http::PlainError(w, "404 page not found", 404);
    if (r.Method == "POST")
        return completeSetup(w, r);
    if (r.Method != "GET") {
        w.Header().Set("Allow", "GET, POST");
        return http::PlainError(w, "Metoda nu este permisa.", 405);
    }
    setupPageData page;
    {
        // The state is copied under the lock and the page is rendered after it is released, so a
        // slow client does not hold up the other users of stateMu.
        std::lock_guard lock(stateMu);
        page.Config = *Config;
        page.DetectedDevice = InitialDetectedDevice;
        page.DetectionError = InitialDetectionError;
    }
    if (!page.Config.RequiresInitialSetup()) {
        w.Header().Set("Location", "/");
        w.WriteHeader(303);
        return;
    }
    page.RunMode = runModeOf(page.Config);
    renderSetup(w, page);
}

void HttpConfigServer::renderSetupValidationError(http::ResponseWriter &w,
                                                  const ::morvane::Config &cfg,
                                                  const std::string &message,
                                                  const std::string &runMode) {
    setupPageData page;
    page.Config = cfg;
    {
        std::lock_guard lock(stateMu);
        page.DetectedDevice = InitialDetectedDevice;
        page.DetectionError = InitialDetectionError;
    }
    page.RunMode = runMode;
    page.Message = message;
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    // renderSetup sets no status of its own, so the 422 has to be given before it is called.
    w.WriteHeader(422);
    renderSetup(w, page);
}

void HttpConfigServer::completeSetup(http::ResponseWriter &w, http::Request &r) {
    ::morvane::Config current = snapshot();
    // A repeated or late submission must not overwrite a finished setup. The 303 makes the browser
    // follow with a GET instead of posting the form again.
    if (!current.RequiresInitialSetup()) {
        w.Header().Set("Location", "/");
        w.WriteHeader(303);
        return;
    }
    auto form = ParseForm(r);
    if (!form.ok())
        return http::PlainError(w, "Formularul nu a putut fi citit.", 400);
    auto copy = cloneConfig(current);
    if (!copy.ok())
        return http::PlainError(w, "Configuratia nu a putut fi pregatita.", 500);
    // Either section may be absent from a new configuration; it must exist before the fields below
    // are assigned through it.
    if (!copy->Echipament)
        copy->Echipament.emplace();
    if (!copy->Rulare)
        copy->Rulare.emplace();

    auto field = [&](std::string_view name) { return form->value(name).value_or(""); };
    copy->Echipament->TipEchipament = toLowerAscii(trimSpace(field("equipment_type")));
    std::string port = trimSpaceCopy(field("port"));
    if (field("transport") == "tcp" && !toLowerAscii(port).starts_with("tcp://"))
        port = "tcp://" + port;
    copy->Echipament->Port = normalizeSetupPort(port);
    // An unreadable speed is no error here: the copy keeps the baud rate it already had.
    if (auto speed = parseSpeed(field("baud_rate")))
        copy->Echipament->BaudRate = *speed;

    const std::string runMode = trimSpaceCopy(field("run_mode"));
    if (runMode == "individual") {
        copy->Rulare->Rezident = false;
        copy->Rulare->Embedded = false;
    } else if (runMode == "embedded") {
        copy->Rulare->Rezident = false;
        copy->Rulare->Embedded = true;
    } else if (runMode == "resident") {
        copy->Rulare->Rezident = true;
        copy->Rulare->Embedded = false;
        copy->Rulare->DirectorBonuri = trimSpaceCopy(field("receipt_directory"));
    } else {
        return renderSetupValidationError(w, *copy, "Selectati modul de rulare al driverului.",
                                          runMode);
    }
    // The mark is cleared on the copy, before validation and saving, so what gets saved no longer
    // carries it. After a failure the configuration in memory still has it, and the form can be
    // sent again.
    copy->InitialSetup.reset();
    if (auto valid = copy->ValidateConfig(); !valid.ok())
        return renderSetupValidationError(
            w, *copy, "Configuratia nu este valida: " + valid.error().text(), runMode);
    if (auto saved = save(*copy); !saved.ok())
        return renderSetupValidationError(
            w, *copy, "Configuratia nu a putut fi salvata: " + saved.error().text(), runMode);

    setupPageData page;
    {
        // Reached only after a successful save, so a failed one returns before memory is changed.
        // The page takes its configuration under the same lock and shows exactly what was stored.
        std::lock_guard lock(stateMu);
        *Config = *copy;
        InitialSetup = false;
        page.Config = *Config;
        page.DetectedDevice = InitialDetectedDevice;
    }
    Logger.info().msg("Configurarea initiala a fost finalizata");
    page.Completed = true;
    page.RunMode = runMode;
    page.Launcher = kLauncher;
    page.IndividualUsage = kIndividualUsage;
    renderSetup(w, page);
}

void HttpConfigServer::closeSetupHandler(http::ResponseWriter &w, http::Request &r) {
    if (r.Method != "POST") {
        w.Header().Set("Allow", "POST");
        return http::PlainError(w, "Metoda nu este permisa.", 405);
    }
    setupPageData page;
    page.Config = snapshot();
    page.Completed = true;
    page.Closed = true;
    page.RunMode = runModeOf(page.Config);
    page.Launcher = kLauncher;
    page.ConfigLauncher = kConfigLauncher;
    renderSetup(w, page);
    // The exit is requested after the last page has been written, so the user still gets an
    // answer.
    exitLater(false);
}

} // namespace morvane::setup
