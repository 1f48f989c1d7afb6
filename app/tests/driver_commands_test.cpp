// The page's configuration and setup-assistant commands with the fake driver: the exact arguments,
// environment and input of each run, how each kind of output becomes the answer or the error, the
// time limits (nothing left behind), the arguments refused before the register mark, and the
// mark's refusals while the assistant works or the driver runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "app_testing.h"
#include "morvane/app/app_core.h"

namespace morvane::app {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = DriverState::Kind;

// The core gets this token in its options; the tests below check that a command run does not find
// it in its environment.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Missing and ill-typed arguments get through here: the refusal tests parse texts such as
// {"code":12} with it and expect the error from the command itself.
PageArgs argsOf(const std::string &command, const std::string &json) {
    return PageArgs::Parse(command, json).value();
}

// The fixture builds its core on the first use, so a test can put its script in place and choose
// its time limits beforehand. The fake driver, the recorder and the core's pointer come from the
// base.
class Commands : public FakeDriverCore {
protected:
    // The time limits count on the first call alone; later calls return the same core whatever
    // they pass. A test that needs other limits passes them at its first call, or resets core_
    // before it.
    AppCore &core(CommandTiming commands = {}) {
        if (!core_)
            core_ = std::make_unique<AppCore>(AppCoreOptions{FakeDriverDir::program(), fake_.dir(),
                                                             kToken, recorder_.listener(),
                                                             quickTiming(5s), commands});
        return *core_;
    }
    // The arguments of the one run so far (without the program).
    std::vector<std::string> onlyRunArgs() {
        // ASSERT_EQ needs a function that returns nothing, so the count is checked with EXPECT_EQ
        // and an empty list has to be caught by hand before back() is reached.
        auto starts = fake_.starts();
        EXPECT_EQ(starts.size(), 1u);
        if (starts.empty())
            return {};
        // The recorded JSON array is converted to plain strings, and its first element, the
        // program's path, is dropped so that tests compare the options alone.
        std::vector<std::string> args = starts.back()["argv"];
        args.erase(args.begin());
        return args;
    }
    // Puts both outcomes of a call into one comparable text. A driver's own {"ok":false,...} is
    // still an answer and appears as JSON; the "error: " prefix marks a call that failed.
    std::string answerOf(const Result<Json> &r) {
        return r.ok() ? compactText(*r) : "error: " + r.error().text();
    }
};

// An empty argument object. It is parsed under the name driver_config_get, but the tests also hand
// it to driver_ports, which needs no argument either.
const PageArgs kNone = PageArgs::Parse("driver_config_get", "{}").value();

// Covers the two reading commands together, since they differ in their options: -config-get goes
// alone, while -ports is followed by -json.
TEST_F(Commands, ConfigurationAndPortsRunTheirMachineCommandInApplicationModeWithoutTheToken) {
    // Blank lines stand before and after the object and spaces around it, so the expected answer
    // holds only if the output is trimmed before it is parsed.
    fake_.script("wait-input\nout \nout   "
                 "{\"ok\":true,\"driver_version\":\"2.0.1\",\"config_exists\":false}  \nout  \n",
                 "-config-get");
    auto got = core().driver_config_get(kNone);
    EXPECT_EQ(answerOf(got), R"({"ok":true,"driver_version":"2.0.1","config_exists":false})");
    EXPECT_EQ(onlyRunArgs(), std::vector<std::string>({"-config-get"}));
    auto start = fake_.starts().at(0);
    // Application mode is told by MORVANE_APP=1. The token has to be absent rather than empty,
    // hence the comparison with nullopt.
    EXPECT_EQ(envValue(start, "MORVANE_APP"), "1");
    EXPECT_EQ(envValue(start, "MORVANE_APP_TOKEN"), std::nullopt);
    EXPECT_EQ(start["cwd"], fake_.dir());
    // One recorded input that is empty: the command has nothing to send, yet the script's
    // wait-input step still comes to its end.
    EXPECT_EQ(fake_.inputs(), std::vector<std::string>({""}));

    fake_.script("out {\"ok\":true,\"ports\":[],\"configured_port\":\"\"}\n", "-ports");
    EXPECT_EQ(answerOf(core().driver_ports(kNone)),
              R"({"ok":true,"ports":[],"configured_port":""})");
    auto starts = fake_.starts();
    ASSERT_EQ(starts.size(), 2u);
    // The whole argv is compared here, program path included, because onlyRunArgs accepts a single
    // run and this is the second.
    EXPECT_EQ(starts[1]["argv"], json({FakeDriverDir::program(), "-ports", "-json"}));
}

// The configuration travels compact, its keys in ascending byte order at every level; null is
// sent as it is, for the driver to refuse.
TEST_F(Commands, ConfigSetWritesTheConfigurationCompactWithSortedKeysOnItsInput) {
    fake_.script("wait-input\nout {\"ok\":true}\n", "-config-set");
    // The keys are given out of order on purpose: versiune comes first here and last in the
    // expected input, and b stands before a inside the list. The argument "other" is not part of
    // config and must not reach the driver.
    auto args = argsOf("driver_config_set",
                       R"({"config":{"versiune":12,"rulare":{"rezident":true,"embedded":false},)"
                       R"("echipament":{"port":"tcp://127.0.0.1:3999","baudRate":115200.0},)"
                       R"("general":{"lista":[{"b":1,"a":"ț"}],"antet":"<&>"}},"other":1})");
    EXPECT_EQ(answerOf(core().driver_config_set(args)), R"({"ok":true})");
    EXPECT_EQ(onlyRunArgs(), std::vector<std::string>({"-config-set"}));
    // Besides the order, the values must survive unchanged: 115200.0 keeps its fraction, "<&>" is
    // not escaped and "ț" stays as UTF-8. The list itself keeps its order; only object keys are
    // sorted.
    EXPECT_EQ(fake_.inputs(),
              std::vector<std::string>(
                  {R"({"echipament":{"baudRate":115200.0,"port":"tcp://127.0.0.1:3999"},)"
                   R"("general":{"antet":"<&>","lista":[{"a":"ț","b":1}]},)"
                   R"("rulare":{"embedded":false,"rezident":true},"versiune":12})"}));

    // The driver refuses with exit code 2 but prints a JSON object, so the call succeeds and the
    // page receives the refusal as the answer.
    fake_.script("wait-input\nout {\"ok\":false,\"error\":\"Configuratia primita trebuie sa "
                 "contina sectiunile echipament, rulare si general.\"}\nexit 2\n",
                 "-config-set");
    EXPECT_EQ(
        answerOf(core().driver_config_set(argsOf("driver_config_set", R"({"config":null})"))),
        R"({"ok":false,"error":"Configuratia primita trebuie sa contina sectiunile echipament, rulare si general."})");
    // The JSON value null is present and travels as the four letters "null", unlike a missing
    // config, which is refused below without a run.
    EXPECT_EQ(fake_.inputs().back(), "null");

    // Without the argument nothing runs.
    auto missing = core().driver_config_set(argsOf("driver_config_set", "{}"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "Comanda driver_config_set: argumentul config lipsește.");
    // The count is still two, from the two runs above, which proves that the refused call started
    // nothing.
    EXPECT_EQ(fake_.starts().size(), 2u);
}

// Whatever the exit code, one JSON value on standard output is the answer; anything else is the
// trimmed standard error, or the fixed text.
TEST_F(Commands, EachKindOfOutputGivesItsAnswerOrItsError) {
    // Each script is paired with the text from answerOf. The cases cover blanks around the value,
    // Unicode ones included (U+00A0 and U+3000), a second line or second value that spoils the
    // JSON, and a standard error that is empty or blank and so gives way to the fixed text. Escape
    // sequences in standard error are kept.
    struct Case {
        const char *script;
        const char *answer;
    } cases[] = {
        {"out {\"ok\":false,\"error\":\"x\"}\nexit 2", R"({"ok":false,"error":"x"})"},
        {"out\nout \t[1, 2]\nout\nexit 1", "[1,2]"},
        {"out \"text\"", R"("text")"},
        {"outraw \\xc2\\xa0{\"ok\":true}\\xe3\\x80\\x80\n", R"({"ok":true})"},
        {"out {\"a\":1}\nout second line\nerr   problema la citire  \nexit 2",
         "error: problema la citire"},
        {"out {\"a\":1}\nout second line", "error: Driverul a răspuns într-un format neașteptat."},
        {"err x", "error: x"},
        {"", "error: Driverul a răspuns într-un format neașteptat."},
        {"out not json\nerr \\e[31mERR\\e[0m greșit", "error: \x1b[31mERR\x1b[0m greșit"},
        // Standard output is read as text, bytes that are not UTF-8 as U+FFFD.
        {"outraw {\"a\":\"\\xff\"}", "{\"a\":\"\uFFFD\"}"},
        {"out {\"a\":1} {\"b\":2}", "error: Driverul a răspuns într-un format neașteptat."},
        {"err  \nexit 3", "error: Driverul a răspuns într-un format neașteptat."},
    };
    for (const auto &c : cases) {
        // Every round replaces the script for the same option while the core stays the same, so
        // the cases also show that no output is carried over from one run to the next.
        fake_.script(c.script, "-config-get");
        EXPECT_EQ(answerOf(core().driver_config_get(kNone)), c.answer) << c.script;
    }
}

// Both the driver and the process it starts must be gone after the time limit; killing the direct
// child alone would leave the grandchild paused.
TEST_F(Commands, AMachineCommandThatDoesNotEndInTimeIsKilledWithWhatItStarted) {
    CommandTiming quick;
    // This has to be set before the first call of core(), which fixes the limits. The error text
    // below names the same number of seconds.
    quick.machine = 1s;
    fake_.script("note started\ngrandchild\nnote grandchild\npause\nend\npause", "-ports");
    auto r = core(quick).driver_ports(kNone);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Driverul nu a răspuns în 1 secunde.");
    for (const auto &rec : fake_.records()) {
        // The records also hold entries without a note, such as the start itself; those with one
        // carry the pid of the process that wrote them, here the driver and its grandchild.
        if (rec.contains("note")) {
            // The processes may vanish a moment after the call has returned, so the check is
            // repeated instead of made once.
            EXPECT_TRUE(eventually([&] { return processGone(rec["pid"]); })) << rec.dump();
        }
    }
}

// Uses the default limits and therefore really waits twenty seconds; the quick variant above
// covers the killing of the whole process tree.
TEST_F(Commands, SlowTheMachineCommandsGiveUpAfterTwentySeconds) {
    fake_.script("note started\npause", "-config-get");
    auto start = std::chrono::steady_clock::now();
    auto r = core().driver_config_get(kNone);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Driverul nu a răspuns în 20 secunde.");
    // The text alone would also match a call that gave up early, so the time that passed is
    // measured too.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20s);
    // Record 0 is the start and record 1 the note, which carries the pid.
    EXPECT_TRUE(eventually([&] { return processGone(fake_.records().at(1)["pid"]); }));
}

// Machine commands never touch the device: they run whatever the mark and the driver's state.
TEST_F(Commands, MachineCommandsRunWhileTheRegisterIsMarkedOrTheDriverRuns) {
    fake_.script("out {\"ok\":true}", "-config-get");
    fake_.script("out {\"ok\":true,\"ports\":[]}", "-ports");
    // A script without an option serves the long run of the driver, which is started with no
    // arguments; the two above answer the machine commands that run beside it.
    fake_.script("stop-on-eof\nout @mrv {\"event\":\"ready\",\"app_port\":1}\npause");
    {
        // The guard holds the mark until the end of this block. It must be gone before
        // driver_start, which is refused while the assistant has the register.
        auto wizard = core().mark().take(RegisterUse::Wizard);
        ASSERT_TRUE(std::holds_alternative<RegisterGuard>(wizard));
        EXPECT_EQ(answerOf(core().driver_config_get(kNone)), R"({"ok":true})");
    }
    ASSERT_TRUE(core().driver_start().ok());
    // Waiting for Running makes sure that the commands below really overlap with a live driver,
    // not with one that is still starting.
    ASSERT_TRUE(recorder_.waitForState(Kind::Running));
    EXPECT_EQ(answerOf(core().driver_config_get(kNone)), R"({"ok":true})");
    EXPECT_EQ(answerOf(core().driver_ports(kNone)), R"({"ok":true,"ports":[]})");
}

TEST_F(Commands, DetectionPassesExactlyTheArgumentsOfItsConnection) {
    fake_.script("out {\"ok\":true,\"saved\":false,\"device\":{\"port\":\"/dev/ttyUSB0\"}}",
                 "-auto-configure-device");
    // These three options go with every detection, in this order; -faraSalvare and -json are there
    // whatever the connection.
    const std::vector<std::string> base = {"-auto-configure-device", "-faraSalvare", "-json"};
    auto with = [&](std::vector<std::string> more) {
        auto all = base;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // A serial connection ignores network and tcpPort even when they are given. For tcp, a blank
    // network is left out and any other is trimmed, null counts as missing, and port 0 is passed
    // on as a real value instead of being taken for "none".
    struct Case {
        const char *args;
        std::vector<std::string> driverArgs;
    } cases[] = {
        {R"({"connection":"serial","network":"192.168.1.0/24","tcpPort":3999})", base},
        {R"({"connection":"serial"})", base},
        {R"({"connection":"tcp","network":"  ","tcpPort":3999})",
         with({"-conexiune=tcp", "-portTcp=3999"})},
        {R"({"connection":"tcp","network":" 192.168.1.0/24 ","tcpPort":0})",
         with({"-conexiune=tcp", "-retea=192.168.1.0/24", "-portTcp=0"})},
        {R"({"connection":"tcp","network":null,"tcpPort":null})", with({"-conexiune=tcp"})},
        {R"({"connection":"tcp","tcpPort":65535})", with({"-conexiune=tcp", "-portTcp=65535"})},
    };
    size_t runs = 0;
    for (const auto &c : cases) {
        auto r = core().driver_detect(argsOf("driver_detect", c.args));
        EXPECT_EQ(answerOf(r), R"({"ok":true,"saved":false,"device":{"port":"/dev/ttyUSB0"}})");
        auto starts = fake_.starts();
        // Each case must add exactly one run; checking this first also makes sure that back()
        // below belongs to the current case.
        ASSERT_EQ(starts.size(), ++runs);
        std::vector<std::string> argv = starts.back()["argv"];
        argv.erase(argv.begin());
        EXPECT_EQ(argv, c.driverArgs) << c.args;
        // The call has returned, so the mark it took must be free again, otherwise the next case
        // would be refused.
        EXPECT_EQ(core().mark().current(), std::nullopt);
    }
    // Several devices: exit code 4 and the list, a success of the call.
    fake_.script(
        "err Se cauta casa Datecs in reteaua locala...\n"
        "out {\"ok\":false,\"saved\":false,\"devices\":[{\"port\":\"tcp://10.0.0.2:3999\"},"
        "{\"port\":\"tcp://10.0.0.3:3999\"}],\"error\":\"Au fost gasite 2 case in retea.\"}\n"
        "exit 4",
        "-auto-configure-device");
    // Exit code 4 does not turn the answer into an error: the object on standard output wins, and
    // the progress line on standard error is left out.
    EXPECT_THAT(answerOf(core().driver_detect(argsOf("driver_detect", R"({"connection":"tcp"})"))),
                StartsWith(R"({"ok":false,"saved":false,"devices":[)"));
}

TEST_F(Commands, VerificationPassesThePortTrimmedAndTheTypeAndSpeedAsGiven) {
    // The script is set without an option, and it answers both runs below although their arguments
    // differ.
    fake_.script("out {\"ok\":true,\"saved\":false}");
    auto r = core().driver_verify(
        argsOf("driver_verify", R"({"port":" /dev/ttyUSB0 ","equipmentType":"","baudRate":9600})"));
    EXPECT_EQ(answerOf(r), R"({"ok":true,"saved":false})");
    // The port " /dev/ttyUSB0 " loses its blanks. An empty type is still passed, as "-tip=",
    // instead of being left out.
    EXPECT_EQ(onlyRunArgs(), std::vector<std::string>({"-verify-device=/dev/ttyUSB0", "-tip=",
                                                       "-viteza=9600", "-faraSalvare", "-json"}));
    // The type " Daisy " keeps its blanks, unlike the port, and 4294967295 is the largest speed
    // accepted, 2^32 - 1. One more is refused in the test below.
    ASSERT_TRUE(core()
                    .driver_verify(argsOf("driver_verify",
                                          R"({"port":"192.168.1.50",)"
                                          R"("equipmentType":" Daisy ","baudRate":4294967295})"))
                    .ok());
    std::vector<std::string> argv = fake_.starts().back()["argv"];
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
              std::vector<std::string>({"-verify-device=192.168.1.50", "-tip= Daisy ",
                                        "-viteza=4294967295", "-faraSalvare", "-json"}));
}

// Refusals in the command's body release the mark; an argument that does not fit is refused
// before the mark is looked at (also while another holds it); neither starts anything.
TEST_F(Commands, RefusedArgumentsStartNothingAndLeaveTheMarkFree) {
    // These arguments have the right types but unfit values. The connection must match exactly,
    // case and blanks included. The port is trimmed first, so " -x" is refused for its leading
    // dash. Enrollment needs exactly one of code and uuid: both, none, or one that starts with a
    // dash gives the same text, and a blank one counts as absent.
    struct Case {
        const char *command;
        const char *args;
        const char *error;
    } inBody[] = {
        {"driver_detect", R"({"connection":"TCP"})",
         "Tipul conexiunii trebuie să fie USB/COM sau TCP/IP."},
        {"driver_detect", R"({"connection":" tcp"})",
         "Tipul conexiunii trebuie să fie USB/COM sau TCP/IP."},
        {"driver_detect", R"({"connection":"usb"})",
         "Tipul conexiunii trebuie să fie USB/COM sau TCP/IP."},
        {"driver_verify", R"({"port":"  ","equipmentType":"datecs","baudRate":9600})",
         "Alegeți portul sau introduceți adresa IP a casei."},
        {"driver_verify", R"({"port":" -x","equipmentType":"datecs","baudRate":9600})",
         "Portul nu este valid."},
        {"driver_cloud_enroll", R"({"code":"ABC","uuid":"0b5e7f9a-3c1d-4e2f-8a9b-1c2d3e4f5a6b"})",
         "Introduceți fie codul temporar de înrolare, fie UUID-ul unei înrolări existente."},
        {"driver_cloud_enroll", R"({"code":"  ","uuid":null})",
         "Introduceți fie codul temporar de înrolare, fie UUID-ul unei înrolări existente."},
        {"driver_cloud_enroll", R"({})",
         "Introduceți fie codul temporar de înrolare, fie UUID-ul unei înrolări existente."},
        {"driver_cloud_enroll", R"({"code":" -uuid=x "})",
         "Introduceți fie codul temporar de înrolare, fie UUID-ul unei înrolări existente."},
        {"driver_cloud_enroll", R"({"uuid":"-x"})",
         "Introduceți fie codul temporar de înrolare, fie UUID-ul unei înrolări existente."},
    };
    // Picks the command by its name; a name that is neither detection nor verification goes to
    // enrollment, so a new command in the tables needs its own branch here.
    auto run = [&](const std::string &command, const std::string &args) {
        auto a = argsOf(command, args);
        if (command == "driver_detect")
            return core().driver_detect(a);
        if (command == "driver_verify")
            return core().driver_verify(a);
        return core().driver_cloud_enroll(a);
    };
    for (const auto &c : inBody) {
        auto r = run(c.command, c.args);
        ASSERT_FALSE(r.ok()) << c.args;
        EXPECT_EQ(r.error().text(), c.error) << c.args;
        // A refusal that kept the mark would block every later assistant command, so it is checked
        // after each case.
        EXPECT_EQ(core().mark().current(), std::nullopt) << c.args;
    }
    // Here the type or range is wrong or a required argument is missing. The numbers sit just
    // outside their limits, such as -1 and 4294967296, or are not whole, such as 39.5.
    Case beforeMark[] = {
        {"driver_detect", R"({"connection":"tcp","tcpPort":70000})",
         "Comanda driver_detect: argumentul tcpPort trebuie să fie un număr întreg de la 0 la "
         "65535 sau null."},
        {"driver_detect", R"({"connection":"tcp","tcpPort":-1})",
         "Comanda driver_detect: argumentul tcpPort trebuie să fie un număr întreg de la 0 la "
         "65535 sau null."},
        {"driver_detect", R"({"connection":"tcp","tcpPort":39.5})",
         "Comanda driver_detect: argumentul tcpPort trebuie să fie un număr întreg de la 0 la "
         "65535 sau null."},
        {"driver_detect", R"({"network":"x"})",
         "Comanda driver_detect: argumentul connection lipsește."},
        {"driver_detect", R"({"connection":"tcp","network":5})",
         "Comanda driver_detect: argumentul network trebuie să fie un text sau null."},
        {"driver_verify", R"({"port":"COM3","equipmentType":"datecs","baudRate":4294967296})",
         "Comanda driver_verify: argumentul baudRate trebuie să fie un număr întreg de la 0 la "
         "4294967295."},
        {"driver_verify", R"({"port":"COM3","baudRate":9600})",
         "Comanda driver_verify: argumentul equipmentType lipsește."},
        {"driver_verify", R"({"port":null,"equipmentType":"datecs","baudRate":9600})",
         "Comanda driver_verify: argumentul port trebuie să fie un text."},
        {"driver_cloud_enroll", R"({"code":12})",
         "Comanda driver_cloud_enroll: argumentul code trebuie să fie un text sau null."},
    };
    // Holding the mark proves the order of the checks: if it were looked at first, these calls
    // would answer with the assistant's busy text instead of naming the argument.
    auto wizard = core().mark().take(RegisterUse::Wizard);
    for (const auto &c : beforeMark) {
        auto r = run(c.command, c.args);
        ASSERT_FALSE(r.ok()) << c.args;
        EXPECT_EQ(r.error().text(), c.error) << c.args;
    }
    // The refused calls must not release a mark that belongs to someone else.
    EXPECT_EQ(core().mark().current(), RegisterUse::Wizard);
    // Covers both tables, since the test has set no script and no call in it may start the driver.
    EXPECT_TRUE(fake_.starts().empty());
}

TEST_F(Commands, EnrollmentRunsWithTheTrimmedCodeOrUuidAndReadsTheDriversOutput) {
    // The sentence by which the driver reports success on standard output. The first two runs
    // share it and differ in exit code and standard error.
    const std::string success = "out Inrolarea Cloud a fost finalizata cu succes pentru UUID-ul "
                                "0b5e7f9a-3c1d-4e2f-8a9b-1c2d3e4f5a6b.\n";
    fake_.script(
        success +
            "err   Ceasul calculatorului este cu 1h0m0s înainte față de ora serverului Morvane.\n",
        "-cloud");
    // The blank uuid counts as absent, so the code is the one value given and is sent trimmed.
    auto r = core().driver_cloud_enroll(
        argsOf("driver_cloud_enroll", R"({"code":" ENROLL-OK ","uuid":" "})"));
    // Text on standard error does not spoil a success; it comes back trimmed as the warning.
    EXPECT_EQ(
        answerOf(r),
        R"({"ok":true,"warning":"Ceasul calculatorului este cu 1h0m0s înainte față de ora serverului Morvane."})");
    EXPECT_EQ(onlyRunArgs(), std::vector<std::string>({"-cloud", "-code=ENROLL-OK"}));
    EXPECT_EQ(envValue(fake_.starts()[0], "MORVANE_APP_TOKEN"), std::nullopt);

    // The success sentence with exit code 2 is still a failure, and for want of anything on
    // standard error the sentence itself becomes the error text.
    fake_.script(success + "exit 2", "-cloud");
    r = core().driver_cloud_enroll(
        argsOf("driver_cloud_enroll", R"({"uuid":" 0B5E7F9A-3C1D-4E2F-8A9B-1C2D3E4F5A6B "})"));
    EXPECT_THAT(answerOf(r),
                StartsWith(R"({"ok":false,"error":"Inrolarea Cloud a fost finalizata)"));
    std::vector<std::string> argv = fake_.starts().back()["argv"];
    // Index 0 is the program and 1 is -cloud. The UUID is trimmed but keeps its capital letters.
    EXPECT_EQ(argv.at(2), "-uuid=0B5E7F9A-3C1D-4E2F-8A9B-1C2D3E4F5A6B");

    // Two lines on standard error: the first is the driver's version line, and the answer must
    // carry the second, which tells the cause.
    fake_.script("err 2026-12-01T10:00:00Z INF Morvane versiune 2.0.1 din data 07.11.2026\n"
                 "err Inrolarea Cloud a esuat: cloud HTTP 400 (invalid_enrollment_code)\nexit 2",
                 "-cloud");
    // The expected text contains a closing bracket followed by a quote, which would end a plain
    // raw string, hence the x in its delimiter.
    EXPECT_EQ(
        answerOf(core().driver_cloud_enroll(argsOf("driver_cloud_enroll", R"({"code":"OLD"})"))),
        R"x({"ok":false,"error":"Inrolarea Cloud a esuat: cloud HTTP 400 (invalid_enrollment_code)"})x");

    // Without any output there is nothing to quote, so the fixed text is the error.
    fake_.script("exit 1", "-cloud");
    EXPECT_EQ(
        answerOf(core().driver_cloud_enroll(argsOf("driver_cloud_enroll", R"({"code":"X"})"))),
        R"({"ok":false,"error":"Înrolarea în Cloud nu a reușit."})");
    // Success and failure alike must have released the mark by now.
    EXPECT_EQ(core().mark().current(), std::nullopt);

    CommandTiming quick;
    quick.enrollment = 1s;
    // The existing core would keep its old limits, so it is dropped and the next call of core()
    // builds one with the short limit.
    core_.reset();
    fake_.script("pause", "-cloud");
    r = core(quick).driver_cloud_enroll(argsOf("driver_cloud_enroll", R"({"code":"X"})"));
    // Running out of time is an error of the call itself, whereas a failed enrollment above is an
    // answer with ok set to false.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Driverul nu a răspuns în 1 secunde.");
    EXPECT_EQ(core().mark().current(), std::nullopt);
}

// While one assistant command runs, the other assistant commands, a driver start and a device
// request are refused at once with the assistant's text.
TEST_F(Commands, TheAssistantHoldsTheRegisterForItsWholeRun) {
    // The sleep keeps the first detection alive long enough for all the refusals below to happen
    // during its run.
    fake_.script("note detecting\nsleep 1500\nout {\"ok\":true}", "-auto-configure-device");
    // The call blocks until the driver ends, so it needs its own thread. If an ASSERT leaves the
    // test early, the future's destructor still waits for that thread.
    auto first = std::async(std::launch::async, [&] {
        return core().driver_detect(argsOf("driver_detect", R"({"connection":"serial"})"));
    });
    // A record can appear only after the other thread has built the core and started the driver,
    // so from here on core() finds it ready and the mark is taken.
    ASSERT_TRUE(eventually([&] { return !fake_.records().empty(); }));
    EXPECT_EQ(core().mark().current(), RegisterUse::Wizard);
    const std::string busy = "Asistentul folosește casa. Încercați din nou după ce se termină.";
    // The arguments of all these calls are valid, so the refusal can come from the mark alone.
    EXPECT_EQ(
        core().driver_detect(argsOf("driver_detect", R"({"connection":"serial"})")).error().text(),
        busy);
    EXPECT_EQ(core()
                  .driver_verify(
                      argsOf("driver_verify", R"({"port":"COM3","equipmentType":"","baudRate":1})"))
                  .error()
                  .text(),
              busy);
    EXPECT_EQ(
        core().driver_cloud_enroll(argsOf("driver_cloud_enroll", R"({"code":"X"})")).error().text(),
        busy);
    EXPECT_EQ(core()
                  .device_request(
                      argsOf("device_request", R"({"request":{"method":"GET","path":"/status"}})"))
                  .error()
                  .text(),
              busy);
    // A driver start has its own wording, which speaks of starting the driver instead of trying
    // again.
    EXPECT_EQ(core().driver_start().error().text(),
              "Asistentul folosește casa. Driverul poate porni după ce se termină.");
    // Waits for the first detection to end; the mark may be checked for its release only after
    // this.
    EXPECT_EQ(answerOf(first.get()), R"({"ok":true})");
    EXPECT_EQ(core().mark().current(), std::nullopt);
    // The one start is the first detection, so none of the refused calls reached the driver.
    EXPECT_EQ(fake_.starts().size(), 1u);
}

TEST_F(Commands, TheAssistantIsRefusedWhileTheDriverIsStartingOrRunning) {
    // Starting: a driver that never says "ready".
    fake_.script("stop-on-eof\npause");
    // The start succeeds although the driver never reports ready, and so the state stays at
    // starting for the first round of refusals.
    ASSERT_TRUE(core().driver_start().ok());
    // Tries each of the three assistant commands with valid arguments, so that the driver's state
    // is the only reason to refuse, and checks that a refused command leaves no mark behind.
    auto refusedAll = [&](const std::string &text) {
        EXPECT_EQ(core()
                      .driver_detect(argsOf("driver_detect", R"({"connection":"serial"})"))
                      .error()
                      .text(),
                  text);
        EXPECT_EQ(core()
                      .driver_verify(argsOf("driver_verify",
                                            R"({"port":"COM3","equipmentType":"","baudRate":1})"))
                      .error()
                      .text(),
                  text);
        EXPECT_EQ(core()
                      .driver_cloud_enroll(argsOf("driver_cloud_enroll", R"({"uuid":"u"})"))
                      .error()
                      .text(),
                  text);
        EXPECT_EQ(core().mark().current(), std::nullopt);
    };
    refusedAll("Driverul pornește sau se oprește. Încercați din nou.");
    // The first driver has to be stopped before another can be started with the new script.
    core().supervisor().stop_driver();

    fake_.script("stop-on-eof\nout @mrv {\"event\":\"ready\",\"app_port\":1}\npause");
    ASSERT_TRUE(core().driver_start().ok());
    // Without this wait the commands could still meet the starting state and get the other text.
    ASSERT_TRUE(recorder_.waitForState(Kind::Running));
    refusedAll("Opriți driverul înainte: casa poate fi folosită de un singur program odată.");
    // A long run has the program as its whole argv, while the assistant's commands add options, so
    // a size of one shows that none of them was started.
    for (const auto &start : fake_.starts())
        EXPECT_EQ(start["argv"].size(), 1u) << "only long runs: " << start["argv"].dump();
}

} // namespace
} // namespace morvane::app
