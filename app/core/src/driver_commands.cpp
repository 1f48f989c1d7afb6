// The page's commands that run the driver program once (configuration, serial ports, detection,
// verification, enrollment) or reach the cash register through its application API.
#include "morvane/app/driver_commands.h"

#include "morvane/app/app_core.h"
#include "morvane/app/driver_lines.h"
#include "morvane/app/json_value.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/text.h"

namespace morvane::app {

namespace {

// EnrollmentAnswer looks for these exact bytes in the driver's output, so the spelling without
// diacritics matters: with any other spelling a completed enrollment would be answered as a
// failure.
constexpr std::string_view kEnrollmentSucceeded = "Inrolarea Cloud a fost finalizata cu succes";

// A text argument trimmed; none when missing, null or blank.
std::optional<std::string> usable(const std::optional<std::string> &text) {
    if (!text)
        return std::nullopt;
    std::string t = trimSpaceCopy(*text);
    if (t.empty())
        return std::nullopt;
    return t;
}

// The first useful line of `text`, lines ending at line feeds.
std::optional<std::string> firstUsefulLine(std::string_view text) {
    // Text after the last line feed is still examined as a line, and text that ends in a line feed
    // finishes the loop by becoming empty.
    while (!text.empty()) {
        size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        if (auto useful = useful_output_line(line))
            return useful;
        // Without this exit the last piece would loop forever: npos + 1 wraps to 0, so nothing
        // would be removed from `text`.
        if (feed == std::string_view::npos)
            break;
        text.remove_prefix(feed + 1);
    }
    return std::nullopt;
}

} // namespace

// Parses the trimmed standard output as JSON and lets that alone decide success; the exit code is
// not consulted, so a readable answer is passed on even after a non-zero exit. If the output does
// not parse, the trimmed standard error becomes the error message, and the fixed sentence serves
// when that is blank too.
Result<Json> run_driver_json_command(const std::string &program, const std::string &working_dir,
                                     const std::vector<std::string> &args,
                                     const std::optional<std::string> &input,
                                     std::chrono::milliseconds limit, const OneShotTiming &timing,
                                     int driver_lock) {
    CommandOutput out =
        TRY(run_driver_command(program, args, working_dir, input, limit, timing, driver_lock));
    auto answer = ParseJson(trimSpace(out.stdout_text));
    if (answer.ok())
        return JsonFromNode(*answer, JsonKeys::AsWritten);
    std::string err = trimSpaceCopy(out.stderr_text);
    if (!err.empty())
        return Error(std::move(err));
    return Error("Driverul a răspuns într-un format neașteptat.");
}

// Colour codes go first, so that neither the trimming nor the marker test is misled by an escape
// sequence at the start. Blank lines and event lines are refused before the word search; otherwise
// an event whose JSON mentions "Cloud" would be shown as a message. The line returned is the
// plain, trimmed text.
std::optional<std::string> useful_output_line(std::string_view line) {
    std::string plain = strip_ansi(line);
    std::string_view text = trimSpace(plain);
    if (text.empty() || text.starts_with(kEventMarker))
        return std::nullopt;
    if (text.find("Inrolarea") != std::string_view::npos ||
        text.find("Cloud") != std::string_view::npos || is_error_line(text))
        return std::string(text);
    return std::nullopt;
}

// Success needs both exit code 0 and the success sentence; exit code 0 without the sentence is a
// failure. On success the trimmed standard error is passed along as the warning, and it may be
// empty.
Json EnrollmentAnswer(const CommandOutput &output) {
    if (output.code == 0 && output.stdout_text.find(kEnrollmentSucceeded) != std::string::npos)
        return Json::object({{"ok", true}, {"warning", trimSpaceCopy(output.stderr_text)}});
    // Standard error is searched first and standard output is a fallback, so an error line on the
    // first hides whatever the second holds.
    auto reason = firstUsefulLine(output.stderr_text);
    if (!reason)
        reason = firstUsefulLine(output.stdout_text);
    return Json::object(
        {{"ok", false}, {"error", reason.value_or("Înrolarea în Cloud nu a reușit.")}});
}

Result<Json> AppCore::driver_config_get(const PageArgs &) {
    // Takes neither the wizard guard nor the driver lock, unlike detection, verification and
    // enrollment below.
    return run_driver_json_command(driver_path_, working_dir_, {"-config-get"}, std::nullopt,
                                   commands_.machine, commands_.oneShot);
}

Result<Json> AppCore::driver_config_set(const PageArgs &args) {
    const JsonNode *config = TRY(args.value("config"));
    // Compact, with the keys in ascending byte order at every level.
    std::string document = CompactJson(*config, true);
    // The document travels as the command's input, not among its arguments.
    return run_driver_json_command(driver_path_, working_dir_, {"-config-set"}, document,
                                   commands_.machine, commands_.oneShot);
}

Result<Json> AppCore::driver_ports(const PageArgs &) {
    return run_driver_json_command(driver_path_, working_dir_, {"-ports", "-json"}, std::nullopt,
                                   commands_.machine, commands_.oneShot);
}

// Works in a fixed order: the arguments are decoded, the wizard guard is taken, the driver's
// options are built, and the device lock is asked for last. Each step that fails returns its own
// error, so a wrong connection type is reported before any problem with the lock.
Result<Json> AppCore::driver_detect(const PageArgs &args) {
    std::string connection = TRY(args.text("connection"));
    std::optional<std::string> network = TRY(args.optionalText("network"));
    std::optional<uint64_t> tcpPort = TRY(args.optionalUnsigned("tcpPort", 65535, "u16"));
    // A local that lives until the method returns, so the guard covers the whole run and is
    // released on the error returns as well.
    RegisterGuard wizard = TRY(begin_wizard_use(mark_, supervisor_));
    std::vector<std::string> driverArgs = {"-auto-configure-device", "-faraSalvare", "-json"};
    if (connection == "tcp") {
        driverArgs.push_back("-conexiune=tcp");
        // A blank network counts as missing and adds no option. With tcpPort 9100 and a blank
        // network the driver gets "-conexiune=tcp" and "-portTcp=9100"; for "serial" both values
        // are ignored.
        if (auto net = usable(network))
            driverArgs.push_back("-retea=" + *net);
        if (tcpPort)
            driverArgs.push_back("-portTcp=" + std::to_string(*tcpPort));
    } else if (connection != "serial") {
        return Error("Tipul conexiunii trebuie să fie USB/COM sau TCP/IP.");
    }
    int lock = TRY(device_run_lock());
    return run_driver_json_command(driver_path_, working_dir_, driverArgs, std::nullopt,
                                   commands_.detection, commands_.oneShot, lock);
}

Result<Json> AppCore::driver_verify(const PageArgs &args) {
    std::string port = TRY(args.text("port"));
    std::string equipmentType = TRY(args.text("equipmentType"));
    uint64_t baudRate = TRY(args.unsignedNumber("baudRate", 4294967295u, "u32"));
    RegisterGuard wizard = TRY(begin_wizard_use(mark_, supervisor_));
    std::string trimmedPort = trimSpaceCopy(port);
    // Both checks use the trimmed text, so "  " is refused as empty and " -x" is refused just like
    // "-x".
    if (trimmedPort.empty())
        return Error("Alegeți portul sau introduceți adresa IP a casei.");
    if (trimmedPort.starts_with("-"))
        return Error("Portul nu este valid.");
    int lock = TRY(device_run_lock());
    return run_driver_json_command(driver_path_, working_dir_,
                                   {"-verify-device=" + trimmedPort, "-tip=" + equipmentType,
                                    "-viteza=" + std::to_string(baudRate), "-faraSalvare", "-json"},
                                   std::nullopt, commands_.detection, commands_.oneShot, lock);
}

// Needs exactly one of code and uuid, where a blank value counts as missing. Both, neither, or a
// value that starts with "-" lead to the same message.
Result<Json> AppCore::driver_cloud_enroll(const PageArgs &args) {
    std::optional<std::string> codeArg = TRY(args.optionalText("code"));
    std::optional<std::string> uuidArg = TRY(args.optionalText("uuid"));
    RegisterGuard wizard = TRY(begin_wizard_use(mark_, supervisor_));
    auto code = usable(codeArg);
    auto uuid = usable(uuidArg);
    std::vector<std::string> driverArgs;
    if (code && !uuid && !code->starts_with("-"))
        driverArgs = {"-cloud", "-code=" + *code};
    else if (uuid && !code && !uuid->starts_with("-"))
        driverArgs = {"-cloud", "-uuid=" + *uuid};
    else
        return Error("Introduceți fie codul temporar de înrolare, fie UUID-ul unei înrolări "
                     "existente.");
    int lock = TRY(device_run_lock());
    // The enrollment output is read as text, so this goes around run_driver_json_command. Failing
    // to run the driver returns an Error, whereas an enrollment that did not succeed is a normal
    // answer with "ok" false.
    CommandOutput out = TRY(run_driver_command(driver_path_, driverArgs, working_dir_, std::nullopt,
                                               commands_.enrollment, commands_.oneShot, lock));
    return EnrollmentAnswer(out);
}

// Chooses the route by the driver's state: a running driver is asked through its port, a stopped
// one is replaced by a single app server run, and a state in between is refused. The operation is
// checked before the state is looked at, so a refused operation gives the same error whatever the
// driver is doing.
Result<Json> AppCore::device_request(const PageArgs &args) {
    DeviceRequest request = TRY(DecodeDeviceRequest(args, "request"));
    TRY(check_driver_operation(request));
    std::string token = token_;
    // The switch works on this one copy, so its kind and its port belong together even if the
    // driver changes state meanwhile.
    DriverState state = supervisor_.driver_state_snapshot();
    // A placeholder: both cases that reach the end of the switch assign it, and the others return.
    Result<DriverApiResponse> answer = Error("");
    switch (state.kind) {
    case DriverState::Kind::Starting:
    case DriverState::Kind::Stopping:
        return Error(std::string(kDriverStartingOrStopping));
    case DriverState::Kind::Running:
        if (!state.app_port)
            return Error("Driverul rulează fără legătura cu aplicația. Opriți-l și porniți-l din "
                         "nou din Morvane.");
        answer = send_driver_api_request(*state.app_port, token, request, commands_.api);
        break;
    case DriverState::Kind::Stopped: {
        // Gives either a guard or the reason the register is busy. The busy case returns first,
        // which is what makes the later std::get for the guard valid.
        auto taken = begin_operation_use(mark_, supervisor_);
        if (auto *busy = std::get_if<RegisterBusy>(&taken))
            return Error(register_busy_message(*busy, kActionTryAgain));
        int lock = TRY(device_run_lock());
        // The guard is moved into the call instead of staying here, so this method no longer holds
        // the register once the run has it.
        answer = run_app_server_request(driver_path_, working_dir_, token, request,
                                        std::get<RegisterGuard>(std::move(taken)),
                                        commands_.appServer, commands_.api, lock);
        break;
    }
    }
    if (!answer.ok())
        return answer.error();
    return DriverApiResponseJson(*answer);
}

} // namespace morvane::app
