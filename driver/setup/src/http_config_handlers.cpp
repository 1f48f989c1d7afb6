// The configuration page: showing it, saving its form, resetting the configuration, and the
// cloud tab's conditions and endpoint.
#include <thread>

#include "config_form.h"
#include "morvane/core/encoding.h"
#include "morvane/core/text.h"
#include "morvane/http/reply.h"
#include "morvane/settings.h"
#include "morvane/setup/config_server.h"
#include "morvane/util/tasks.h"
#include "page_data.h"

namespace morvane::setup {

namespace {

// A copy that shares nothing with the original: written as JSON and read back.
Result<Config> jsonCopy(const Config &cfg, bool &writeFailed) {
    auto text = cfg.GetInJSONFormat();
    // Set on both outcomes, so the caller can tell which half failed: true for the writing, false
    // for the reading back.
    writeFailed = !text.ok();
    if (!text.ok())
        return text.error();
    return DecodeConfiguration(*text);
}

} // namespace

// A null configuration gives the default status. Enrolled is worked out apart from Ready, so an
// enrolled driver can still miss a condition.
CloudRequirementStatus cloudRequirementStatus(const Config *cfg) {
    CloudRequirementStatus s;
    if (!cfg)
        return s;
    s.Datecs = cfg->Echipament && cfg->EsteEchipamentDatecs();
    // The != works as an exclusive or: exactly one of the two modes must be on. With both or
    // neither set, RunMode is false.
    s.RunMode = cfg->Rulare && (cfg->Rulare->Rezident != cfg->Rulare->Embedded);
    s.Ready = s.Datecs && s.RunMode;
    s.Enrolled = ValidUUID(cfg->Cloud.EnrollmentUUID);
    return s;
}

// Rezident is tested first, so with both flags set the answer is "resident", although
// cloudRequirementStatus doesn't accept that combination.
std::string runModeOf(const Config &cfg) {
    if (cfg.Rulare && cfg.Rulare->Rezident)
        return "resident";
    if (cfg.Rulare && cfg.Rulare->Embedded)
        return "embedded";
    return "individual";
}

// Copies the configuration under stateMu, so a handler can validate, render or write to disk
// without holding the lock. The copy may be out of date by the time it is used.
Config HttpConfigServer::snapshot() const {
    std::lock_guard lock(stateMu);
    return *Config;
}

// Writes into the object the server was given by reference, so its owner sees the new values too.
// Call it only after save has succeeded.
void HttpConfigServer::replaceConfig(const ::morvane::Config &next) {
    std::lock_guard lock(stateMu);
    *Config = next;
}

// Stores the given configuration only and leaves the one in memory alone; the callers update that
// afterwards. A SaveConfig function, when set, takes the place of the file.
Status HttpConfigServer::save(const ::morvane::Config &cfg) const {
    if (SaveConfig)
        return SaveConfig(cfg);
    return cfg.SaveTo(kConfigFileName);
}

// The exit waits in a task of its own, so the handler can return and its reply can reach the
// browser first. The task works on copies of the delay, the function and the logger and doesn't
// touch the server object.
void HttpConfigServer::exitLater(bool logUserRequest) {
    auto delay = exitDelay;
    auto exit = Exit;
    ::morvane::Logger log = Logger;
    exitTasks.add(SafeGo(
        "configServerExit",
        [delay, exit, log, logUserRequest] {
            if (logUserRequest)
                log.info().msg("Serverul se opreste la cererea utilizatorului...");
            std::this_thread::sleep_for(delay);
            exit(0);
        },
        log));
}

// Fills in the cloud fields itself from page.Config, so callers set only the configuration, the
// message and FromSetup. The HTML is built completely before any header is written; that is what
// still allows a 500 when the template fails.
void HttpConfigServer::render(http::ResponseWriter &w, PageData page) {
    page.CloudRequirements = cloudRequirementStatus(&page.Config);
    page.CloudAccountURL = std::string(settings::kSiteUrl) + "/cloud/reports";
    auto html = Tmpl.Execute(configPageJson(page));
    if (!html.ok()) {
        Logger.error().err(html.error()).msg("Eroare la randarea template-ului");
        http::PlainError(w, "Internal Server Error", 500);
        return;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    // The status has already been sent, so a failed write can only be logged.
    if (!w.Write(*html).ok())
        Logger.debug().msg(
            "Clientul a inchis conexiunea in timpul trimiterii paginii de configurare");
}

// cloudMu is held for the whole request. A save starts from a snapshot and replaces the whole
// configuration at the end, so a cloud change made in between would be lost without it.
void HttpConfigServer::ConfigHandler(http::ResponseWriter &w, http::Request &r) {
    std::lock_guard cloud(cloudMu);
    if (r.Path != "/")
        return http::PlainError(w, "404 page not found", 404);
    if (r.Method == "GET")
        return homepage(w, r);
    if (r.Method == "POST")
        return saveHandler(w, r);
    http::PlainError(w, "Method not allowed", 405);
}

void HttpConfigServer::homepage(http::ResponseWriter &w, http::Request &r) {
    PageData page;
    page.Config = snapshot();
    page.FromSetup = requestFromSetup(&r, nullptr);
    // While the initial setup is due, the page sends the browser to the wizard, except when the
    // request comes from the wizard itself. 303 makes the browser fetch /setup with GET.
    if (page.Config.RequiresInitialSetup() && !page.FromSetup) {
        w.Header().Set("Location", "/setup");
        w.WriteHeader(303);
        return;
    }
    render(w, std::move(page));
}

// The form goes into a copy, which is then validated, written to disk and only at the end put in
// memory. A failure at any step leaves the running configuration as it was.
void HttpConfigServer::saveHandler(http::ResponseWriter &w, http::Request &r) {
    auto form = ParseForm(r);
    if (!form.ok())
        return http::PlainError(w, "Could not parse form", 400);
    const std::string action = form->value("action").value_or("");
    const bool fromSetup = requestFromSetup(&r, &*form);
    // Decided before the form is applied, so the other fields sent along with a reset are ignored.
    if (action == "reset")
        return handleReset(w, fromSetup);

    bool writeFailed = false;
    auto copy = jsonCopy(snapshot(), writeFailed);
    if (!copy.ok()) {
        Logger.error()
            .err(copy.error())
            .msg(writeFailed ? "Eroare interna: nu s-a putut clona configuratia"
                             : "Eroare interna: nu s-a putut recrea configuratia temporara");
        return http::PlainError(w, "Internal Error", 500);
    }
    PageData page;
    page.FromSetup = fromSetup;
    Status valid = applyConfigForm(*form, *copy);
    if (valid.ok())
        valid = copy->ValidateConfig();
    if (!valid.ok()) {
        Logger.warn().err(valid.error()).msg("Validarea configuratiei a esuat");
        // Shows the rejected values and not the running ones, so the user can correct the entries
        // without typing them again.
        page.Config = std::move(*copy);
        page.Message = "Eroare de validare a configuratiei: " + valid.error().text();
        page.MessageType = "danger";
        return render(w, std::move(page));
    }
    // Disk before memory: if the write fails, the driver goes on with the configuration it had.
    if (auto saved = save(*copy); !saved.ok()) {
        Logger.error().err(saved.error()).msg("Eroare la salvarea configuratiei");
        page.Config = std::move(*copy);
        page.Message = "Eroare la salvarea configuratiei: " + saved.error().text();
        page.MessageType = "danger";
        return render(w, std::move(page));
    }
    replaceConfig(*copy);
    Logger.info().msg("Configuratia a fost actualizata si salvata cu succes");
    if (action == "save_exit") {
        // The page must be written before the exit is scheduled, since the delay starts running at
        // once.
        renderExitPage(w);
        exitLater(true);
        return;
    }
    page.Config = snapshot();
    page.Message = "Configuratia a fost validata si salvata cu succes!";
    page.MessageType = "success";
    render(w, std::move(page));
}

// Builds a new default configuration, carries over what must survive, and then follows the same
// order as a save: validate, write, replace. It runs under the cloudMu taken by ConfigHandler.
void HttpConfigServer::handleReset(http::ResponseWriter &w, bool fromSetup) {
    PageData page;
    page.FromSetup = fromSetup;
    page.MessageType = "danger";
    // Used only before replaceConfig, so the snapshot it shows is the configuration still in
    // force. It moves `page` away, so the handler must return right after calling it.
    auto failed = [&](std::string message) {
        page.Config = snapshot();
        page.Message = std::move(message);
        render(w, std::move(page));
    };
    auto text = GenerateDefaultConfig();
    if (!text.ok()) {
        Logger.error().err(text.error()).msg("Eroare la generarea configuratiei default");
        return failed("Eroare interna: Nu s-a putut genera config default");
    }
    auto fresh = DecodeConfiguration(*text);
    if (!fresh.ok()) {
        Logger.error().err(fresh.error()).msg("Eroare la parsarea configuratiei default generate");
        return failed("Eroare interna la parsare default");
    }
    {
        ::morvane::Config current = snapshot();
        // The setup state and the enrollment identifier outlive the reset, while the cloud is
        // switched off. A driver enrolled before the reset therefore stays enrolled but inactive.
        fresh->InitialSetup = current.InitialSetup;
        fresh->Cloud.EnrollmentUUID = current.Cloud.EnrollmentUUID;
        fresh->Cloud.Active = false;
    }
    // Even generated defaults are validated, as they now also hold values carried over from the
    // running configuration.
    if (auto valid = fresh->ValidateConfig(); !valid.ok()) {
        Logger.error().err(valid.error()).msg("Configuratia default generata este invalida");
        return failed("Eroare: Configuratia default este invalida: " + valid.error().text());
    }
    if (auto saved = save(*fresh); !saved.ok()) {
        Logger.error().err(saved.error()).msg("Nu s-a putut salva configuratia default pe disc");
        return failed("Eroare la salvare pe disc: " + saved.error().text());
    }
    replaceConfig(*fresh);
    Logger.info().msg("Configuratia a fost resetata la valorile implicite");
    page.Config = snapshot();
    page.Message = "Configuratia a fost resetata la valorile implicite cu succes!";
    page.MessageType = "warning";
    render(w, std::move(page));
}

// CloudConfigure writes the reply and edits `working`, a private copy. Only the Cloud section of
// that copy returns to the shared configuration, so other sections changed in the meantime are
// kept.
void HttpConfigServer::cloudHandler(http::ResponseWriter &w, http::Request &r) {
    std::lock_guard cloud(cloudMu);
    if (!CloudConfigure)
        return writeConfigError(w, 503,
                                "Cloud nu este disponibil in aceasta versiune a driverului.");
    ::morvane::Config working = snapshot();
    // Must be read before the call, because CloudConfigure may change `working`.
    const bool wasActive = working.Cloud.Active;
    // The cloud changes only its own section; what it saves is the server's configuration as it
    // is at that moment, with that section, so a wizard completing meanwhile is not undone.
    SaveConfigFunction saveCloud = [this](const ::morvane::Config &changed) {
        ::morvane::Config next = snapshot();
        next.Cloud = changed.Cloud;
        // This reaches the disk only; memory gets the section once CloudConfigure has returned.
        return save(next);
    };
    CloudConfigure(w, r, working, saveCloud, Logger);
    {
        std::lock_guard lock(stateMu);
        // Copied back whatever reply was sent, so CloudConfigure must leave in working.Cloud the
        // state that is to stay in force.
        Config->Cloud = working.Cloud;
    }
    if (wasActive && !working.Cloud.Active)
        Logger.info()
            .str("enrollment_uuid", working.Cloud.EnrollmentUUID)
            .msg("Cloud a fost dezactivat; inrolarea ramane, iar reactivarea nu cere un cod nou");
}

} // namespace morvane::setup
