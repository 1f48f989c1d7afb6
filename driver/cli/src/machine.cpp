/*
 * Answers the commands that another program uses to read the configuration, replace it, or list
 * the serial ports. runMachineCommand picks one of the three; each returns 0 on success and
 * kExitFailed otherwise, next to a text that says why. Both configuration commands print one JSON
 * object through writeJSON, while the port list is JSON only on request. A configuration sent by a
 * client passes all of receivedConfig before anything is saved, so a refused one leaves the stored
 * file alone.
 */
#include "morvane/cli/machine.h"

#include <unistd.h>

#include <cerrno>

#include "morvane/config/config.h"
#include "morvane/settings.h"
#include "morvane/setup/serial_ports.h"
#include "morvane/util/files.h"

namespace morvane::cli {

namespace {

constexpr int kExitFailed = 2;
// The most -config-set takes from standard input; one byte more is read to tell a longer one.
constexpr size_t kConfigInputLimit = 1048576;

// The answer of -config-get: its keys in their fixed order.
struct configGetResult {
    // Stays false until runConfigGet has finished, so an early failure need not set it.
    bool ok = false;
    bool configExists = false;
    // Worked out only on success; in a failed answer its false means "not determined".
    bool requiresInitialSetup = false;
    std::optional<Config> config;
    std::string error;

    // The first four keys appear in every answer; "config" and "error" appear only when they were
    // filled in.
    Json toJson() const {
        JsonObject o;
        o.emplace_back("ok", ok);
        o.emplace_back("driver_version", std::string(settings::kVersion));
        o.emplace_back("config_exists", configExists);
        o.emplace_back("requires_initial_setup", requiresInitialSetup);
        if (config)
            o.emplace_back("config", ConfigToJson(*config));
        if (!error.empty())
            o.emplace_back("error", error);
        return Json(std::move(o));
    }
};

// Keeps what is already in the result, so a failed answer still tells a missing file from one that
// could not be used.
int failConfigGet(Console &console, configGetResult &result, std::string error) {
    result.error = std::move(error);
    writeJSON(console, result.toJson());
    return kExitFailed;
}

// The answer of -config-set: {"ok": true} alone, or "ok" false with the reason.
int answerConfigSet(Console &console, const std::string &error) {
    // An empty reason is the sign of success, so a caller that reports a failure must pass a text
    // that is not empty.
    JsonObject o{{"ok", error.empty()}};
    if (!error.empty())
        o.emplace_back("error", error);
    writeJSON(console, Json(std::move(o)));
    return error.empty() ? 0 : kExitFailed;
}

// Standard input to its end, but at most `limit` bytes.
Result<std::string> readInput(int fd, size_t limit) {
    std::string text;
    char buf[65536];
    while (text.size() < limit) {
        // A read may return less than asked, hence the loop. The request shrinks near the limit:
        // with 1048577 as the limit, sixteen full reads give 1048576 bytes and the next asks for a
        // single byte.
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - text.size()));
        // A signal interrupted the read before any data arrived; nothing is lost by asking again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return systemError("read", "/dev/stdin", errno);
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// Accepts just the four characters that JSON treats as white space; an empty text is blank too.
bool jsonBlank(std::string_view text) {
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return false;
    return true;
}

// Every check of -config-set before the save; the configuration to save, or the reason.
Result<Config> receivedConfig(const std::string &configPath, int input) {
    auto text = readInput(input, kConfigInputLimit + 1);
    if (!text.ok())
        return Error::wrap(text.error(), "Configuratia nu a putut fi citita");
    // Exactly 1048576 bytes still pass. The extra byte shows that the input was cut, which must be
    // refused here and not reported later as broken JSON.
    if (text->size() > kConfigInputLimit)
        return Error("Configuratia primita este prea mare.");
    auto received = DecodeReceivedConfiguration(*text);
    if (!received.ok())
        return Error::wrap(received.error(), "Configuratia primita nu este un JSON valid");
    // Only white space may follow the configuration: a second value, or a stray closing
    // bracket, means the sender did not send what it meant to.
    if (!jsonBlank(received->rest))
        return Error("Configuratia primita contine mai multe obiecte JSON.");
    // Only the config member is moved out; negativeUnsignedKeys is still read from the decoded
    // result below.
    Config cfg = std::move(received->config);
    if (!cfg.Echipament || !cfg.Rulare || !cfg.General)
        return Error("Configuratia primita trebuie sa contina sectiunile echipament, rulare si "
                     "general.");
    // Nothing is upgraded here, unlike in runConfigGet: the version must match exactly, and the
    // client is told to read the configuration again.
    if (cfg.Versiune != kConfigVersion)
        return Error("Configuratia primita are versiunea " + std::to_string(cfg.Versiune) +
                     ", driverul foloseste versiunea " + std::to_string(kConfigVersion) +
                     ". Cititi-o din nou cu -config-get.");
    // The enrollment belongs to this computer's configuration; a client can neither set nor
    // clear it here.
    cfg.Cloud.EnrollmentUUID.clear();
    // A missing or unreadable file leaves the enrollment empty. This must come before the Cloud
    // check below: a client that sends Active with its own UUID, where no file exists, is refused.
    if (FileOrDirectoryExists(configPath))
        if (auto stored = LoadConfiguration(configPath); stored.ok())
            cfg.Cloud.EnrollmentUUID = stored->Cloud.EnrollmentUUID;
    if (cfg.Cloud.Active && cfg.Cloud.EnrollmentUUID.empty())
        return Error("Cloud nu poate fi activat fara inrolare. Inrolati echipamentul cu -cloud "
                     "-code=<cod>.");
    // Whatever the client sent here is dropped and does not reach the saved file.
    cfg.InitialSetup.reset();
    // The decoder collected these keys; only the first is named in the answer.
    if (!received->negativeUnsignedKeys.empty())
        return NegativeUnsignedKeyError(received->negativeUnsignedKeys.front());
    // Runs last, after the enrollment and InitialSetup were changed, so it judges the
    // configuration exactly as it will be saved.
    TRY(cfg.ValidateConfig());
    return cfg;
}

} // namespace

// Reads the generated text back through the decoder; the two error texts tell which of the steps
// failed. runConfigGet uses it when there is no configuration file.
Result<Config> initialSetupConfig() {
    auto text = GenerateInitialSetupConfig();
    if (!text.ok())
        return Error::wrap(text.error(), "configuratia implicita nu a putut fi generata");
    auto cfg = DecodeConfiguration(*text);
    if (!cfg.ok())
        return Error::wrap(cfg.error(), "configuratia implicita nu a putut fi citita");
    return cfg;
}

int runConfigGet(const std::string &configPath, Console &console) {
    configGetResult result;
    // Stored before anything can fail, so that every answer carries it.
    result.configExists = FileOrDirectoryExists(configPath);
    Config cfg;
    if (result.configExists) {
        auto loaded = LoadConfiguration(configPath);
        if (!loaded.ok())
            return failConfigGet(console, result,
                                 "Fisierul de configuratie este invalid: " + loaded.error().text());
        cfg = std::move(*loaded);
    } else {
        auto generated = initialSetupConfig();
        if (!generated.ok())
            return failConfigGet(console, result, generated.error().text());
        cfg = std::move(*generated);
    }
    // In memory only: the file keeps its text until the driver itself upgrades it.
    if (cfg.UpgradeIsRequired()) {
        auto upgraded = cfg.UpgradeConfig();
        if (!upgraded.ok())
            return failConfigGet(console, result,
                                 "Configuratia nu a putut fi adusa la versiunea curenta: " +
                                     upgraded.error().text());
        cfg = std::move(*upgraded);
    }
    result.ok = true;
    // Without a file, setup is required whatever the generated configuration says. The question
    // must be asked before cfg is moved into the result on the next line.
    result.requiresInitialSetup = !result.configExists || cfg.RequiresInitialSetup();
    result.config = std::move(cfg);
    writeJSON(console, result.toJson());
    return 0;
}

// Checks first, then saves; a failure in either step gives the same form of answer and exit code.
int runConfigSet(const std::string &configPath, int input, Console &console) {
    auto cfg = receivedConfig(configPath, input);
    if (!cfg.ok())
        return answerConfigSet(console, cfg.error().text());
    // Written whole to a temporary file beside it and renamed: the old file stays as it was
    // until the new one is complete on disk.
    if (auto saved = cfg->SaveTo(configPath); !saved.ok())
        return answerConfigSet(console,
                               "Configuratia nu a putut fi salvata: " + saved.error().text());
    return answerConfigSet(console, "");
}

// If the value cannot be turned into text nothing is printed; the exit code is the caller's own
// and does not change.
void writeJSON(Console &console, const Json &value) {
    auto text = WriteJson(value, {.indent = "  ", .escapeHtml = false});
    if (text.ok())
        console.out(*text + "\n");
}

// The configuration is read only to show which port is set. If it cannot be loaded or has no
// Echipament section, that port stays empty and the listing goes on.
int runListPorts(const std::string &configPath, bool json, Console &console) {
    std::string configuredPort;
    if (auto cfg = LoadConfiguration(configPath); cfg.ok() && cfg->Echipament)
        configuredPort = cfg->Echipament->Port;
    auto ports = setup::ListSerialPorts();
    if (!ports.ok()) {
        const std::string message =
            "Porturile seriale nu au putut fi enumerate: " + ports.error().text();
        // The JSON failure goes to the normal output with an empty "ports" array, so a client
        // finds the same keys as on success; the plain text goes to the error output.
        if (json)
            writeJSON(console, Json::object({{"ok", false},
                                             {"ports", Json::array()},
                                             {"configured_port", configuredPort},
                                             {"error", message}}));
        else
            console.err(message + "\n");
        return kExitFailed;
    }
    // Finding no port is not a failure: the answer has "ok" true, an empty array and exit code 0.
    if (json) {
        JsonArray names(ports->begin(), ports->end());
        writeJSON(console, Json::object({{"ok", true},
                                         {"ports", Json::array(std::move(names))},
                                         {"configured_port", configuredPort}}));
        return 0;
    }
    if (ports->empty())
        console.out("Nu a fost gasit niciun port serial.\n");
    for (const auto &port : *ports)
        console.out(port + "\n");
    return 0;
}

// Ports is the fallback and is not tested, so call this only when one of the three commands was
// asked for. validateMachineArguments refuses their combinations; without it, -config-get would
// win over -config-set.
int runMachineCommand(const OptionValues &values, const std::string &configPath, int input,
                      Console &console) {
    if (values.configGet)
        return runConfigGet(configPath, console);
    if (values.configSet)
        return runConfigSet(configPath, input, console);
    return runListPorts(configPath, values.json, console);
}

} // namespace morvane::cli
