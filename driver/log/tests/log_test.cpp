/*
 * Checks the logger at three depths. The first tests call the console formatter directly, with
 * hand-built field lists and a fixed time stamp. The fixture tests then write records through a
 * real logger to a pipe and to a file in a temporary folder, and read both back. The last tests
 * start a separate probe process per run and judge its exit code, its output streams and the log
 * file it left behind. A fatal record would normally end the process, so the fixture swaps that
 * ending for a counter, while the probe keeps the real one.
 */
#include "morvane/log/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>

#include "morvane/core/clock.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/text.h"
#include "morvane/testing/child_process.h"
#include "morvane/testing/pipes.h"
#include "morvane/testing/temp_dir.h"

namespace morvane {
namespace {

using morvane::testing::SplitLines;
using morvane::testing::TestPipe;
namespace fs = std::filesystem;

using morvane::testing::TempDir;

// A file that cannot be opened gives an empty text, not an error, so a missing log shows up as a
// wrong line count in the caller.
std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Removes just the colour sequences, those ending in "m"; another escape sequence, such as a
// screen clear, stays in the text and fails the comparison.
std::string StripColours(const std::string &s) {
    return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), "");
}

// Gives the keys in the order the parser kept them, so a test can check field order. A line that
// does not parse is recorded as a failure and gives an empty list, and the test goes on.
std::vector<std::string> KeysOf(const std::string &jsonLine) {
    std::vector<std::string> keys;
    auto node = ParseJson(jsonLine);
    EXPECT_TRUE(node.ok()) << jsonLine;
    if (node.ok()) {
        for (const auto &[k, v] : node->members) {
            keys.push_back(k);
        }
    }
    return keys;
}

const std::string kTm = "2026-03-05T07:08:09+02:00";

// Lays the fields out as a written record has them: level, own fields in call order, time, then
// message. An empty message adds no "msg" field, so the warn case with port COM1 holds lvl, port
// and tm.
JsonObject Record(const char *lvl, JsonObject own, std::string msg) {
    JsonObject fields{{"lvl", lvl}};
    for (auto &f : own) {
        fields.push_back(std::move(f));
    }
    fields.emplace_back("tm", kTm);
    if (!msg.empty()) {
        fields.emplace_back("msg", msg);
    }
    return fields;
}

TEST(ConsoleLine, FormatsTimeLevelMessageAndFields) {
    struct Case {
        const char *name;
        LogLevel level;
        JsonObject fields;
        std::string want;
    };
    const Case cases[] = {
        {"debug", LogLevel::Debug, Record("debug", {}, "Pornire"), kTm + " DBG Pornire\n"},
        {"info", LogLevel::Info, Record("info", {}, "Pornire"), kTm + " INF Pornire\n"},
        {"warn without message", LogLevel::Warn, Record("warn", {{"port", "COM1"}}, ""),
         kTm + " WRN port=COM1\n"},
        {"error first, then port", LogLevel::Error,
         Record("error", {{"error", "nu merge"}, {"port", "COM1"}}, "Eroare"),
         kTm + " ERR Eroare error=\"nu merge\" port=COM1\n"},
        {"port added before error", LogLevel::Fatal,
         Record("fatal", {{"port", "COM1"}, {"error", "x"}}, "Oprit"),
         kTm + " FTL Oprit error=x port=COM1\n"},
        {"fields sorted by byte order", LogLevel::Info,
         Record("info", {{"b", 1}, {"a", 2}, {"Z", 3}}, "m"), kTm + " INF m Z=3 a=2 b=1\n"},
        {"texts quoted when needed", LogLevel::Info,
         Record("info",
                {{"a", "back\\slash"},
                 {"b", "say \"x\""},
                 {"c", "tab\there"},
                 {"d", "\xc4\x83"},
                 {"e", "\x01"},
                 {"f", "plain-text_1.2:x"},
                 {"g", ""},
                 {"h", "a=b"}},
                ""),
         kTm + " INF a=\"back\\\\slash\" b=\"say \\\"x\\\"\" c=\"tab\\there\" d=\"\xc4\x83\" "
               "e=\"\\x01\" f=plain-text_1.2:x g= h=a=b\n"},
        {"other values in JSON form", LogLevel::Info,
         Record("info",
                {{"i", -5},
                 {"u", uint64_t{7}},
                 {"f", 1.5},
                 {"t", true},
                 {"n", nullptr},
                 {"l", Json::array({1, "a b"})},
                 {"o", Json::object({{"k", "<v>"}})}},
                "m"),
         kTm + " INF m f=1.5 i=-5 l=[1,\"a b\"] n=null o={\"k\":\"\\u003cv\\u003e\"} t=true u=7\n"},
        {"message kept as it is", LogLevel::Info, Record("info", {}, "Receipt [abc] - gata \"ok\""),
         kTm + " INF Receipt [abc] - gata \"ok\"\n"},
        // A file name in a message cannot end the line, forge a record or drive the terminal.
        {"message with control characters escaped", LogLevel::Info,
         Record("info", {{"fisier", "b\nc"}},
                "Bonul a\n2026-03-05T07:08:09+02:00 ERR fals\r\x1b[2J\x7f\xc2\x9b\xff\\n.inp"),
         kTm + " INF Bonul a\\n2026-03-05T07:08:09+02:00 ERR fals\\r\\x1b[2J\\x7f\\u009b\\xff"
               "\\\\n.inp fisier=\"b\\nc\"\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ConsoleLine(c.level, c.fields, false), c.want) << c.name;
        // The coloured form must hold at least one escape byte and, once stripped, equal the plain
        // form, so colour can change neither text nor spacing.
        std::string coloured = ConsoleLine(c.level, c.fields, true);
        EXPECT_NE(coloured.find('\x1b'), std::string::npos) << c.name;
        EXPECT_EQ(StripColours(coloured), c.want) << c.name;
    }
}

// A logger on a console pipe and a log file in a temporary folder.
class LoggerOutputs : public ::testing::Test {
protected:
    // Each call opens the same file again, so records of several loggers in one test collect there
    // in order. The logger keeps a pointer to the fixture's clock and its fatal action captures
    // the fixture, so it must not outlive the test body.
    Logger make(LogLevel level, int consoleFd) {
        auto fd = OpenLogFile((dir_.path() / "morvane.log").string());
        EXPECT_TRUE(fd.ok());
        Logger logger = NewLogger(level, {consoleFd, fd.ok() ? *fd : -1, false}, &clock_);
        // With this action in place a fatal record returns to the test, which can then check what
        // was written.
        logger.setFatalAction([this] { ++fatalEnds_; });
        return logger;
    }
    // Reads the file afresh on each call, while the logger may still be in use, so a record has to
    // be on disk as soon as its msg call returns.
    std::vector<std::string> fileLines() {
        return SplitLines(ReadFile(dir_.path() / "morvane.log"));
    }
    // The tests leave the fake clock alone, so this one text matches the stamp of each record
    // written before or after the call.
    std::string tm() { return rfc3339Local(clock_.systemNow()); }

    TempDir dir_;
    FakeClock clock_;
    TestPipe console_;
    int fatalEnds_ = 0;
};

TEST_F(LoggerOutputs, EveryLevelInBothForms) {
    Logger logger = make(LogLevel::Debug, console_.writeFd);
    logger.debug().str("port", "COM1").msg("d");
    logger.info().i64("n", 3).msg("i");
    logger.warn().msg("w");
    logger.error().err(Error("nu merge")).msg("e");
    logger.fatal().msg("f");
    // Counts one end for five records: the levels below fatal must not trigger the action.
    EXPECT_EQ(fatalEnds_, 1);

    const std::string t = tm();
    EXPECT_EQ(console_.readAvailable(), t + " DBG d port=COM1\n" + t + " INF i n=3\n" + t +
                                            " WRN w\n" + t + " ERR e error=\"nu merge\"\n" + t +
                                            " FTL f\n");
    EXPECT_EQ(fileLines(),
              (std::vector<std::string>{
                  R"({"lvl":"debug","port":"COM1","tm":")" + t + R"(","msg":"d"})",
                  R"({"lvl":"info","n":3,"tm":")" + t + R"(","msg":"i"})",
                  R"({"lvl":"warn","tm":")" + t + R"(","msg":"w"})",
                  R"({"lvl":"error","error":"nu merge","tm":")" + t + R"(","msg":"e"})",
                  R"({"lvl":"fatal","tm":")" + t + R"(","msg":"f"})",
              }));
}

TEST_F(LoggerOutputs, RecordsBelowTheLevelReachNeitherOutput) {
    Logger logger = make(LogLevel::Error, console_.writeFd);
    logger.debug().msg("d");
    logger.info().msg("i");
    logger.warn().msg("w");
    logger.error().msg("e");
    logger.fatal().msg("f");
    auto console = SplitLines(console_.readAvailable());
    // A fatal stop of the test here, since the lines below index into the list and would read past
    // its end if a record were lost.
    ASSERT_EQ(console.size(), 2u);
    EXPECT_TRUE(endsWith(console[0], " ERR e"));
    EXPECT_TRUE(endsWith(console[1], " FTL f"));
    auto file = fileLines();
    ASSERT_EQ(file.size(), 2u);
    EXPECT_NE(file[0].find(R"("lvl":"error")"), std::string::npos);
    EXPECT_NE(file[1].find(R"("lvl":"fatal")"), std::string::npos);
}

// The same two fields are added in both orders: the file keeps the order of the calls, while the
// console puts the error first both times.
TEST_F(LoggerOutputs, FieldOrderInTheFileAndErrorFirstOnTheConsole) {
    Logger logger = make(LogLevel::Info, console_.writeFd);
    logger.info().err(Error("x")).str("port", "COM1").msg("a");
    logger.info().str("port", "COM1").err(Error("x")).msg("b");
    auto file = fileLines();
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(KeysOf(file[0]), (std::vector<std::string>{"lvl", "error", "port", "tm", "msg"}));
    EXPECT_EQ(KeysOf(file[1]), (std::vector<std::string>{"lvl", "port", "error", "tm", "msg"}));
    auto console = SplitLines(console_.readAvailable());
    ASSERT_EQ(console.size(), 2u);
    EXPECT_TRUE(endsWith(console[0], " INF a error=x port=COM1"));
    EXPECT_TRUE(endsWith(console[1], " INF b error=x port=COM1"));
}

TEST_F(LoggerOutputs, FailedConsoleDoesNotKeepRecordsFromTheFile) {
    struct Case {
        const char *name;
        bool closedPipe;
    };
    // Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process, so
    // reaching the file checks also shows that the signal did no such thing.
    for (const Case c : {Case{"reader gone", true}, Case{"no console", false}}) {
        TestPipe pipe;
        int fd = -1;
        if (c.closedPipe) {
            pipe.closeRead();
            fd = pipe.writeFd;
        }
        Logger logger = make(LogLevel::Info, fd);
        logger.error().str("name", c.name).msg("inca in fisier");
    }
    auto file = fileLines();
    // One record from each turn of the loop; the second logger appended to the file instead of
    // replacing it.
    ASSERT_EQ(file.size(), 2u);
    EXPECT_NE(file[0].find("reader gone"), std::string::npos);
    EXPECT_NE(file[1].find("no console"), std::string::npos);
}

TEST_F(LoggerOutputs, UnopenedFileWritesOnlyTheConsole) {
    Logger logger = NewLogger(LogLevel::Info, {console_.writeFd, -1, false}, &clock_);
    logger.info().msg("doar consola");
    EXPECT_EQ(console_.readAvailable(), tm() + " INF doar consola\n");
}

TEST(OpenLogFile, CreatesWithMode0644AndAppends) {
    TempDir dir;
    fs::path path = dir.path() / "morvane.log";
    // The umask can be read only by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process, so a file created by another thread in between would get wider
    // permissions.
    mode_t mask = ::umask(0);
    ::umask(mask);
    auto created = OpenLogFile(path.string());
    ASSERT_TRUE(created.ok());
    ::close(*created);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The system removes the umask bits from the requested mode: with 022 the file gets 0644, with
    // 077 it gets 0600. The 0777 mask drops the file type bits from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

    { std::ofstream(path) << "{\"lvl\":\"info\",\"msg\":\"vechi\"}\n"; }
    // This time the file already holds a line, which must survive the open and stay ahead of the
    // new record.
    auto fd = OpenLogFile(path.string());
    ASSERT_TRUE(fd.ok());
    FakeClock clock;
    {
        Logger logger = NewLogger(LogLevel::Info, {-1, *fd, false}, &clock);
        logger.info().msg("nou");
    }
    auto lines = SplitLines(ReadFile(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"lvl\":\"info\",\"msg\":\"vechi\"}");
    EXPECT_NE(lines[1].find("\"msg\":\"nou\""), std::string::npos);

    // The parent folder does not exist and is not created; the open reports an error whose text
    // names the cause.
    auto missing = OpenLogFile((dir.path() / "nu-exista" / "morvane.log").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().text().find("no such file or directory"), std::string::npos);
}

// The driver's own set-up runs in child processes: the colours and the event lines follow
// MORVANE_APP, which is fixed when a process starts.
struct ProbeRun {
    morvane::testing::ChildResult result;
    // The text of the log, not its path: the folder belongs to the run and is gone from scope when
    // the result is used.
    std::string logFile;
};

// Runs the probe once in a folder of its own, where it creates its log by a relative name. An
// absent `app` means MORVANE_APP is not set at all, which differs from setting it to an empty
// text.
ProbeRun RunProbe(const std::string &mode, std::optional<std::string> app,
                  bool closedStderr = false,
                  std::chrono::milliseconds stdoutReadDelay = std::chrono::milliseconds(0)) {
    TempDir dir;
    morvane::testing::Child::Options options;
    options.args = {LOG_PROBE_PATH, mode};
    options.dir = dir.path();
    options.inheritEnv = true;
    options.closedStderr = closedStderr;
    options.outputReadDelay = stdoutReadDelay;
    if (app) {
        options.env.push_back("MORVANE_APP=" + *app);
    } else {
        // The child inherits the environment of the test run, so a value set there has to be taken
        // out or the colour check would depend on who runs the tests.
        options.unset.push_back("MORVANE_APP");
    }
    ProbeRun run;
    run.result = morvane::testing::RunChild(options);
    // Must come after the child has ended and before this function returns, while the temporary
    // folder is still held.
    run.logFile = ReadFile(dir.path() / "morvane.log");
    return run;
}

TEST(DriverLogger, ColoursOnlyOutsideApplicationMode) {
    auto app = RunProbe("levels", "1");
    EXPECT_EQ(app.result.exitCode, 0) << app.result.err;
    EXPECT_EQ(app.result.err.find('\x1b'), std::string::npos) << app.result.err;
    auto appLines = SplitLines(app.result.err);
    ASSERT_EQ(appLines.size(), 4u) << app.result.err;
    const char *letters[] = {" DBG ", " INF ", " WRN ", " ERR "};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NE(appLines[i].find(letters[i]), std::string::npos) << appLines[i];
    }
    EXPECT_EQ(SplitLines(app.logFile).size(), 4u);

    auto plain = RunProbe("levels", std::nullopt);
    EXPECT_EQ(plain.result.exitCode, 0) << plain.result.err;
    EXPECT_NE(plain.result.err.find('\x1b'), std::string::npos);
    // Apart from the colours, the two forms agree (the time stamps may differ).
    auto strip = [](const std::string &s) { return s.substr(s.find(' ')); };
    auto plainLines = SplitLines(StripColours(plain.result.err));
    ASSERT_EQ(plainLines.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        // Compares from the first space on, so the stamp is cut off and a line such as "<time> WRN
        // avertisment" is reduced to " WRN avertisment".
        EXPECT_EQ(strip(plainLines[i]), strip(appLines[i]));
    }
}

TEST(DriverLogger, FatalRecordFlushesEventLinesAndExitsWithOne) {
    // The reader starts late, so most event lines are still queued when the fatal record comes.
    auto run = RunProbe("fatal", "1", false, std::chrono::milliseconds(100));
    // The probe returns 5 if the fatal call comes back and 2 for an unknown mode, so 1 shows that
    // the fatal record itself ended the process.
    EXPECT_EQ(run.result.exitCode, 1) << run.result.err;
    size_t events = 0;
    for (const auto &line : SplitLines(run.result.out)) {
        events += startsWith(line, "@mrv {\"event\":\"tick\"") ? 1 : 0;
    }
    // At about 1 KiB each, 200 lines far exceed the usual 64 KiB pipe of Linux, so the full count
    // is reached only if the process waits for the late reader before it ends.
    EXPECT_EQ(events, 200u);
    auto console = SplitLines(run.result.err);
    ASSERT_EQ(console.size(), 1u) << run.result.err;
    EXPECT_TRUE(endsWith(console[0], " FTL oprire fortata error=\"port inchis\""));
    auto file = SplitLines(run.logFile);
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(KeysOf(file[0]), (std::vector<std::string>{"lvl", "error", "tm", "msg"}));
}

// The levels mode has no fatal record, so exit code 0 means the probe ran to its normal end
// although its console writes had nowhere to go.
TEST(DriverLogger, ClosedStandardErrorKeepsTheFileAndTheProcess) {
    auto run = RunProbe("levels", "1", true);
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(SplitLines(run.logFile).size(), 4u);
}

} // namespace
} // namespace morvane
