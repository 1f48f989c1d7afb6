// config.json: the model of the driver's settings, its two text forms, loading and saving,
// validation with its derived settings, the upgrade to the current format, the retention
// clean-up of old result files and the clean-up of a stale device lock file.
//
// One Config is loaded at start and shared by every subsystem; nothing locks it. The three
// lists that validation fills (permitted receipt extensions, Z-report and XML-archive
// recipients) are process-wide and published whole, so a reader never sees a half-built list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/clock.h"
#include "morvane/core/context.h"
#include "morvane/core/json.h"
#include "morvane/core/logger.h"
#include "morvane/core/result.h"

namespace morvane {

// The current format version of config.json.
inline constexpr int64_t kConfigVersion = 12;
// The file the driver reads and saves, relative to the working directory.
inline constexpr const char *kConfigFileName = "config.json";

// The device section ("echipament").
struct Echipament {
    std::string TipEchipament;
    std::string Transport;
    std::string Port;
    uint64_t BaudRate = 0;
    int64_t NumarOperator = 0;
    std::string ParolaOperator;
    int64_t NumarLogic = 0;
    int64_t ConnectionTimeout = 0; // "connTimeout", seconds

    bool operator==(const Echipament &) const = default;
};

// The run section ("rulare").
struct Rulare {
    bool Rezident = false;
    std::string DirectorBonuri;
    std::string FTPServer;
    std::string FTPUsername;
    std::string FTPPassword;
    std::string FTPDirectory;
    int64_t FTPIntervalInSeconds = 0;
    bool HTTPServerActive = false;
    int64_t HTTPPort = 0;
    std::string HTTPUsername;
    std::string HTTPPassword;
    bool HTTPDirectoryListing = false;
    bool Embedded = false;
    bool CorsEnabled = false;
    std::string LogLevel;

    bool operator==(const Rulare &) const = default;
};

// One payment-method mapping entry: a payment-method name and its device position (0 to 8).
struct ModalitatiDePlata {
    std::string Modalitate;
    int64_t Pozitie = 0;

    bool operator==(const ModalitatiDePlata &) const = default;
};

// The mapping list: absent (missing or null in the file), empty, or entries that may each be
// null.
using ListaModalitatiDePlata = std::vector<std::optional<ModalitatiDePlata>>;

// The general section ("general").
struct General {
    std::string DirectorBonuriExecutate;
    std::string DirectorBonuriRaspuns;
    bool GenerareFisierCuNrBonFiscal = false;
    std::string DirectorRapoarteAnaf;
    std::string ExtensieFisierBon;
    uint64_t IntervalPastrareBonuriInDirector = 0;
    bool TiparesteRaportZAutomat = false;
    bool RaspundeCuNrEroareInFisierRaspuns = false;
    std::string TransformaCifDinTextPublicitarInFactura;
    std::string TrimiteRaportZPeEmail;
    bool PrevalidareValoareBon = false;
    int64_t ZiDinLunaPentruExtragereAutomataFisiereXml = 0;
    std::string TrimiteFisiereXmlPeEmail;
    std::string HttpProxy;
    bool TiparesteRaportPLUInainteDeRaportZ = false;
    uint64_t NrMaximRapoarteZNetrimise = 0;
    uint64_t NrMaximRapoarteZNetrimiseNotificare = 0;
    std::optional<ListaModalitatiDePlata> MapareModalitatiDePlata;

    bool operator==(const General &) const = default;
};

// The cloud section ("cloud"), always present.
struct CloudConfig {
    bool Active = false;
    std::string EnrollmentUUID;

    bool operator==(const CloudConfig &) const = default;
};

// The first-run marker: present while the setup wizard is pending.
struct InitialSetupState {
    bool operator==(const InitialSetupState &) const = default;
};

// A proxy address as validateProxyAddressAndReturnUrl reads it.
struct ProxyUrl {
    std::string scheme;   // lower-cased; may be empty
    std::string userinfo; // as written, without "@"
    std::string host;     // host and optional ":port" ("[v6]:port" for IPv6)
    std::string path;
    std::string text; // the trimmed text that was parsed

    bool operator==(const ProxyUrl &) const = default;
};

struct Config {
    std::optional<::morvane::Echipament> Echipament;
    std::optional<::morvane::Rulare> Rulare;
    std::optional<::morvane::General> General;
    CloudConfig Cloud;
    std::optional<InitialSetupState> InitialSetup;
    int64_t Versiune = 0;

    bool operator==(const Config &) const = default;

    // --- file ---
    // Writes the saved text form through an atomic write with mode 0600.
    Status SaveTo(const std::string &path) const;
    // SaveTo("config.json").
    Status Save() const;
    // The generated text form.
    Result<std::string> GetInJSONFormat() const;
    bool RequiresInitialSetup() const { return InitialSetup.has_value(); }

    // --- validation (fills the process-wide lists; creates the configured folders) ---
    Status ValidateConfig() const;

    // --- upgrade ---
    bool UpgradeIsRequired() const { return Versiune < kConfigVersion; }
    // A new Config of the current version, or the old one's validation error; this one is
    // left unchanged.
    Result<Config> UpgradeConfig() const;

    // --- getters: only on a Config whose three sections are present ---
    bool EsteEchipamentDatecs() const;
    bool EsteEchipamentDaisy() const;
    std::string TipEchipamentFolosit() const;
    bool EsteConectareTCP() const;
    int64_t GetConnectionTimeout() const;
    LogLevel GetLogLevel() const;
    std::string GetScanReceiptsDir() const;
    std::string GetExecutedReceiptsDir() const;
    std::string GetResponseReceiptsDir() const;
    std::string GetAnafXMLDir() const;
    std::vector<std::string> GetPermittedExtensionList() const;
    std::string GetFirstExtensionSpecified() const;
    bool ReportEmailIsPresent() const;
    std::vector<std::string> GetReportEmails() const;
    bool XmlFilesEmailIsPresent() const;
    std::vector<std::string> GetXmlFilesEmails() const;
    int64_t GetXmlFileGenerationDayOfMonth() const;
    bool XmlFileGenerationOnSpecificDayIsActive() const;
    std::optional<ProxyUrl> GetHttpProxyUrl() const;
    bool HttpProxyUrlIsPresent() const;
    std::string GetFTPServerAddress() const;
    bool FTPServerAddressIsPresent() const;
    std::string GetFTPUsername() const;
    std::string GetFTPPassword() const;
    std::string GetFTPDirectory() const;
    int64_t GetFTPIntervalDurationInSeconds() const;
    bool IsHTTPServerActive() const;
    int64_t GetHTTPPort() const;
    std::string GetHTTPUsername() const;
    std::string GetHTTPPassword() const;
    bool PermitHttpDirectoryListing() const;
    bool CorsIsEnabled() const;
    bool IsHTTPBasicAuthPresent() const;
    ListaModalitatiDePlata MapareModalitatiDePlata() const;
    bool ExistaNumarMaximRapoarteZNetrimise() const;
    bool ExistaNotificarePentruDepasireNumarMaximRapoarteZ() const;
    bool SeDoresteTiparireaRaportuluiZAutomat() const;
    bool SeDoresteTiparireaRaportuluiPluInainteDeRaportZ() const;
    bool SeRaspundeCuNrEroareInFisierRaspuns() const;
    bool GetPrevalidareValoareBon() const;
    std::string GetCifFromComments() const;

    // --- retention clean-up and stale lock ---
    // One clean-up pass over the executed folder and the response directory.
    void DeleteFilesFromDirectoryOlderThanSpecifiedDays(const Logger &logger,
                                                        Clock *clock = nullptr) const;
    // One pass after each period until `ctx` ends (the pass at start-up is a separate call).
    void RunDailyCleanup(const Context &ctx, Clock::Duration period, const Logger &logger,
                         Clock *clock = nullptr) const;
    // Removes a lock file left by an earlier run; warns and keeps it when another process
    // holds it.
    void CleanUpStaleLock(const std::string &path, const Logger &logger) const;
};

// Reads the first JSON value of the file into a fresh, zeroed Config. The open error and the
// decoder's error are returned unchanged; nothing is defaulted or validated here.
Result<Config> LoadConfiguration(const std::string &path);
// Decodes a configuration text (what LoadConfiguration does after reading the file).
Result<Config> DecodeConfiguration(std::string_view text);

// A whole configuration that another program sends, read from its first JSON value as
// DecodeConfiguration reads a file, but strictly: a key that Config and its sections do not
// know fails the read ("json: unknown field \"<key>\""), and a negative number given for an
// unsigned key is not a decoding error but is kept aside (the field is left 0), so that it
// can be refused with that key's validation message (NegativeUnsignedKeyError).
struct ReceivedConfiguration {
    Config config;
    // What follows the first value, unread.
    std::string_view rest;
    // The paths ("general.intervalPastrareBonuriInDirector") of the unsigned keys given a
    // negative number, in the order of the text.
    std::vector<std::string> negativeUnsignedKeys;
};
Result<ReceivedConfiguration> DecodeReceivedConfiguration(std::string_view text);
// The validation message of an unsigned key (its path) given a negative number.
Error NegativeUnsignedKeyError(std::string_view path);

// The configuration in its saved JSON form (sections, keys and their order as in the file).
Json ConfigToJson(const Config &cfg);

// The full default configuration in the generated text form.
Result<std::string> GenerateDefaultConfig();
// The default configuration with the first-run marker, in the generated text form.
Result<std::string> GenerateInitialSetupConfig();
// Writes the first-run text to `path` atomically with mode 0644.
Status WriteInitialSetupConfig(const std::string &path);
// The default configuration as a value (fresh sections, version 12, no marker).
Config DefaultConfig();

// Null-safe forms of the Config members that must answer for a missing configuration.
Status ValidateConfig(const Config *cfg);
bool RequiresInitialSetup(const Config *cfg);
bool UpgradeIsRequired(const Config *cfg);

// --- payment methods ---
struct PaymentMethodDefault {
    const char *name;
    int64_t position;
};
// The nine payment-method names with their default device positions, in position order.
extern const PaymentMethodDefault kPaymentMethodTable[9];
// A new list of the nine default entries (NUMERAR at 0 first, ALTE_METODE at 8 last).
ListaModalitatiDePlata generareModalitatiPlataDefault();
// True when the name is not blank and its upper-case form is one of the nine names.
bool esteModalitateDePlataValida(std::string_view name);

// --- retention ---
// Deletes the files of `folder` (sub-folders are not entered) whose extension is one of
// `extensions` (letter case ignored) and whose modification time lies more than `days` days
// back. Gives the error of reading the folder; a deletion that fails is skipped.
Status DeleteFilesFromDirectory(const std::string &folder, uint64_t days,
                                const std::vector<std::string> &extensions, Clock *clock = nullptr);

// --- address checks and parsers ---
// The dial address ("ip:port") of a "tcp://" port (any letter case), an empty text for a
// port that is not a TCP address, or an error.
Result<std::string> ValidateAndReturnTCPAddress(std::string_view port);
// "host:port" with `defaultPort` when none is given, or "adresa de server nu a fost specificata".
Result<std::string> validateServerAddress(std::string_view address, std::string_view defaultPort);
// The parsed URL of the trimmed proxy text, or the proxy message.
Result<ProxyUrl> validateProxyAddressAndReturnUrl(std::string_view proxy);
Status validateLogLevel(std::string_view level);
// The permitted extensions of an "extensieFisierBon" text (".inp" when none is left).
std::vector<std::string> parseReceiptExtensions(std::string_view text);
// True when the text is a valid e-mail address of the HTML standard.
bool IsValidEmailAddress(std::string_view text);

} // namespace morvane
