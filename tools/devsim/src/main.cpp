// morvane-devsim: a simulated Datecs or Daisy fiscal device for end-to-end tests, benchmarks
// and the demo. The first line of output is the TCP port or the pseudo-terminal path; with a
// TCP control channel the second line is "control PORT".
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "devsim/control.h"
#include "devsim/money.h"
#include "devsim/server.h"

using namespace devsim;

namespace {

const char *kUsage =
    "usage: morvane-devsim --type datecs|daisy --tcp 127.0.0.1:0 | --pty PATH [--baud N]\n"
    "                      [--state FILE.json] [--script FILE.json]\n"
    "                      [--control unix:PATH | --control tcp:127.0.0.1:0] [--log FILE.jsonl]\n";

// An empty string in these fields means that the option was not given.
struct Options {
    ServerOptions server;
    std::string stateFile;
    std::string scriptFile;
    std::string control;
};

// Each option takes exactly one value, so the arguments are read in pairs, and a repeated option
// keeps its last value. Rules that involve several options wait until after the loop, which lets
// them come in any order.
Result<Options> parseOptions(int argc, char **argv) {
    Options o;
    bool typed = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc)
            return Error("missing value after " + arg);
        std::string value = argv[++i];
        if (arg == "--type") {
            auto family = parseFamily(value);
            if (!family)
                return Error("--type is datecs or daisy");
            o.server.family = *family;
            typed = true;
        } else if (arg == "--tcp") {
            o.server.tcp = value;
        } else if (arg == "--pty") {
            o.server.pty = value;
        } else if (arg == "--baud") {
            auto baud = parseInteger(value);
            if (!baud || *baud <= 0)
                return Error("--baud needs a positive number");
            o.server.baud = static_cast<int>(*baud);
        } else if (arg == "--state") {
            o.stateFile = value;
        } else if (arg == "--script") {
            o.scriptFile = value;
        } else if (arg == "--control") {
            o.control = value;
        } else if (arg == "--log") {
            o.server.logFile = value;
        } else {
            return Error("unknown option " + arg);
        }
    }
    if (!typed)
        return Error("--type is required");
    // The control channel has no login: it listens on loopback only.
    if (o.control.rfind("tcp:", 0) == 0 && o.control.rfind("tcp:127.", 0) != 0)
        return Error("--control tcp: listens on a loopback address (127.x.x.x) only");
    // Equal means both empty or both given, and either is wrong.
    if (o.server.tcp.empty() == o.server.pty.empty())
        return Error("give exactly one of --tcp and --pty");
    return o;
}

Result<nlohmann::json> readJsonFile(const std::string &path) {
    std::ifstream in(path);
    if (!in)
        return morvane::systemError("open", path, errno);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = parseJsonText(text.str());
    // The parser knows only the text, so the file name is put in front of its message.
    if (!parsed)
        return Error(path + ": " + parsed.error().text());
    return parsed;
}

// Writes a temporary file next to the target and renames it over the old one, so an error before
// the rename leaves the previous state file as it was. The temporary file may stay behind.
Status saveState(const std::string &path, const DeviceState &state) {
    // The inner block closes the stream, and so flushes it, before the file is renamed.
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp);
        if (!out)
            return morvane::systemError("open", tmp, errno);
        // Strings in the state may hold bytes that are not valid UTF-8. By default dump throws on
        // those; with replace it writes the replacement character instead.
        out << stateToJson(state).dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
            << "\n";
        if (!out)
            return morvane::systemError("write", tmp, errno);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        return morvane::systemError("rename", path, errno);
    return {};
}

// Starts from the family's defaults and lays the file's contents over them; a file that opens but
// does not parse or apply is an error, not a reason to fall back.
Result<DeviceState> initialState(const Options &o) {
    DeviceState state = defaultState(o.server.family);
    if (o.stateFile.empty())
        return state;
    std::ifstream probe(o.stateFile);
    if (!probe)
        return state; // a new state file is written when the simulator stops
    auto json = TRY(readJsonFile(o.stateFile));
    TRY(applyStateJson(state, json));
    return state;
}

// Returns the exit status: 0 after a normal stop, 2 when the state or script is rejected, 1 when
// the server, the control channel or saving fails. The error branches use the comma operator, so
// the message is printed and the number after the comma is returned.
int run(const Options &o) {
    // Blocked before any thread is started, because new threads inherit the mask. SIGINT and
    // SIGTERM then stay pending for the sigwait below instead of killing the process, which would
    // skip saving the state.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto state = initialState(o);
    if (!state)
        return std::cerr << "morvane-devsim: " << state.error().text() << "\n", 2;
    auto server = Server::create(o.server, *state);
    if (!server)
        return std::cerr << "morvane-devsim: " << server.error().text() << "\n", 1;
    // The script is loaded before the server starts, so its faults are in place for the first
    // frame.
    if (!o.scriptFile.empty()) {
        auto script = readJsonFile(o.scriptFile);
        Status loaded = script ? (*server)->loadScript(*script) : Status(script.error());
        if (!loaded)
            return std::cerr << "morvane-devsim: " << loaded.error().text() << "\n", 2;
    }
    std::unique_ptr<ControlChannel> control;
    if (!o.control.empty()) {
        auto channel = ControlChannel::create(o.control, **server);
        if (!channel)
            return std::cerr << "morvane-devsim: " << channel.error().text() << "\n", 1;
        control = std::move(*channel);
    }
    (*server)->start();
    std::cout << (*server)->address() << "\n";
    // A Unix socket path was chosen by the caller, so only a TCP channel, whose port may have been
    // picked by the system, is announced.
    if (control && o.control.rfind("tcp:", 0) == 0)
        std::cout << "control " << control->address() << "\n";
    // Output to a pipe is buffered in full; without the flush a test waiting for the address would
    // see nothing until the simulator ends.
    std::cout.flush();

    int sig = 0;
    sigwait(&signals, &sig);
    // The control channel works on the server, so it stops first. The snapshot comes after both
    // have stopped, so that it holds the final state.
    if (control)
        control->stop();
    (*server)->stop();
    if (!o.stateFile.empty()) {
        auto saved = saveState(o.stateFile, (*server)->snapshot());
        if (!saved)
            return std::cerr << "morvane-devsim: " << saved.error().text() << "\n", 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Help counts only as the sole argument; among others, -h is read as an option that needs a
    // value. Asked for, the usage goes to stdout with status 0; after a bad option it goes to
    // stderr with status 2.
    if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        std::cout << kUsage;
        return 0;
    }
    auto options = parseOptions(argc, argv);
    if (!options) {
        std::cerr << "morvane-devsim: " << options.error().text() << "\n" << kUsage;
        return 2;
    }
    return run(*options);
}
