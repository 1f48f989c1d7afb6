/*
 * Finds or verifies the fiscal device and stores its port, type and speed in the configuration.
 * runDeviceDetection takes the device lock, then picks one of three ways: verify a named port,
 * search the network or search the serial ports. A single device goes to saveDetectedDevice, which
 * saves it or, when saving is off, just reports it. DetectionReport turns the result into text or
 * JSON and returns the exit code, which the callers pass up unchanged, so each path has to end in
 * one such report.
 */
#include "morvane/cli/detection.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "morvane/cli/machine.h"
#include "morvane/core/context.h"
#include "morvane/core/text.h"
#include "morvane/device/device_lock.h"
#include "morvane/setup/network_detection.h"
#include "morvane/util/lock_file.h"

namespace morvane::cli {

namespace {

// The exit codes tell a script what happened: 0 for one device, 2 for a failure, 4 when the
// network search finds several and the user has to choose.
constexpr int kExitFound = 0;
constexpr int kDetectionExitFailed = 2;
constexpr int kExitSeveral = 4;
constexpr std::uint64_t kDefaultSpeed = 115200;

Json answer(bool ok, bool saved) { return Json::object({{"ok", ok}, {"saved", saved}}); }

bool isIPAddress(const std::string &host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The host of "host:port" (also "[v6]:port"), or none when the text does not split so.
std::optional<std::string> splitHost(std::string_view address) {
    // For "[::1]:80" the "]:" is at index 4, so substr(1, 3) gives "::1".
    if (startsWith(address, "[")) {
        auto close = address.find("]:");
        if (close == std::string_view::npos)
            return std::nullopt;
        return std::string(address.substr(1, close - 1));
    }
    // Exactly one colon is accepted: "host:80" gives "host", while "com3" has none and a bare IPv6
    // address has several, so both give no host.
    auto colon = address.find(':');
    if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos)
        return std::nullopt;
    return std::string(address.substr(0, colon));
}

int saveDetectedDevice(Config &cfg, const std::string &path, const setup::DetectedDevice &device,
                       std::string_view label, DetectionReport &report) {
    // This comes before cfg is touched, so a run without saving leaves the configuration as it
    // was, in memory too.
    if (report.noSave)
        return report.found(device);
    cfg.Echipament->Port = device.Port;
    cfg.Echipament->TipEchipament = device.EquipmentType;
    cfg.Echipament->BaudRate = device.BaudRate;
    // InitialSetup is cleared before SaveTo, so the configuration being saved no longer holds it.
    cfg.InitialSetup.reset();
    if (auto saved = cfg.SaveTo(path); !saved.ok())
        return report.fail("Configuratia detectata nu a putut fi salvata: " + saved.error().text());
    return report.saved(label, device);
}

setup::DetectionLog progressOf(DetectionReport &report) {
    return [&report](const std::string &line) { report.progressf(line); };
}

int runSerialAutoConfiguration(Config &cfg, const std::string &path, DetectionReport &report,
                               const DetectionLimits &limits) {
    report.progressf("Se cauta echipamentul fiscal pe porturile USB/COM...");
    Context ctx = Context::WithTimeout(Context::Background(), limits.search);
    setup::DeviceDetectionOptions options;
    options.PreferredPort = cfg.Echipament->Port;
    options.EquipmentType = cfg.Echipament->TipEchipament;
    options.BaudRate = cfg.Echipament->BaudRate;
    options.InfoLog = progressOf(report);
    // Debug lines need both the Rulare section and the Debug level; otherwise the callback stays
    // unset.
    if (cfg.Rulare && cfg.GetLogLevel() == LogLevel::Debug)
        options.DebugLog = [&report](const std::string &line) { report.debugf(line); };
    options.SerialProbeLimit = limits.serialProbe;
    auto device = setup::DetectFiscalDevice(ctx, options);
    ctx.cancel();
    if (!device.ok())
        return report.fail("Echipamentul fiscal nu a putut fi detectat: " + device.error().text());
    return saveDetectedDevice(cfg, path, *device, "Echipament detectat si salvat", report);
}

int runNetworkAutoConfiguration(Config &cfg, const std::string &path, DetectionReport &report,
                                const OptionValues &values, const DetectionLimits &limits) {
    report.progressf("Se cauta casa Datecs in reteaua locala...");
    Context ctx = Context::WithTimeout(Context::Background(), limits.search);
    setup::NetworkDetectionOptions options;
    options.Network = values.retea;
    options.Port = static_cast<int>(values.portTcp);
    options.InfoLog = progressOf(report);
    auto devices = setup::DetectFiscalDevicesTCP(ctx, options);
    ctx.cancel();
    if (!devices.ok())
        return report.fail("Casa nu a fost gasita in retea: " + devices.error().text());
    // With more than one device nothing is saved and the user gets the list. front() below relies
    // on a successful result holding at least one device.
    if (devices->size() > 1)
        return report.multiple(*devices);
    return saveDetectedDevice(cfg, path, devices->front(), "Echipament detectat si salvat", report);
}

int runVerifyDevice(Config &cfg, const std::string &path, DetectionReport &report,
                    const OptionValues &values, const DetectionLimits &limits) {
    auto options = verifyOptions(cfg, values);
    if (!options.ok())
        return report.fail(options.error().text());
    options->SerialProbeLimit = limits.serialProbe;
    report.progressf("Se verifica echipamentul de pe " + options->PreferredPort + "...");
    Context ctx = Context::WithTimeout(Context::Background(), limits.search);
    auto device = setup::VerifyFiscalDevice(ctx, *options);
    ctx.cancel();
    if (!device.ok())
        return report.fail("Echipamentul nu a raspuns pe " + options->PreferredPort + ": " +
                           device.error().text());
    return saveDetectedDevice(cfg, path, *device, "Echipament verificat si salvat", report);
}

} // namespace

int DetectionReport::fail(std::string_view message) {
    if (json) {
        Json out = answer(false, false);
        out.set("error", std::string(message));
        writeJSON(console_, out);
    } else {
        console_.err(std::string(message) + "\n");
    }
    return kDetectionExitFailed;
}

int DetectionReport::saved(std::string_view label, const setup::DetectedDevice &device) {
    if (json) {
        Json out = answer(true, true);
        out.set("device", setup::ToJson(device));
        writeJSON(console_, out);
    } else {
        console_.out(std::string(label) + ": " + describeDevice(device) + "\n");
    }
    return kExitFound;
}

// Here "ok" is true and "saved" false, which tells a JSON reader that the configuration is
// unchanged although the exit code is 0.
int DetectionReport::found(const setup::DetectedDevice &device) {
    if (json) {
        Json out = answer(true, false);
        out.set("device", setup::ToJson(device));
        writeJSON(console_, out);
    } else {
        console_.out("Echipament gasit (configuratia nu a fost modificata): " +
                     describeDevice(device) + "\n");
    }
    return kExitFound;
}

int DetectionReport::multiple(const std::vector<setup::DetectedDevice> &devices) {
    const std::string message = fmt::format(
        "Au fost gasite {} case in retea. Configuratia nu a fost modificata.", devices.size());
    if (json) {
        Json out = answer(false, false);
        JsonArray list;
        for (const auto &device : devices)
            list.push_back(setup::ToJson(device));
        out.set("devices", Json::array(std::move(list)));
        out.set("error", message);
        writeJSON(console_, out);
    } else {
        std::string text = message + "\n";
        for (const auto &device : devices)
            text += "  " + describeDevice(device) + "\n";
        // The hint takes the first device as its example, so the list must not be empty; the
        // network search passes at least two.
        text += "Alegeti casa cu: morvane -verify-device=" + devices.front().Port + "\n";
        console_.out(text);
    }
    return kExitSeveral;
}

// In JSON mode progress goes to the error stream, so that standard output is not mixed with plain
// lines.
void DetectionReport::progressf(const std::string &line) {
    if (json)
        console_.err(line + "\n");
    else
        console_.out(line + "\n");
}

void DetectionReport::debugf(const std::string &line) {
    console_.err("[DEBUG-device-detection] " + line + "\n");
}

std::string describeDevice(const setup::DetectedDevice &device) {
    std::string text = fmt::format("{}, port {}, {} baud", toUpperAscii(device.EquipmentType),
                                   device.Port, device.BaudRate);
    if (!device.Model.empty())
        text += ", model " + device.Model;
    if (!device.SerialNumber.empty())
        text += ", seria " + device.SerialNumber;
    return text;
}

Result<setup::DeviceDetectionOptions> verifyOptions(const Config &cfg, const OptionValues &values) {
    setup::DeviceDetectionOptions options;
    const std::string port = trimSpaceCopy(values.verifyDevice);
    const std::string lower = toLowerAscii(port);
    std::string address = startsWith(lower, "tcp://") ? lower.substr(6) : lower;
    const std::string host = splitHost(address).value_or(address);
    if (startsWith(lower, "tcp://") || isIPAddress(host)) {
        // An address without a colon gets the default port; one that has a colon is kept, and the
        // validation below decides on the result.
        if (address.find(':') == std::string::npos)
            address += ":" + std::to_string(setup::kDefaultDevicePort);
        options.PreferredPort = "tcp://" + address;
        if (auto valid = ValidateAndReturnTCPAddress(options.PreferredPort); !valid.ok())
            return Error("adresa " + quote(port) + " nu este valida: " + valid.error().text(),
                         valid.error());
        options.EquipmentType = "datecs";
        options.BaudRate = kDefaultSpeed;
        return options;
    }
    const Echipament &configured = *cfg.Echipament;
    options.PreferredPort = port;
    // The type comes from -tip, then from the configuration, and is "datecs" when both are blank.
    options.EquipmentType = toLowerAscii(trimSpace(values.tip));
    if (options.EquipmentType.empty())
        options.EquipmentType = toLowerAscii(trimSpace(configured.TipEchipament));
    if (options.EquipmentType.empty())
        options.EquipmentType = "datecs";
    // A speed of 0 means not given: with no -viteza and 9600 configured the result is 9600, and
    // with both at 0 it is 115200.
    options.BaudRate = values.viteza != 0         ? values.viteza
                       : configured.BaudRate != 0 ? configured.BaudRate
                                                  : kDefaultSpeed;
    return options;
}

int runDeviceDetection(Config *cfg, const std::string &path, DetectionReport &report,
                       const OptionValues &values, const DetectionLimits &limits) {
    // The helpers dereference cfg.Echipament without a test, so this guard has to come first.
    if (cfg == nullptr || !cfg->Echipament)
        return report.fail("Configuratia echipamentului nu este disponibila.");
    // There is one try: a lock held elsewhere and an error on taking it end the same way. The lock
    // object lives until the function returns, so it spans both the search and the save.
    LockFile lock(device::kDeviceLockFile);
    auto taken = lock.tryLock();
    if (!taken.ok() || !*taken)
        return report.fail("Casa de marcat este folosita de alt driver Morvane pornit pe acest "
                           "calculator. Opriti-l inainte de a rula comanda sau trimiteti comanda "
                           "din Cloud.");
    report.noSave = values.faraSalvare;
    // A given -verify-device wins over -conexiune. A connection other than "tcp", an empty one
    // included, leads to the serial search.
    if (!trimSpace(values.verifyDevice).empty())
        return runVerifyDevice(*cfg, path, report, values, limits);
    if (toLowerAscii(trimSpace(values.conexiune)) == "tcp")
        return runNetworkAutoConfiguration(*cfg, path, report, values, limits);
    return runSerialAutoConfiguration(*cfg, path, report, limits);
}

} // namespace morvane::cli
