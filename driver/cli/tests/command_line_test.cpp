/*
 * Checks which rule HandleCommandLine applies first when several could apply, and where each
 * answer goes: exit code, standard output or standard error. The local run() passes it arguments,
 * an Environment, a RecordingConsole and two handlers that count their calls, then returns all of
 * it in one Run for the tests to compare. An outcome with an exit code means the command line
 * ended the program, and an empty one means the driver goes on with the parsed options. Most of
 * the precedence rules are rows of one parameterized table, while the update hand-off and the
 * missing handlers have tests of their own.
 */
#include "morvane/cli/command_line.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace morvane::cli {
namespace {

using testing::RecordingConsole;

// Default values, which the cases below treat as a run outside application mode.
const Environment kShop{};
const Environment kApp{.appMode = true, .appToken = "0123456789abcdef0123456789abcdef"};
// Application mode with an empty token, the one combination in which -app-server is known but
// still refused.
const Environment kAppWithoutToken{.appMode = true, .appToken = ""};

const std::string kVersionLine = "Morvane versiune 2.0.1 din data 07.11.2026\n";
const std::string kUpdateRefusal = "Driverul inclus in aplicatia Morvane se actualizeaza odata cu "
                                   "aplicatia. Folositi actualizarea din aplicatie.\n";

// What one call left behind. It lives on the heap, so the handlers and the caller work on the same
// object.
struct Run {
    CommandLineOutcome outcome;
    RecordingConsole console;
    std::vector<std::vector<std::string>> updateCalls;
    int machineCalls = 0;
};

// Runs the command line with an updater that hands nothing and a machine command that ends 7.
std::unique_ptr<Run> run(std::vector<std::string> args, const Environment &env,
                         Result<bool> updateAnswer = false) {
    // The handlers below capture the local r by reference, so they are valid only until run()
    // returns. HandleCommandLine has to call them before it returns, and they must not be stored.
    auto r = std::make_unique<Run>();
    CommandLineHandlers handlers{
        .update =
            [&r, updateAnswer](const std::vector<std::string> &a) {
                r->updateCalls.push_back(a);
                return updateAnswer;
            },
        .machineCommand =
            [&r](const OptionValues &) {
                ++r->machineCalls;
                // 7 is a value the driver's own refusals here do not use, so an exit code of 7
                // proves that the handler's result was passed through.
                return 7;
            },
    };
    r->outcome = HandleCommandLine(args, env, r->console, handlers);
    return r;
}

TEST(CommandLineOrder, UpdateIsRefusedInApplicationModeBeforeAnythingElse) {
    // The four spellings cover one or two dashes, with and without a value. The update option
    // stands last, after an undefined -bogus, and its refusal still wins, so it is looked for
    // before the options are parsed.
    for (const char *arg : {"-update", "--update", "-update=1", "--update=x"}) {
        auto r = run({"-X", "-bogus", arg}, kApp);
        EXPECT_EQ(r->outcome.exitCode, 2) << arg;
        EXPECT_EQ(r->console.errText(), kUpdateRefusal) << arg;
        EXPECT_EQ(r->console.outText(), "") << arg;
        EXPECT_TRUE(r->updateCalls.empty());
    }
}

TEST(CommandLineOrder, UpdateHandOffSeesTheRawArgumentsOutsideApplicationMode) {
    // The updater's answer decides what follows: true ends the run with 0, an error ends it with 1
    // and its text on standard error, and false lets the normal handling go on.
    auto handled = run({"-update"}, kShop, true);
    EXPECT_EQ(handled->outcome.exitCode, 0);
    ASSERT_EQ(handled->updateCalls.size(), 1u);
    EXPECT_EQ(handled->updateCalls[0], std::vector<std::string>{"-update"});

    auto failed = run({"-update", "-X"}, kShop, Error("serverul nu raspunde"));
    EXPECT_EQ(failed->outcome.exitCode, 1);
    EXPECT_EQ(failed->console.errText(),
              "Actualizarea Morvane nu a putut continua: serverul nu raspunde\n");

    // The updater is asked even when -update is absent. It answers false here, so -v is handled as
    // usual.
    auto notHandled = run({"-v"}, kShop, false);
    EXPECT_EQ(notHandled->outcome.exitCode, 0);
    EXPECT_EQ(notHandled->console.outText(), kVersionLine);
    EXPECT_EQ(notHandled->updateCalls.size(), 1u);
}

TEST(CommandLineOrder, WithoutAnUpdaterAnUpdateRunSaysWhatIsMissing) {
    RecordingConsole console;
    // The empty handlers leave no updater. Only a run that asks for an update is refused for that;
    // -v below still ends with 0.
    auto outcome = HandleCommandLine({"-update"}, kShop, console, {});
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(console.errText(), NotBuiltText("actualizarea automata") + "\n");

    RecordingConsole plain;
    EXPECT_EQ(HandleCommandLine({"-v"}, kShop, plain, {}).exitCode, 0);
}

struct OrderCase {
    const char *name;
    std::vector<std::string> args;
    const Environment *env;
    // Empty when the run is expected to go on instead of ending.
    std::optional<int> exitCode;
    std::string out;
    std::string err;
    int machineCalls = 0;

    // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
    // bytes of the struct.
    friend void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }
};

// The leading :: is needed, because inside morvane::cli a plain testing names the project's own
// testing namespace.
class CommandLineRefusals : public ::testing::TestWithParam<OrderCase> {};

TEST_P(CommandLineRefusals, EndWithTheirTextAndCode) {
    const auto &c = GetParam();
    auto r = run(c.args, *c.env);
    EXPECT_EQ(r->outcome.exitCode, c.exitCode);
    EXPECT_EQ(r->console.outText(), c.out);
    EXPECT_EQ(r->console.errText(), c.err);
    EXPECT_EQ(r->machineCalls, c.machineCalls);
}

const std::string kNoMachineTogether =
    "-config-get, -config-set, -ports, -auto-configure-device si -verify-device nu pot fi "
    "folosite impreuna\n";

// Many rows break two rules at once to fix which one speaks. With "-code=x -faraSalvare" the
// undefined option is reported, not the missing -cloud; with "-code=x -portTcp=1" it is the
// missing -cloud. kNoMachineTogether must stay above this table, since both are initialized at run
// time in the order they appear.
const OrderCase kOrderCases[] = {
    {"UndefinedOption",
     {"-bogus"},
     &kShop,
     2,
     testing::usageStdout(),
     "flag provided but not defined: -bogus\n" + testing::defaultListing()},
    {"BadValueShowsOnlyTheDefaults",
     {"-h", "-viteza=x"},
     &kShop,
     2,
     testing::usageStdout(),
     "invalid value \"x\" for flag -viteza: parse error\n" + testing::defaultListing()},
    {"HelpWord", {"-help", "-X"}, &kShop, 0, testing::usageStdout(), testing::defaultListing()},
    {"HiddenOptionOutsideApplicationMode",
     {"-config-get"},
     &kShop,
     2,
     testing::usageStdout(),
     "flag provided but not defined: -config-get\n" + testing::defaultListing()},
    {"HiddenBeforeCloud",
     {"-code=x", "-faraSalvare"},
     &kShop,
     2,
     testing::usageStdout(),
     "flag provided but not defined: -faraSalvare\n" + testing::defaultListing()},
    {"CloudBeforeDetection",
     {"-code=x", "-portTcp=1"},
     &kShop,
     2,
     "",
     "-code si -uuid pot fi folosite doar impreuna cu -cloud\n"},
    {"DetectionBeforeMachine",
     {"-json", "-tip=datecs"},
     &kShop,
     2,
     "",
     "-tip si -viteza pot fi folosite doar cu -verify-device\n"},
    {"MachineCommandsTogether",
     {"-ports", "-auto-configure-device"},
     &kShop,
     2,
     "",
     kNoMachineTogether},
    {"MachineCommandTakesNoOtherOption",
     {"-config-get", "-v"},
     &kApp,
     2,
     "",
     "-v nu poate fi folosit impreuna cu -config-get, -config-set sau -ports\n"},
    {"AppServerOutsideApplicationMode",
     {"-app-server"},
     &kShop,
     2,
     testing::usageStdout(),
     "flag provided but not defined: -app-server\n" + testing::defaultListing()},
    {"AppServerWithoutToken",
     {"-app-server"},
     &kAppWithoutToken,
     2,
     "",
     "-app-server poate fi folosit doar de aplicatia Morvane.\n"},
    {"MachineCommandRunsBeforeVersion", {"-config-get"}, &kApp, 7, "", "", 1},
    {"PortsOutsideApplicationMode", {"-ports", "-json"}, &kShop, 7, "", "", 1},
    {"VersionBeforeDeviceActions", {"-v", "-X"}, &kShop, 0, kVersionLine, ""},
    {"VersionBeforeUsage", {"-h", "-v"}, &kShop, 0, kVersionLine, ""},
    {"UsageBeforeDeviceActions",
     {"-h", "-Z"},
     &kShop,
     0,
     testing::usageStdout(),
     testing::defaultListing()},
    {"DeviceActionGoesOn", {"-X"}, &kShop, std::nullopt, "", ""},
    {"AppServerWithTokenGoesOn", {"-app-server"}, &kApp, std::nullopt, "", ""},
    {"ReceiptFileGoesOn", {"bon.inp", "-v"}, &kShop, std::nullopt, "", ""},
};

// GoogleTest needs names that are unique and made of letters, digits or underscores, so a new
// row's name must follow that.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineRefusals, ::testing::ValuesIn(kOrderCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CommandLineOrder, MachineCommandWithoutItsHandlerSaysWhatIsMissing) {
    RecordingConsole console;
    auto outcome = HandleCommandLine({"-ports"}, kShop, console, {});
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(console.errText(),
              NotBuiltText("comenzile -config-get, -config-set si -ports") + "\n");
}

TEST(CommandLineOrder, AGoingOnRunKeepsTheParsedOptions) {
    // "-X=false" turns the action off but still counts as given, so given() and the value answer
    // different questions. The file name is kept as a positional argument, yet receiptFile() stays
    // empty for this line.
    auto r = run({"-d", "12.5", "-X=false", "bon.inp"}, kShop);
    ASSERT_FALSE(r->outcome.exitCode);
    const CommandLine &commandLine = r->outcome.commandLine;
    EXPECT_EQ(commandLine.values().d, 12.5);
    EXPECT_TRUE(commandLine.given("X"));
    EXPECT_EQ(commandLine.positional(), std::vector<std::string>{"bon.inp"});
    EXPECT_EQ(commandLine.receiptFile(), std::nullopt);
}

} // namespace
} // namespace morvane::cli
