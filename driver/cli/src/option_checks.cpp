/*
 * Decides whether the options on a command line make sense together, and reads the application
 * settings from the process environment. Each validator returns the first broken rule as a message
 * for the user, or an empty Status. Two questions are kept apart: whether an option was typed,
 * asked through given or givenNames, and what value it holds, which may be a default.
 * validateDetectionArguments also runs the verify and network checks.
 */
#include "morvane/cli/option_checks.h"

#include <algorithm>
#include <cstdlib>

#include "morvane/cloud/client.h"
#include "morvane/core/encoding.h"
#include "morvane/core/text.h"
#include "morvane/setup/scan_network.h"

namespace morvane::cli {

// Only the exact value "1" turns on application mode; "true" or an unset variable leaves it off.
// The token is read independently of the mode.
Environment Environment::FromProcess() {
    Environment env;
    const char *app = std::getenv("MORVANE_APP");
    env.appMode = app != nullptr && std::string_view(app) == "1";
    if (const char *token = std::getenv("MORVANE_APP_TOKEN"))
        env.appToken = token;
    return env;
}

// A token outside application mode, or the mode without a token, is not enough.
bool appAPIAvailable(const Environment &env) { return env.appMode && !env.appToken.empty(); }

// Returns the first hidden option in the order of givenNames, or an empty text if there is none or
// application mode is on. Names that FindOption does not know are skipped.
std::string hiddenFlagUsedOutsideApp(const CommandLine &commandLine, bool appMode) {
    if (appMode)
        return "";
    for (const auto &name : commandLine.givenNames()) {
        const OptionSpec *option = FindOption(name);
        if (option != nullptr && option->hidden)
            return name;
    }
    return "";
}

// One option marked as a device action is enough; unknown names do not count.
bool deviceCommandRequested(const CommandLine &commandLine) {
    return std::any_of(commandLine.givenNames().begin(), commandLine.givenNames().end(),
                       [](const std::string &name) {
                           const OptionSpec *option = FindOption(name);
                           return option != nullptr && option->deviceAction;
                       });
}

// A -verify-device value made only of spaces counts as not asked for, the same rule the validators
// below use.
bool detectionRequested(const OptionValues &values) {
    return values.autoConfigureDevice || !trimSpace(values.verifyDevice).empty();
}

// Values are trimmed first, so a -code of spaces is the same as none. With -cloud exactly one of
// the two must remain, and only the UUID has its form checked here.
Status validateCloudCommandArguments(bool cloud, std::string_view code, std::string_view uuid) {
    code = trimSpace(code);
    uuid = trimSpace(uuid);
    if (!cloud) {
        if (!code.empty() || !uuid.empty())
            return Error("-code si -uuid pot fi folosite doar impreuna cu -cloud");
        return {};
    }
    if (!code.empty() && !uuid.empty())
        return Error("folositi fie -code pentru o inrolare noua, fie -uuid pentru restaurare");
    if (!code.empty())
        return {};
    if (uuid.empty())
        return Error("-cloud necesita -code sau -uuid");
    if (!ValidUUID(uuid))
        return Error("UUID-ul de inrolare nu este valid");
    return {};
}

Status validateDetectionArguments(const CommandLine &commandLine) {
    const OptionValues &v = commandLine.values();
    const bool verify = !trimSpace(v.verifyDevice).empty();
    if (v.autoConfigureDevice && verify)
        return Error("folositi fie -auto-configure-device, fie -verify-device");
    // Asks whether the options were typed, not what they hold: portTcp has a value in any case,
    // and testing that could not show a wrong combination.
    const bool networkOptions = commandLine.given("retea") || commandLine.given("portTcp");
    if (!v.autoConfigureDevice && (commandLine.given("conexiune") || networkOptions))
        return Error("-conexiune, -retea si -portTcp pot fi folosite doar impreuna cu "
                     "-auto-configure-device");
    // Checked even if -conexiune was not typed, so its default must itself be "serial" or "tcp".
    // Case and surrounding spaces do not matter: " TCP " passes.
    const std::string connection = toLowerAscii(trimSpace(v.conexiune));
    if (connection != "serial" && connection != "tcp")
        return Error("-conexiune trebuie sa fie " + quote("serial") + " (USB/COM) sau " +
                     quote("tcp") + " (retea)");
    // The effective connection decides, so with a default of "serial" the user must also type
    // -conexiune=tcp to use -retea.
    if (connection == "serial" && networkOptions)
        return Error("-retea si -portTcp pot fi folosite doar cu -conexiune=tcp");
    if (commandLine.given("faraSalvare") && !v.autoConfigureDevice && !verify)
        return Error("-faraSalvare poate fi folosit doar cu -auto-configure-device sau "
                     "-verify-device");
    // TRY returns at the first error, so the network values are examined only after the verify
    // options have passed.
    TRY(validateVerifyArguments(commandLine));
    return validateNetworkArguments(v);
}

Status validateVerifyArguments(const CommandLine &commandLine) {
    const OptionValues &v = commandLine.values();
    if (trimSpace(v.verifyDevice).empty() &&
        (commandLine.given("tip") || commandLine.given("viteza")))
        return Error("-tip si -viteza pot fi folosite doar cu -verify-device");
    if (commandLine.given("tip")) {
        const std::string type = toLowerAscii(trimSpace(v.tip));
        if (type != "datecs" && type != "daisy")
            return Error("-tip trebuie sa fie " + quote("datecs") + " sau " + quote("daisy"));
    }
    // A speed that was not typed is not compared with the list. The message spells out the
    // accepted speeds, so it must change together with kAcceptedPortSpeeds.
    if (commandLine.given("viteza") &&
        std::find(kAcceptedPortSpeeds.begin(), kAcceptedPortSpeeds.end(), v.viteza) ==
            kAcceptedPortSpeeds.end())
        return Error("-viteza=" + std::to_string(v.viteza) +
                     " nu este o viteza acceptata (4800, 9600, 19200, 38400, 57600, 115200)");
    return {};
}

Status validateNetworkArguments(const OptionValues &values) {
    // Applies to the default too: 0 and 65536 are refused, 1 and 65535 pass.
    if (values.portTcp < 1 || values.portTcp > 65535)
        return Error("-portTcp=" + std::to_string(values.portTcp) + " nu este un port valid");
    // Parsed only for its error; the resulting network is discarded. An empty value means none was
    // named and is accepted.
    if (!values.retea.empty())
        TRY(setup::ParseScanNetwork(values.retea));
    return {};
}

Status validateMachineArguments(const CommandLine &commandLine) {
    const OptionValues &v = commandLine.values();
    const bool detection = detectionRequested(v);
    // Counts requests by adding the flags as 0 or 1. The two detection options count as one here;
    // validateDetectionArguments refuses them together.
    const int requested = int{v.configGet} + int{v.configSet} + int{v.ports} + int{detection};
    if (requested > 1)
        return Error("-config-get, -config-set, -ports, -auto-configure-device si "
                     "-verify-device nu pot fi folosite impreuna");
    if (v.configGet || v.configSet || v.ports) {
        // This is a list of what is allowed, so a newly added option is refused beside these
        // commands until it is named here. For example, -ports with -viteza gives an error that
        // names -viteza.
        for (const auto &name : commandLine.givenNames()) {
            if (name == "config-get" || name == "config-set" || name == "ports" || name == "json")
                continue;
            return Error("-" + name +
                         " nu poate fi folosit impreuna cu -config-get, -config-set sau -ports");
        }
    }
    // Detection has to be tested here as well, because it may use -json but does not pass through
    // the block above.
    if (v.json && !v.ports && !v.configGet && !v.configSet && !detection)
        return Error("-json poate fi folosit doar cu -ports, -auto-configure-device, "
                     "-verify-device, -config-get sau -config-set");
    return {};
}

} // namespace morvane::cli
