/*
 * Turns the configuration and the state of a page into the JSON that its HTML template reads.
 * configPageJson serves the full configuration page and setupPageJson the first-run wizard; both
 * fill in defaults for absent sections and share the helpers that build option lists. An option
 * list carries a Selected flag for each entry, so the template has no comparing to do. The
 * operator, FTP and HTTP passwords held in the configuration are not copied out: the page learns
 * only whether each one is set.
 */
#include "page_data.h"

#include "morvane/settings.h"

namespace morvane::setup {

namespace {

constexpr uint64_t kBaudRates[] = {4800, 9600, 19200, 38400, 57600, 115200};
// The same speeds as above, with the fastest first for the wizard. The order here is the order of
// the options on the page.
constexpr uint64_t kSetupBaudRates[] = {115200, 57600, 38400, 19200, 9600, 4800};

// The value is what the configuration holds and is compared with; the label is only shown, as with
// TICHETE_MASA and "TICHETE MASA".
struct Named {
    const char *value;
    const char *label;
};
constexpr Named kLogLevels[] = {{"debug", "Debug"}, {"info", "Info"}, {"error", "Error"}};
constexpr Named kPaymentNames[] = {
    {"NUMERAR", "NUMERAR"},
    {"CARD", "CARD"},
    {"CREDIT", "CREDIT"},
    {"TICHETE_MASA", "TICHETE MASA"},
    {"TICHETE_VALORICE", "TICHETE VALORICE"},
    {"VOUCHER", "VOUCHER"},
    {"PLATA_MODERNA", "PLATA MODERNA"},
    {"CARD_AVANS_NUMERAR", "CARD AVANS NUMERAR"},
    {"ALTE_METODE", "ALTE METODE"},
};

// N comes from the array itself, so a speed added to a table needs no count changed. A speed
// outside the table selects nothing: with 14400, every entry has Selected false.
template <size_t N> Json speedOptions(const uint64_t (&speeds)[N], uint64_t selected) {
    JsonArray list;
    for (uint64_t s : speeds)
        list.push_back(Json::object({{"Value", s}, {"Selected", s == selected}}));
    return Json::array(std::move(list));
}

// Since selected is a string_view, the comparison is of the characters and not of pointers. It is
// exact, so "INFO" does not select "info", and an unknown or empty value leaves all the entries
// unselected.
template <size_t N> Json namedOptions(const Named (&names)[N], std::string_view selected) {
    JsonArray list;
    for (const auto &n : names)
        list.push_back(Json::object(
            {{"Value", n.value}, {"Label", n.label}, {"Selected", selected == n.value}}));
    return Json::array(std::move(list));
}

// ParolaOperatorStored tells the page that a password exists without sending it. A new secret
// field needs the same treatment, because whatever is placed in this object is handed to the
// template.
Json echipamentJson(const Echipament &e) {
    return Json::object({
        {"TipEchipament", e.TipEchipament},
        {"Port", e.Port},
        {"BaudRate", e.BaudRate},
        {"ConnectionTimeout", e.ConnectionTimeout},
        {"NumarLogic", e.NumarLogic},
        {"NumarOperator", e.NumarOperator},
        {"ParolaOperatorStored", !e.ParolaOperator.empty()},
    });
}

// The FTP and HTTP passwords are reduced to flags as well, while their user names are passed on as
// they are.
Json rulareJson(const Rulare &r) {
    return Json::object({
        {"Rezident", r.Rezident},
        {"DirectorBonuri", r.DirectorBonuri},
        {"FTPServer", r.FTPServer},
        {"FTPUsername", r.FTPUsername},
        {"FTPPasswordStored", !r.FTPPassword.empty()},
        {"FTPDirectory", r.FTPDirectory},
        {"FTPIntervalInSeconds", r.FTPIntervalInSeconds},
        {"HTTPServerActive", r.HTTPServerActive},
        {"HTTPPort", r.HTTPPort},
        {"HTTPUsername", r.HTTPUsername},
        {"HTTPPasswordStored", !r.HTTPPassword.empty()},
        {"HTTPDirectoryListing", r.HTTPDirectoryListing},
        {"Embedded", r.Embedded},
        {"CorsEnabled", r.CorsEnabled},
        {"LogLevel", r.LogLevel},
    });
}

// Gives one row per payment position, each with the whole list of payment names and its own one
// selected. An absent mapping gives an empty array, not a null, so the template can loop over it
// either way.
Json mappingJson(const General &g) {
    JsonArray rows;
    if (g.MapareModalitatiDePlata) {
        for (const auto &entry : *g.MapareModalitatiDePlata) {
            // The entries themselves may be empty. A skipped one leaves no gap in the rows, so the
            // position has to be read from Pozitie and not from the row's index.
            if (!entry)
                continue;
            rows.push_back(
                Json::object({{"Pozitie", entry->Pozitie},
                              {"Options", namedOptions(kPaymentNames, entry->Modalitate)}}));
        }
    }
    return Json::array(std::move(rows));
}

Json generalJson(const General &g) {
    return Json::object({
        {"DirectorBonuriExecutate", g.DirectorBonuriExecutate},
        {"DirectorBonuriRaspuns", g.DirectorBonuriRaspuns},
        {"GenerareFisierCuNrBonFiscal", g.GenerareFisierCuNrBonFiscal},
        {"DirectorRapoarteAnaf", g.DirectorRapoarteAnaf},
        {"ExtensieFisierBon", g.ExtensieFisierBon},
        {"IntervalPastrareBonuriInDirector", g.IntervalPastrareBonuriInDirector},
        {"TiparesteRaportZAutomat", g.TiparesteRaportZAutomat},
        {"RaspundeCuNrEroareInFisierRaspuns", g.RaspundeCuNrEroareInFisierRaspuns},
        {"TransformaCifDinTextPublicitarInFactura", g.TransformaCifDinTextPublicitarInFactura},
        {"TrimiteRaportZPeEmail", g.TrimiteRaportZPeEmail},
        {"PrevalidareValoareBon", g.PrevalidareValoareBon},
        {"ZiDinLunaPentruExtragereAutomataFisiereXml",
         g.ZiDinLunaPentruExtragereAutomataFisiereXml},
        {"TrimiteFisiereXmlPeEmail", g.TrimiteFisiereXmlPeEmail},
        {"HttpProxy", g.HttpProxy},
        {"TiparesteRaportPLUInainteDeRaportZ", g.TiparesteRaportPLUInainteDeRaportZ},
        {"NrMaximRapoarteZNetrimise", g.NrMaximRapoarteZNetrimise},
        {"NrMaximRapoarteZNetrimiseNotificare", g.NrMaximRapoarteZNetrimiseNotificare},
        {"Mapare", mappingJson(g)},
    });
}

// Without a device the same keys are present with empty texts, so the template can read them
// unconditionally. BaudRate is then a text and not a number; setupPageJson adds HasDetectedDevice
// to tell the two cases apart.
Json detectedJson(const std::optional<DetectedDevice> &d) {
    if (!d)
        return Json::object({{"Port", ""},
                             {"EquipmentType", ""},
                             {"BaudRate", ""},
                             {"Model", ""},
                             {"SerialNumber", ""}});
    return Json::object({{"Port", d->Port},
                         {"EquipmentType", d->EquipmentType},
                         {"BaudRate", d->BaudRate},
                         {"Model", d->Model},
                         {"SerialNumber", d->SerialNumber}});
}

} // namespace

Json configPageJson(const PageData &page) {
    const Config &cfg = page.Config;
    // An absent section is replaced by a default one in a local copy, so the helpers need no
    // checks of their own and page.Config is not changed.
    Echipament e = cfg.Echipament.value_or(Echipament{});
    Rulare r = cfg.Rulare.value_or(Rulare{});
    General g = cfg.General.value_or(General{});
    Json config = Json::object({
        {"Versiune", cfg.Versiune},
        {"IsDaisy", cfg.Echipament && cfg.EsteEchipamentDaisy()},
        {"Echipament", echipamentJson(e)},
        {"Rulare", rulareJson(r)},
        {"General", generalJson(g)},
        {"Cloud", Json::object({{"Active", cfg.Cloud.Active},
                                {"EnrollmentUUID", cfg.Cloud.EnrollmentUUID}})},
    });
    const CloudRequirementStatus &c = page.CloudRequirements;
    return Json::object({
        {"Config", std::move(config)},
        {"DriverVersion", page.DriverVersion},
        {"CloudRequirements", Json::object({{"Datecs", c.Datecs},
                                            {"RunMode", c.RunMode},
                                            {"Ready", c.Ready},
                                            {"Enrolled", c.Enrolled}})},
        {"CloudAccountURL", page.CloudAccountURL},
        {"Message", page.Message},
        {"MessageType", page.MessageType},
        {"FromSetup", page.FromSetup},
        {"SiteURL", settings::kSiteUrl},
        {"DocsURL", std::string(settings::kSiteUrl) + "/docs"},
        {"DefaultOperatorPassword", settings::kDefaultOperatorPassword},
        {"BaudRateOptions", speedOptions(kBaudRates, e.BaudRate)},
        {"LogLevelOptions", namedOptions(kLogLevels, r.LogLevel)},
    });
}

// Passes on only the few configuration fields the wizard shows. One template covers the form, the
// finished page and the closed page, told apart by Completed and Closed, so a handler leaves at
// their defaults the fields its page does not need.
Json setupPageJson(const setupPageData &page) {
    const Config &cfg = page.Config;
    Echipament e = cfg.Echipament.value_or(Echipament{});
    Rulare r = cfg.Rulare.value_or(Rulare{});
    // The wizard needs one of the two types to start with, so a configuration without the section,
    // or with any type other than Daisy, is offered as "datecs".
    std::string type = cfg.Echipament && cfg.EsteEchipamentDaisy() ? "daisy" : "datecs";
    return Json::object({
        {"Config", Json::object({
                       {"Echipament", Json::object({{"Port", e.Port},
                                                    {"TipEchipament", e.TipEchipament},
                                                    {"BaudRate", e.BaudRate}})},
                       {"Rulare", Json::object({{"DirectorBonuri", r.DirectorBonuri}})},
                   })},
        {"DeviceType", type},
        {"DriverVersion", page.DriverVersion},
        {"HasDetectedDevice", page.DetectedDevice.has_value()},
        {"DetectedDevice", detectedJson(page.DetectedDevice)},
        {"DetectionError", page.DetectionError},
        {"Completed", page.Completed},
        {"Closed", page.Closed},
        {"RunMode", page.RunMode},
        {"Launcher", page.Launcher},
        {"ConfigLauncher", page.ConfigLauncher},
        {"IndividualUsage", page.IndividualUsage},
        {"Message", page.Message},
        {"SwaggerURL", std::string(settings::kSiteUrl) + "/docs/api"},
        {"BaudRateOptions", speedOptions(kSetupBaudRates, e.BaudRate)},
    });
}

} // namespace morvane::setup
