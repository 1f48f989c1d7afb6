// Bringing a configuration of an older format version to the current one: every value the
// user set is kept, and the keys later versions need get their defaults.
#include "morvane/config/config.h"

namespace morvane {

namespace {

template <class T> T positiveOr(T value, T fallback) { return value > 0 ? value : fallback; }

std::string nonEmptyOr(const std::string &value, const char *fallback) {
    return value.empty() ? std::string(fallback) : value;
}

} // namespace

Result<Config> Config::UpgradeConfig() const {
    // Validation refuses absent sections, so all three are present below.
    TRY(::morvane::ValidateConfig(this));

    ::morvane::Echipament e = *Echipament;
    e.TipEchipament = nonEmptyOr(e.TipEchipament, "datecs");
    e.Transport = nonEmptyOr(e.Transport, "native");
    e.ConnectionTimeout = positiveOr<int64_t>(e.ConnectionTimeout, 30);

    ::morvane::Rulare r = *Rulare;
    r.FTPDirectory = nonEmptyOr(r.FTPDirectory, "/");
    r.FTPIntervalInSeconds = positiveOr<int64_t>(r.FTPIntervalInSeconds, 300);
    r.HTTPPort = positiveOr<int64_t>(r.HTTPPort, 8080);
    r.LogLevel = nonEmptyOr(r.LogLevel, "INFO");

    ::morvane::General g = *General;
    g.DirectorRapoarteAnaf = nonEmptyOr(g.DirectorRapoarteAnaf, "ANAF");
    g.ExtensieFisierBon = nonEmptyOr(g.ExtensieFisierBon, "inp,bon");
    g.IntervalPastrareBonuriInDirector =
        positiveOr<uint64_t>(g.IntervalPastrareBonuriInDirector, 7);
    if (!g.MapareModalitatiDePlata || g.MapareModalitatiDePlata->empty())
        g.MapareModalitatiDePlata = generareModalitatiPlataDefault();

    Config upgraded;
    upgraded.Echipament = std::move(e);
    upgraded.Rulare = std::move(r);
    upgraded.General = std::move(g);
    upgraded.Cloud = Cloud;
    upgraded.InitialSetup = InitialSetup;
    upgraded.Versiune = kConfigVersion;
    return upgraded;
}

} // namespace morvane
