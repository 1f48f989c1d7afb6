// The default configuration, the generated and saved text forms, and saving.
#include <sys/stat.h>

#include "config_fields.h"
#include "morvane/config/config.h"
#include "morvane/core/json.h"
#include "morvane/core/text.h"
#include "morvane/settings.h"
#include "morvane/util/files.h"

namespace morvane {

using namespace config_detail;

// Builds the default configuration and turns a configuration into JSON text. configJson assembles
// the tree from the section tables, savedText lays it out, and generatedText adds a margin to that
// layout. SaveTo writes the plain layout, while the default text, the initial-setup text and
// GetInJSONFormat use the one with the margin. The payment table feeds the default mapping and is
// also the reference against which validation checks names.
const PaymentMethodDefault kPaymentMethodTable[9] = {
    {"NUMERAR", 0},          {"CARD", 1},    {"CREDIT", 2},        {"TICHETE_MASA", 3},
    {"TICHETE_VALORICE", 4}, {"VOUCHER", 5}, {"PLATA_MODERNA", 6}, {"CARD_AVANS_NUMERAR", 7},
    {"ALTE_METODE", 8},
};

// Rows become entries one to one, which gives nine entries with positions 0 to 8, the shape
// validatePaymentMapping asks for.
ListaModalitatiDePlata generareModalitatiPlataDefault() {
    ListaModalitatiDePlata list;
    for (const auto &row : kPaymentMethodTable)
        list.emplace_back(ModalitatiDePlata{row.name, row.position});
    return list;
}

// The trim serves only the test for a blank name; the comparison takes the name as given with its
// ASCII letters raised, so "card" matches the CARD row.
bool esteModalitateDePlataValida(std::string_view name) {
    if (trimSpace(name).empty())
        return false;
    std::string upper = toUpperAscii(name);
    for (const auto &row : kPaymentMethodTable)
        if (upper == row.name)
            return true;
    return false;
}

namespace {

::morvane::Echipament defaultEchipament() {
    ::morvane::Echipament e;
    e.TipEchipament = "datecs";
    e.Transport = "native";
    e.Port = "COM1";
    e.BaudRate = 115200;
    e.NumarOperator = 1;
    e.ParolaOperator = settings::kDefaultOperatorPassword;
    e.NumarLogic = 1;
    e.ConnectionTimeout = 30;
    return e;
}

::morvane::Rulare defaultRulare() {
    ::morvane::Rulare r;
    // Members not assigned here keep the initial value the struct gives them; the same goes for
    // the other two default sections.
    r.DirectorBonuri = "bonuri";
    r.FTPIntervalInSeconds = 300;
    r.HTTPPort = 8080;
    r.HTTPDirectoryListing = true;
    r.LogLevel = "info";
    return r;
}

::morvane::General defaultGeneral() {
    ::morvane::General g;
    g.DirectorBonuriExecutate = "executate";
    g.DirectorBonuriRaspuns = "raspuns";
    g.GenerareFisierCuNrBonFiscal = true;
    g.DirectorRapoarteAnaf = "ANAF";
    g.ExtensieFisierBon = "inp,bon";
    // Must stay within the 1 to 30 days that validateGeneral accepts, or the generated defaults
    // would fail validation.
    g.IntervalPastrareBonuriInDirector = 7;
    g.TiparesteRaportZAutomat = true;
    g.MapareModalitatiDePlata = generareModalitatiPlataDefault();
    return g;
}

// N is deduced from the array, so the loop covers the whole table without a separate count. S ties
// the object to its table: passing the table of another section does not compile.
template <class S, size_t N> JsonObject fieldsJson(const S &s, const FieldSpec<S> (&fields)[N]) {
    JsonObject o;
    // std::visit hands the lambda the pointer the row holds, so s.*member has its real type and
    // the matching Json constructor is chosen at compile time.
    for (const auto &f : fields)
        std::visit([&](auto member) { o.emplace_back(f.key, Json(s.*member)); }, f.member);
    return o;
}

// An absent list becomes null and an empty one becomes [], so the two stay distinct in the file. A
// missing entry is kept as null, which leaves the entries after it at their index.
Json mappingJson(const std::optional<ListaModalitatiDePlata> &list) {
    if (!list)
        return Json(nullptr);
    JsonArray items;
    for (const auto &entry : *list)
        items.push_back(entry ? Json(fieldsJson(*entry, kModalitateFields)) : Json(nullptr));
    return Json(std::move(items));
}

// An absent device, run or general section is written as null and not left out, so those keys
// appear in every file.
Json configJson(const Config &cfg) {
    JsonObject root;
    root.emplace_back("echipament", cfg.Echipament
                                        ? Json(fieldsJson(*cfg.Echipament, kEchipamentFields))
                                        : Json(nullptr));
    root.emplace_back("rulare",
                      cfg.Rulare ? Json(fieldsJson(*cfg.Rulare, kRulareFields)) : Json(nullptr));
    if (cfg.General) {
        JsonObject general = fieldsJson(*cfg.General, kGeneralFields);
        // Must follow the table rows to keep the mapping as the last key of the section.
        general.emplace_back(kMappingKey, mappingJson(cfg.General->MapareModalitatiDePlata));
        root.emplace_back("general", Json(std::move(general)));
    } else {
        root.emplace_back("general", Json(nullptr));
    }
    root.emplace_back("cloud", Json(fieldsJson(cfg.Cloud, kCloudFields)));
    // Only presence is recorded: the key carries an empty object while the state is set and is
    // missing otherwise.
    if (cfg.InitialSetup)
        root.emplace_back("initialSetup", Json::object());
    root.emplace_back("versiune", Json(static_cast<long long>(cfg.Versiune)));
    return Json(std::move(root));
}

// Two blanks per level, no prefix.
Result<std::string> savedText(const Config &cfg) {
    JsonWriteOptions opt;
    opt.indent = "  ";
    return WriteJson(configJson(cfg), opt);
}

// The saved form with every line after the first prefixed by two blanks. Texts never hold a
// raw line feed (it is escaped), so each line feed starts a new line of the layout.
Result<std::string> generatedText(const Config &cfg) {
    std::string saved = TRY(savedText(cfg));
    std::string out;
    // The extra eighth covers two blanks per line when lines average sixteen characters or more;
    // shorter lines cost only a reallocation.
    out.reserve(saved.size() + saved.size() / 8);
    for (char c : saved) {
        out += c;
        if (c == '\n')
            out += "  ";
    }
    return out;
}

} // namespace

Config DefaultConfig() {
    Config cfg;
    cfg.Echipament = defaultEchipament();
    cfg.Rulare = defaultRulare();
    cfg.General = defaultGeneral();
    cfg.Versiune = kConfigVersion;
    return cfg;
}

Json ConfigToJson(const Config &cfg) { return configJson(cfg); }

Result<std::string> GenerateDefaultConfig() { return generatedText(DefaultConfig()); }

Result<std::string> GenerateInitialSetupConfig() {
    std::string text = TRY(GenerateDefaultConfig());
    // Decoding the generated text sends the defaults through the decoder, so a default it cannot
    // read shows up here as an error.
    Config cfg = TRY(DecodeConfiguration(text));
    // Set after decoding because DefaultConfig does not set it, so the decoded text has no such
    // key.
    cfg.InitialSetup = InitialSetupState{};
    return generatedText(cfg);
}

// The text is complete before the file is touched, so a failure to generate it leaves an existing
// file as it was.
Status WriteInitialSetupConfig(const std::string &path) {
    std::string text = TRY(GenerateInitialSetupConfig());
    return WriteFileAtomically(path, text, 0644);
}

Result<std::string> Config::GetInJSONFormat() const { return generatedText(*this); }

Status Config::SaveTo(const std::string &path) const {
    std::string text = TRY(savedText(*this));
    // The text carries the operator, FTP and HTTP passwords, so the mode gives access to the owner
    // alone.
    return WriteFileAtomically(path, text, 0600);
}

Status Config::Save() const { return SaveTo(kConfigFileName); }

// A null configuration answers false instead of being dereferenced, as in UpgradeIsRequired below.
bool RequiresInitialSetup(const Config *cfg) { return cfg && cfg->RequiresInitialSetup(); }

bool UpgradeIsRequired(const Config *cfg) { return cfg && cfg->UpgradeIsRequired(); }

} // namespace morvane
