#include "morvane/cli/machine.h"

#include "morvane/cli/command_line.h"
#include "morvane/config/config.h"
#include "morvane/setup/serial_ports.h"

namespace morvane::cli {

namespace {

constexpr int kExitFailed = 2;

} // namespace

void writeJSON(Console &console, const Json &value) {
    auto text = WriteJson(value, {.indent = "  ", .escapeHtml = false});
    if (text.ok())
        console.out(*text + "\n");
}

int runListPorts(const std::string &configPath, bool json, Console &console) {
    std::string configuredPort;
    if (auto cfg = LoadConfiguration(configPath); cfg.ok() && cfg->Echipament)
        configuredPort = cfg->Echipament->Port;
    auto ports = setup::ListSerialPorts();
    if (!ports.ok()) {
        const std::string message =
            "Porturile seriale nu au putut fi enumerate: " + ports.error().text();
        if (json)
            writeJSON(console, Json::object({{"ok", false},
                                             {"ports", Json::array()},
                                             {"configured_port", configuredPort},
                                             {"error", message}}));
        else
            console.err(message + "\n");
        return kExitFailed;
    }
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

int runMachineCommand(const OptionValues &values, const std::string &configPath,
                      Console &console) {
    if (values.configGet || values.configSet) {
        console.err(NotBuiltText("comenzile -config-get si -config-set") + "\n");
        return kExitFailed;
    }
    return runListPorts(configPath, values.json, console);
}

} // namespace morvane::cli
