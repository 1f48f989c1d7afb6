// The driver's output lines: the bounded line reader over a real pipe, event lines told from log
// lines, escape sequences, error lines and the reason drawn from the last lines of an ended driver.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "morvane/app/driver_lines.h"
#include "morvane/core/json.h"

namespace morvane::app {
namespace {

using ::testing::ElementsAre;

// Dereferences the result at once, since fields that came from parsed JSON are expected to be
// writable again. The compact text makes key order and number forms easy to compare.
std::string fieldsText(const DriverEvent &e) { return *WriteJson(e.fields); }

// ---- parse_event_line -------------------------------------------------------------------------

TEST(ParseEventLine, AReadyLineWithCarriageReturnIsAnEventWithItsOtherKeysAsFields) {
    // The line end must not get in the way of the JSON. The keys event and time move into their
    // own members and are gone from the fields; the missing message stays nullopt.
    DriverLine line = parse_event_line(
        "@mrv "
        "{\"event\":\"ready\",\"time\":\"2026-03-05T07:08:09+02:00\",\"mode\":\"embedded\"}\r\n");
    ASSERT_TRUE(line.isEvent);
    EXPECT_EQ(line.event.event, "ready");
    EXPECT_EQ(line.event.time, "2026-03-05T07:08:09+02:00");
    EXPECT_EQ(line.event.message, std::nullopt);
    EXPECT_EQ(fieldsText(line.event), R"({"mode":"embedded"})");
}

TEST(ParseEventLine, FieldsAreSortedByKeyAtEveryDepthAndKeepTheirJsonValues) {
    // Extra blanks around the object are allowed. The value of "big" is 2^64 - 1, which a double
    // could not hold exactly, so it shows that large whole numbers are not converted on the way.
    DriverLine line = parse_event_line(
        R"(@mrv  {"z":1,"event":"receipt_failed","message":"nu","a":{"y":[1,2.5,-3],"b":null},"receipt":"b.txt","big":18446744073709551615} )");
    ASSERT_TRUE(line.isEvent);
    EXPECT_EQ(line.event.message, "nu");
    EXPECT_EQ(
        fieldsText(line.event),
        R"({"a":{"b":null,"y":[1,2.5,-3]},"big":18446744073709551615,"receipt":"b.txt","z":1})");
}

// A wrong type in an optional key does not turn the event into a log line. The value is dropped
// altogether and does not reappear among the fields.
TEST(ParseEventLine, MessageAndTimeThatAreNoTextsAreDroppedAndTheRestStays) {
    DriverLine line = parse_event_line(R"(@mrv {"event":"x","message":null,"time":5,"k":true})");
    ASSERT_TRUE(line.isEvent);
    EXPECT_EQ(line.event.message, std::nullopt);
    EXPECT_EQ(line.event.time, std::nullopt);
    EXPECT_EQ(fieldsText(line.event), R"({"k":true})");
    DriverLine number = parse_event_line(R"(@mrv {"event":"x","message":12})");
    ASSERT_TRUE(number.isEvent);
    EXPECT_EQ(number.event.message, std::nullopt);
}

struct LogCase {
    // Becomes part of the test's name, so it has to be unique in the list and made of letters,
    // digits or underscores.
    const char *name;
    std::string line;
    std::string log;
};

class ParseLogLine : public ::testing::TestWithParam<LogCase> {};

TEST_P(ParseLogLine, GivesTheLogText) {
    // Every line in the list must come out as a log line, with the text it would show.
    DriverLine line = parse_event_line(GetParam().line);
    EXPECT_FALSE(line.isEvent);
    EXPECT_EQ(line.log, GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseLogLine,
    ::testing::Values(
        // A marker with no valid event keeps the whole line, escapes included.
        LogCase{"Array", "@mrv [1,2]\r\n", "@mrv [1,2]"},
        LogCase{"NotJson", "@mrv \x1b[31mready\x1b[0m", "@mrv \x1b[31mready\x1b[0m"},
        LogCase{"NumericEvent", R"(@mrv {"event":5})", R"(@mrv {"event":5})"},
        LogCase{"NoEvent", R"(@mrv {"message":"x"})", R"(@mrv {"message":"x"})"},
        LogCase{"TrailingText", R"(@mrv {"event":"ready"} x)", R"(@mrv {"event":"ready"} x)"},
        LogCase{"TwoObjects", R"(@mrv {"event":"a"}{"event":"b"})",
                R"(@mrv {"event":"a"}{"event":"b"})"},
        // Without the marker's blank, or shorter than the marker: a log line without escapes.
        LogCase{"NoBlank", R"(@mrv{"event":"ready"})", R"(@mrv{"event":"ready"})"},
        LogCase{"Short", "@mrv", "@mrv"},
        LogCase{"Coloured", "\x1b[32mINF\x1b[0m pornit\r\n", "INF pornit"},
        LogCase{"OnlyLineEnds", "\r\n\r\r\n", ""},
        LogCase{"CaseOfTheMarker", R"(@MRV {"event":"ready"})", R"(@MRV {"event":"ready"})"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- strip_ansi --------------------------------------------------------------------------------

TEST(StripAnsi, RemovesEscapeSequences) {
    // The letter that ends the sequence goes with it, here the m. Some literals below are split in
    // two because a hex escape would otherwise swallow a following letter such as b.
    EXPECT_EQ(strip_ansi("a \x1b[1;31mcuvânt\x1b[0m b"), "a cuvânt b");
    // A sequence without its letter takes the rest of the text.
    EXPECT_EQ(strip_ansi("text\x1b[12"), "text");
    // ESC followed by anything but "[" loses only the ESC; a second ESC is a new one.
    EXPECT_EQ(strip_ansi("a\x1b"
                         "b"),
              "ab");
    // The first ESC is dropped alone and the second opens a sequence that ends at K, so "ab"
    // remains.
    EXPECT_EQ(strip_ansi("a\x1b\x1b[2Kb"), "ab");
    EXPECT_EQ(strip_ansi("end\x1b"), "end");
    // Characters outside ASCII inside a sequence are dropped with it.
    EXPECT_EQ(strip_ansi("\x1b[\xc8\x9b"
                         "1mx"),
              "x");
}

// ---- is_error_line -----------------------------------------------------------------------------

TEST(IsErrorLine, FindsTheErrorWordsInAnyCase) {
    // The words are found at the start, in the middle or at the end of a line, and punctuation or
    // further letters may follow, as in "errors?". What counts is that the word begins there:
    // "transfer" and "terra" hold the letters inside.
    for (const char *line : {"err deschidere port", "2026-03-05T07:08:09Z ERR problema",
                             "FTL oprire", "Eroare la citire", "un ERROR aici", "x pnc y",
                             "a  Ftl  b", "panic: error", "errors?", "err"})
        EXPECT_TRUE(is_error_line(line)) << line;
    // A word that only ends in err, and words that hold its letters, are not error words.
    for (const char *line :
         {"transfer reușit", "interrupt", "INF totul e bine", "deferr x", "", "er r", "terra"})
        EXPECT_FALSE(is_error_line(line)) << line;
}

// ---- summarize_driver_log ----------------------------------------------------------------------

TEST(SummarizeDriverLog, TheStopRequestAndExitCodeThreeComeFirst) {
    // The arguments are whether a stop was requested, the exit code, the signal and the last
    // lines. A requested stop wins over exit code 3, and code 3 wins over an error line.
    EXPECT_EQ(summarize_driver_log(true, 3, 0, {"ERR x"}), StopReason::Requested());
    EXPECT_EQ(summarize_driver_log(true, std::nullopt, 9, {}), StopReason::Requested());
    EXPECT_EQ(summarize_driver_log(false, 3, 0, {"ERR x"}), StopReason::NeedsConfiguration());
    EXPECT_EQ(summarize_driver_log(false, 1, 0, {}),
              StopReason::Failed(1, "Driverul s-a oprit fără mesaj."));
    EXPECT_EQ(summarize_driver_log(false, std::nullopt, 0, {"  ", "\t"}),
              StopReason::Failed(std::nullopt, "Driverul s-a oprit fără mesaj."));
}

TEST(SummarizeDriverLog, ADriverEndedByASignalIsToldAsThat) {
    // The signal decides before the lines do: the ERR line is there and is ignored.
    EXPECT_EQ(summarize_driver_log(false, std::nullopt, SIGKILL, {"ERR o eroare", "INF linia"}),
              StopReason::Failed(std::nullopt, "Driverul a fost oprit de semnalul 9 (SIGKILL)."));
    EXPECT_EQ(summarize_driver_log(false, std::nullopt, SIGSEGV, {}),
              StopReason::Failed(std::nullopt, "Driverul a fost oprit de semnalul 11 (SIGSEGV)."));
    // A number without a known name still gives a message, with the word for unknown in the
    // brackets.
    EXPECT_EQ(
        summarize_driver_log(false, std::nullopt, 200, {}),
        StopReason::Failed(std::nullopt, "Driverul a fost oprit de semnalul 200 (necunoscut)."));
    // Asked to stop and killed at the grace: still Requested.
    EXPECT_EQ(summarize_driver_log(true, std::nullopt, SIGKILL, {}), StopReason::Requested());
}

struct SummaryCase {
    const char *name;
    std::vector<std::string> lines;
    std::string message;
};

class Summary : public ::testing::TestWithParam<SummaryCase> {};

// Exit code 1, no signal and no requested stop are fixed here, so the message can come from the
// lines alone.
TEST_P(Summary, DrawsTheMessage) {
    EXPECT_EQ(summarize_driver_log(false, 1, 0, GetParam().lines),
              StopReason::Failed(1, GetParam().message));
}

// The last error line is chosen, or else the last line that is not blank; then colours, time stamp
// and level are removed. What stands before "error=" loses its trailing blanks, colons and
// exclamation marks and is joined to the value: "Problema... :! error=cauza" becomes
// "Problema...", then "Problema... : cauza" under the rule the expected text shows. A line without
// a recognised stamp or level stays whole, as "12 ERR nu" does.
INSTANTIATE_TEST_SUITE_P(
    Lines, Summary,
    ::testing::Values(
        SummaryCase{
            "ConsoleLineWithQuotedError",
            {"2026-03-05T07:08:09+02:00 INF pornire",
             "2026-03-05T07:08:10+02:00 ERR problema deschidere port serial: "
             "error=\"open /dev/ttyUSB0: no such file or directory\"",
             "Inchidere fisier de log..."},
            "problema deschidere port serial: open /dev/ttyUSB0: no such file or directory"},
        SummaryCase{
            "LastErrorLineWins", {"ERR prima", "ERR a doua error=x", "INF dupa"}, "a doua: x"},
        SummaryCase{"NoErrorLineTakesTheLastNonBlank",
                    {"INF unu", "2026-01-01T00:00:00Z WRN doi", "   "},
                    "doi"},
        SummaryCase{"ColoursAndBlanksGo",
                    {"  \x1b[90m2026-01-01T10:00:00Z\x1b[0m \x1b[31mERR\x1b[0m  Cădere!  "},
                    "Cădere!"},
        SummaryCase{"EmptyErrorValueGivesThePrefixAlone",
                    {"ERR Problema la conectarea dispozitivului! error= x"},
                    "Problema la conectarea dispozitivului"},
        SummaryCase{"PrefixLosesItsTrailingMarks",
                    {"ERR Problema... :! error=cauza"},
                    "Problema... : cauza"},
        SummaryCase{
            "UnquotedValueEndsAtABlank", {"FTL oprire error=timeout după"}, "oprire: timeout"},
        SummaryCase{"QuotedValueRunsToTheLastQuoteAndUnescapes",
                    {R"(ERR x error="a \"b\" c" port="p")"},
                    R"(x: a "b" c" port="p)"},
        SummaryCase{
            "QuotedValueWithoutClosingQuote", {R"(ERR x error="fără capăt)"}, "x: fără capăt"},
        SummaryCase{"NotATimeStamp", {"12 ERR nu"}, "12 ERR nu"},
        SummaryCase{"LevelNeedsItsBlank", {"ERRx y"}, "ERRx y"},
        SummaryCase{"LowerCaseLevelStays", {"err minuscul"}, "err minuscul"},
        SummaryCase{"TimeStampAlone", {"2026-01-01T00:00:00Z"}, "2026-01-01T00:00:00Z"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- read_output_line --------------------------------------------------------------------------

// The lines a reader gives for what a writer thread puts into a real pipe.
std::vector<std::string> linesOf(const std::string &written) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Writing needs its own thread: a pipe holds a limited amount, and the long inputs below would
    // block a writer that nobody reads from.
    std::thread writer([&] {
        size_t done = 0;
        while (done < written.size()) {
            // A write to a pipe may take fewer bytes than asked, so the loop goes on from where it
            // stopped. Closing the write end afterwards is what gives the reader its end of
            // stream.
            ssize_t n = ::write(fds[1], written.data() + done, written.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::close(fds[1]);
    });
    OutputStream stream(fds[0]);
    std::vector<std::string> lines;
    // The loop tests whether there is a line, not whether it has text, so empty lines are
    // collected and nullopt alone ends it.
    while (auto line = read_output_line(stream))
        lines.push_back(*line);
    // The thread refers to the local descriptors and to the caller's text, so it must have ended
    // before the function returns.
    writer.join();
    ::close(fds[0]);
    return lines;
}

TEST(ReadOutputLine, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
    // Of "\r\r\n" one carriage return goes with the line feed and the other stays as text. The
    // last line counts without a line feed, but an empty stream gives no line at all.
    EXPECT_THAT(linesOf("a\nb\r\n\r\r\n\nlast"), ElementsAre("a", "b", "\r", "", "last"));
    EXPECT_THAT(linesOf(""), ElementsAre());
    EXPECT_THAT(linesOf("\n"), ElementsAre(""));
}

TEST(ReadOutputLine, ALongLineKeepsItsFirstBytesAndTheMarkOnceAndTheNextLineFollows) {
    // The limit is 32768 bytes. Of these 40000 the last 7232 are thrown away up to the line feed,
    // so they do not show up as a line of their own.
    std::string first(40000, 'a');
    // The last line is over the limit too and has no line feed, so the cut must also work when the
    // stream simply ends.
    auto lines = linesOf(first + "\n" + "urmatoarea\n" + std::string(100000, 'b'));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(32768, 'a') + " [\xe2\x80\xa6]");
    EXPECT_EQ(lines[1], "urmatoarea");
    EXPECT_EQ(lines[2], std::string(32768, 'b') + " [\xe2\x80\xa6]");
    // Exactly the limit is no long line.
    auto exact = linesOf(std::string(32768, 'c') + "\n");
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0], std::string(32768, 'c'));
}

TEST(ReadOutputLine, InvalidUtf8BecomesTheReplacementCharacter) {
    // The two bad bytes in a row give a single replacement character. A lead byte cut off by the
    // line feed is replaced as well, without taking the line feed with it, and the valid pair in
    // the last line is untouched.
    EXPECT_THAT(linesOf("a\xff\xfe"
                        "b\nc\xc3\n\xc8\x9b\n"),
                ElementsAre("a\xef\xbf\xbd"
                            "b",
                            "c\xef\xbf\xbd", "\xc8\x9b"));
}

TEST(ReadOutputLine, AReadInterruptedByASignalIsRetried) {
    // A handler without SA_RESTART makes the blocked read fail with EINTR.
    struct sigaction action {
    }, previous{};
    // The handler does nothing, but it has to exist: the default action of SIGUSR1 would end the
    // whole test process.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::optional<std::string> got;
    pthread_t reader{};
    std::atomic<bool> started{false};
    std::thread t([&] {
        reader = pthread_self();
        // Set after the thread's handle is stored, so that the main thread reads the handle only
        // once it is valid.
        started = true;
        OutputStream stream(fds[0]);
        got = read_output_line(stream);
    });
    while (!started)
        std::this_thread::yield();
    // Gives the thread time to block in its read; a signal that came earlier would interrupt
    // nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Sends the signal to the reading thread in particular, since one sent to the process could be
    // handled by another thread.
    pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The text is written after the signal, so it can arrive only if the reader went back to
    // reading instead of taking the interruption for the end.
    ASSERT_EQ(::write(fds[1], "dupa semnal\n", 12), 12);
    t.join();
    EXPECT_EQ(got, "dupa semnal");
    ::close(fds[0]);
    ::close(fds[1]);
    // Handlers belong to the whole process, so the earlier one is put back for the tests that
    // follow.
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(ReadOutputLine, TheCancelDescriptorEndsTheStream) {
    int data[2], cancel[2];
    ASSERT_EQ(::pipe2(data, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(cancel, O_CLOEXEC), 0);
    // There is no line feed and the write end stays open, so without the cancel descriptor the
    // reader would wait for ever.
    ASSERT_EQ(::write(data[1], "partial", 7), 7);
    std::optional<std::string> first, second;
    std::thread t([&] {
        // The second descriptor is watched beside the data, and one byte on it is enough to end
        // the stream.
        OutputStream stream(data[0], cancel[0]);
        first = read_output_line(stream);
        second = read_output_line(stream);
    });
    // Leaves the thread time to take in the partial text and wait for more before the cancel
    // arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::write(cancel[1], "x", 1), 1);
    t.join();
    // What had been read before the cancel is still handed out as a last line; the next call then
    // reports the end.
    EXPECT_EQ(first, "partial");
    EXPECT_EQ(second, std::nullopt);
    for (int fd : {data[0], data[1], cancel[0], cancel[1]})
        ::close(fd);
}

} // namespace
} // namespace morvane::app
