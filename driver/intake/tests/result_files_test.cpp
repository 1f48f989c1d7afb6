/*
 * Runs the step that prints one already taken receipt file, with a scripted device result, then
 * checks what it leaves behind: the executed copy, the response file, the optional receipt-number
 * file, log lines and failure events. A test sets the fixture's `answer`, calls `runOn`, and
 * builds the expected file names from the `stamp` that call stored. Two tests also listen through
 * inotify, because the order and manner in which files appear cannot be seen from the final
 * folders. The remaining tests call the helpers behind the step directly: the move to the executed
 * folder, the choice of failure reason and the event writer.
 */
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "intake_fixture.h"
#include "morvane/intake/receipt_events.h"
#include "morvane/util/dates.h"

namespace morvane::intake::testing {
namespace {

// Sets the file-creation mask for one test.
struct UmaskScope {
    // umask returns the mask it replaces, so one call both sets the new mask and saves the old
    // one.
    explicit UmaskScope(mode_t mask) : old(::umask(mask)) {}
    // The mask belongs to the whole process; left in place, it would change the modes of files
    // made by later tests.
    ~UmaskScope() { ::umask(old); }
    mode_t old;
};

class ResultFilesTest : public IntakeFixture {
protected:
    // Drops `name` into the scan directory as if taken, runs the step on it.
    bool runOn(const std::string &name, const std::string &text, bool nrb = false) {
        // The time inside this name is fixed text. Result files are named from the listed name and
        // `stamp`, not from this one.
        working = (scan() / (name + "_2025_03_01_10_15_30_000.preluat")).string();
        writeFile(working, text);
        // Read before the step runs, since `answer` may move the clock: result files carry the
        // time at which processing began.
        stamp = DateTimeNowInFileFormat(clock_);
        // The result tells whether the receipt printed, not whether its files were written: it
        // stays true when the executed or response folder is missing.
        return procesareFisierBon(processing(nrb), text,
                                  {.workingPath = working,
                                   .listedName = name,
                                   .executedDir = executed().string(),
                                   .responseDir = response().string(),
                                   .receiptId = "rid123456"},
                                  logger_);
    }
    std::vector<nlohmann::json> failures() {
        std::vector<nlohmann::json> out;
        // Five characters precede the JSON on an event line. A line that does not parse throws and
        // so fails the test.
        for (const auto &line : eventLines())
            out.push_back(nlohmann::json::parse(line.substr(5)));
        return out;
    }
    // Overwritten by each `runOn`, so after several runs they describe the last one.
    std::string working, stamp;
};

TEST_F(ResultFilesTest, PrintedSaleLeavesExecutedCopyResponseAndNumberFileWithOneStamp) {
    answer = [&](const std::string &) {
        // Sets the end of the run 1.5 s after its start, so a file name stamped at the end would
        // not match `stamp`.
        clock_.advance(std::chrono::milliseconds(1500)); // the receipt takes time on the device
        return PrintedSale("12", "345");
    };
    const std::string text = "S,1,______,_,__;Paine;2.50;1;1;1;1;0;0;BUC;\r\nT,1,______,_,__;\r\n";
    ASSERT_TRUE(runOn("bon.inp", text, true));

    EXPECT_EQ(NamesIn(executed()), std::vector<std::string>{"bon.inp_" + stamp + ".txt"});
    // The executed copy holds the receipt as it came in, with its underscore fields still
    // unfilled.
    EXPECT_EQ(readFile(executed() / ("bon.inp_" + stamp + ".txt")), text);
    EXPECT_EQ(NamesIn(response()),
              (std::vector<std::string>{"bon.inp_" + stamp + ".nrb", "bon.inp_" + stamp + ".txt"}));
    // Here the fields are filled: `S,1,______,_,__` comes back as `S,1,XY123456,1,Ok`, and the T
    // line gets number 2.
    EXPECT_EQ(readFile(response() / ("bon.inp_" + stamp + ".txt")),
              "S,1,XY123456,1,Ok;Paine;2.50;1;1;1;1;0;0;BUC;\r\nT,1,XY123456,2,Ok;\r\n");
    // The clock is read again here, after the advance, so the time inside the file is 1.5 s later
    // than the one in its name.
    EXPECT_EQ(readFile(response() / ("bon.inp_" + stamp + ".nrb")),
              "OK;Z=12|NR=345|UNIQUE_ID=bon.inp|" + DateTimeNowInFileFormat(clock_));
    EXPECT_TRUE(NamesIn(scan()).empty());
    EXPECT_EQ(log_->count("Receipt [rid123456] - Bon tiparit cu succes!"), 1u);
    EXPECT_TRUE(eventLines().empty());
}

TEST_F(ResultFilesTest, NumberFileOnlyForAPrintedSaleWhenAskedFor) {
    // Each case lacks exactly one of the three conditions: the setting, a sale, or success.
    struct Case {
        const char *name;
        ReceiptRunResult result;
        bool nrb;
    } cases[] = {{"sale, setting off", PrintedSale(), false},
                 {"no sale lines", Printed(), true},
                 {"sale that failed",
                  [] {
                      // Keeps everything a printed sale returns and flips the success flag alone,
                      // so a missing number file can only be due to that flag.
                      auto r = PrintedSale();
                      r.BonExecutatCuSucces = false;
                      return r;
                  }(),
                  true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        answer = [&](const std::string &) { return c.result; };
        // The result is not asserted, because the last case is a receipt that fails.
        runOn("bon.inp", "x\r\n", c.nrb);
        for (const auto &name : NamesIn(response()))
            EXPECT_FALSE(name.ends_with(".nrb")) << name;
        // A new second gives the next run its own file names. The folder is not emptied, so each
        // check also covers the files of earlier runs.
        clock_.advance(std::chrono::seconds(1));
    }
}

TEST_F(ResultFilesTest, FailedReceiptGetsItsFilesAndTheEvent) {
    answer = [](const std::string &) {
        return Failed({"S,1,XY123456,1,Ok;Paine;", "S,1,XY123456,2,Er-1005;Lapte;,TVA_INCORECT",
                       "T,1,XY123456,3,Ok;"},
                      "S,1,XY123456,2,Er-1005;Lapte;,TVA_INCORECT");
    };
    EXPECT_FALSE(runOn("bon.inp", "three lines\r\n"));

    // The three result lines come first, each ended by CRLF, then the remark as a line of its own.
    // The Er-1005 text therefore appears twice.
    EXPECT_EQ(readFile(response() / ("bon.inp_" + stamp + ".txt")),
              "S,1,XY123456,1,Ok;Paine;\r\nS,1,XY123456,2,Er-1005;Lapte;,TVA_INCORECT\r\nT,1,"
              "XY123456,3,Ok;\r\n"
              "S,1,XY123456,2,Er-1005;Lapte;,TVA_INCORECT\r\n");
    // A failed receipt is moved to the executed folder too, so it does not stay in the scan
    // directory to be met again.
    EXPECT_EQ(NamesIn(executed()), std::vector<std::string>{"bon.inp_" + stamp + ".txt"});
    auto events = failures();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "receipt_failed");
    EXPECT_EQ(events[0]["message"],
              "Bonul nu a fost tipărit. S,1,XY123456,2,Er-1005;Lapte;,TVA_INCORECT");
    EXPECT_EQ(events[0]["source"], "fisier");
    EXPECT_EQ(events[0]["receipt"], "bon.inp");
    // The log text is written without diacritics ("tiparit") while the event message has them
    // ("tipărit"); the two strings are not interchangeable.
    auto failed = log_->find("Receipt [rid123456] - Bonul nu a fost tiparit!");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, LogLevel::Error);
    EXPECT_EQ(log_->count("S,1,XY123456,2,Er-1005;Lapte;,TVA_INCORECT"), 1u);
}

TEST_F(ResultFilesTest, FailedCloudCommandFileIsCloudAndItsResponseIsPrivate) {
    // With an empty mask nothing is stripped from the mode, so 0600 below has to be requested by
    // the code itself.
    UmaskScope mask(0);
    answer = [](const std::string &) { return Failed({"X,1,XY123456,1,Er;"}); };
    EXPECT_FALSE(runOn(kCloudName, "X,1,______,_,__;\r\n"));
    auto events = failures();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["source"], "cloud");
    // No remark was given, so the reason falls back to the first result line whose status is an
    // error.
    EXPECT_EQ(events[0]["message"], "Bonul nu a fost tipărit. X,1,XY123456,1,Er;");
    EXPECT_EQ(morvane::testing::ModeOf(response() / (kCloudName + "_" + stamp + ".txt")), 0600u);
}

TEST_F(ResultFilesTest, ResponseOfShopFileFollowsTheMaskAndAppearsOnlyWhole) {
    // A file created with 0666 under mask 027 ends up as 0640: the group loses write and others
    // lose everything.
    UmaskScope mask(027);
    // Non-blocking, so the read below returns at once with an error instead of hanging when no
    // event was queued. The watch must exist before the run, as inotify does not report earlier
    // changes.
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, response().c_str(), IN_CREATE | IN_MOVED_TO), 0);

    ASSERT_TRUE(runOn("bon.inp", "P,1,______,_,__;text;\r\n"));

    std::string final = "bon.inp_" + stamp + ".txt";
    EXPECT_EQ(morvane::testing::ModeOf(response() / final), 0640u);
    char buffer[4096];
    ssize_t n = ::read(watch, buffer, sizeof buffer);
    ::close(watch);
    ASSERT_GT(n, 0);
    bool createdUnderItsName = false, movedIntoPlace = false;
    // Records vary in length: a fixed header followed by `len` bytes of padded name, so the step
    // at the end of the loop must add both.
    for (char *p = buffer; p < buffer + n;) {
        auto *ev = reinterpret_cast<inotify_event *>(p);
        std::string name = ev->len ? ev->name : "";
        if (name == final && (ev->mask & IN_CREATE))
            createdUnderItsName = true;
        if (name == final && (ev->mask & IN_MOVED_TO))
            movedIntoPlace = true;
        p += sizeof(inotify_event) + ev->len;
    }
    // Creation under the final name would let a reader open a half-written response; a rename
    // shows it complete.
    EXPECT_FALSE(createdUnderItsName);
    EXPECT_TRUE(movedIntoPlace);
}

TEST_F(ResultFilesTest, CommentsOnlyGiveAnEmptyResponseFile) {
    answer = [](const std::string &) { return Printed({}); };
    ASSERT_TRUE(runOn("bon.inp", "; comment\r\n# other\r\n"));
    EXPECT_EQ(readFile(response() / ("bon.inp_" + stamp + ".txt")), "");
}

TEST_F(ResultFilesTest, UnwritableExecutedFolderStillWritesTheResponse) {
    // A missing folder makes the copy fail even for root, which permission bits would not.
    fs::remove_all(executed());
    ASSERT_TRUE(runOn("bon.inp", "P,1,______,_,__;text;\r\n"));
    EXPECT_EQ(NamesIn(response()), std::vector<std::string>{"bon.inp_" + stamp + ".txt"});
    // Without an executed copy the taken file is the remaining original, so it must not be
    // deleted.
    EXPECT_TRUE(fs::exists(working));
    auto line = log_->find(
        "Receipt [rid123456] - Bonul bon.inp nu a putut fi mutat in executate si a ramas la " +
        working);
    ASSERT_TRUE(line);
    // `rfind` with position 0 is a prefix test; the path and system error that follow are left
    // open.
    EXPECT_EQ(line->error.rfind("creare copie in executate: open ", 0), 0u) << line->error;
}

// The order a restart relies on: the executed copy and the receipt-number file are in place
// before the response file, and the receipt file leaves the scan directory only after it.
TEST_F(ResultFilesTest, ReceiptFileLeavesOnlyOnceEveryResultFileIsInPlace) {
    answer = [](const std::string &) { return PrintedSale(); };
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // One inotify instance watches the three folders, so their events arrive in a single queue and
    // can be ordered against each other.
    for (const auto &dir : {scan(), executed(), response()})
        ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE),
                  0);

    ASSERT_TRUE(runOn("bon.inp", "S,1,______,_,__;Paine;2.50;1;1;1;1;0;0;BUC;\r\n", true));

    std::vector<std::string> seen; // the final names, as they came into place or went
    char buffer[8192];
    ssize_t n = ::read(watch, buffer, sizeof buffer);
    ::close(watch);
    ASSERT_GT(n, 0);
    for (char *p = buffer; p < buffer + n;) {
        auto *ev = reinterpret_cast<inotify_event *>(p);
        std::string name = ev->len ? ev->name : "";
        // Skips working names with this prefix, leaving the final names to compare.
        if (name.rfind(".morvane-", 0) != 0) {
            // The executed copy and the response share one file name and the watch descriptor is
            // not looked at, so the event kind tells them apart: the copy is written in place, the
            // response is moved in. Writing the taken file itself also raises a close event, which
            // the `.txt` test drops.
            if (ev->mask & IN_DELETE)
                seen.push_back("gone " + name);
            else if (name.ends_with(".txt") && (ev->mask & IN_CLOSE_WRITE))
                seen.push_back("copy " + name);
            else if (ev->mask & IN_MOVED_TO)
                seen.push_back("placed " + name);
        }
        p += sizeof(inotify_event) + ev->len;
    }
    std::string result = "bon.inp_" + stamp;
    EXPECT_EQ(seen,
              (std::vector<std::string>{"copy " + result + ".txt", "placed " + result + ".nrb",
                                        "placed " + result + ".txt",
                                        "gone " + fs::path(working).filename().string()}));
}

// A response that cannot be written (a full or missing folder) keeps the receipt file under
// its taken name, for the next start to report, and says which file it could not write.
TEST_F(ResultFilesTest, UnwritableResponseKeepsTheTakenFileAndNamesTheFile) {
    fs::remove_all(response());
    // Still true: the receipt printed, and only its response could not be stored.
    ASSERT_TRUE(runOn("bon.inp", "P,1,______,_,__;text;\r\n"));
    EXPECT_TRUE(fs::exists(working));
    auto line = log_->find("problema la generare fisier raspuns");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, LogLevel::Error);
    EXPECT_EQ(line->field("file"), (response() / ("bon.inp_" + stamp + ".txt")).string());
}

TEST_F(ResultFilesTest, MoveToExecutedFailures) {
    std::string missing = (scan() / "gone.inp").string();
    // A source that cannot be opened is reported as "deschidere bon", a destination that cannot be
    // created as "creare copie in executate", so the text shows which side failed.
    auto moved = moveReceiptToExecutedFolder(missing, executed().string(), "gone.inp", "s");
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().text(),
              "deschidere bon: open " + missing + ": no such file or directory");

    writeFile(scan() / "a.inp", "bytes");
    moved = moveReceiptToExecutedFolder((scan() / "a.inp").string(),
                                        (base_.path() / "none").string(), "a.inp", "s");
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().text(), "creare copie in executate: open " +
                                        (base_.path() / "none" / "a.inp_s.txt").string() +
                                        ": no such file or directory");
    // A failed copy must leave the source as it was.
    EXPECT_EQ(readFile(scan() / "a.inp"), "bytes");
}

TEST(ReceiptFailureReason, FirstReceiptError) {
    EXPECT_EQ(FirstReceiptError(nullptr), "");
    // A remark wins over the result lines, even when one of them is an error.
    auto remarked = Failed({"a,Er;"}, "remarca");
    EXPECT_EQ(FirstReceiptError(&remarked), "remarca");
    // Only the status field counts, in either letter case: "error" after an Ok status is passed
    // over, and the third line with `ER` is chosen.
    auto third = Failed({"S,1,X,1,Ok;", "P,1,X,2,Ok;error;", "T,1,X,3,ER;"});
    EXPECT_EQ(FirstReceiptError(&third), "T,1,X,3,ER;");
    // A status with a code, such as `Er-1005`, is an error as well, and the earliest one is
    // returned.
    auto coded = Failed({"S,1,X,1,Er-1005;a;", "T,1,X,2,Er;"});
    EXPECT_EQ(FirstReceiptError(&coded), "S,1,X,1,Er-1005;a;");
    auto none = Failed({"S,1,X,1,Ok;Er;"});
    EXPECT_EQ(FirstReceiptError(&none), "");
}

TEST(ReceiptFailureReason, WebResponseError) {
    // Messages are trimmed, empty ones and null entries dropped, and the rest joined with "; ", so
    // "a", null and "b" give "a; b". Capitalised keys are accepted, but a value of the wrong type,
    // such as a string `statusCode` or a numeric `message`, yields no reason at all, as does
    // cut-off JSON.
    struct Case {
        const char *body;
        const char *reason;
    } cases[] = {
        {R"({"statusCode":400,"success":false,"errorMessages":[{"message":"  Casa ocupata  "},{"message":""}]})",
         "Casa ocupata"},
        {R"({"errorMessages":[{"message":"a","errorCode":"-1"},null,{"message":"b"}],"content":{"x":1}})",
         "a; b"},
        {R"({"ErrorMessages":[{"Message":"case"}]})", "case"},
        {"not json", ""},
        {R"({"errorMessages":[{"message":"cut)", ""},
        {R"({"statusCode":"400","errorMessages":[{"message":"a"}]})", ""},
        {R"({"errorMessages":[{"message":3}]})", ""},
        {R"([{"message":"a"}])", ""},
        {R"({"errorMessages":null})", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(webResponseError(c.body), c.reason) << c.body;
}

class ReceiptFailedEvent : public IntakeFixture {};

TEST_F(ReceiptFailedEvent, MessageSourceAndReceipt) {
    EmitReceiptFailed(events_, kReceiptSourceFile, "bon.inp", "  motiv  \r\n");
    // A blank reason leaves the bare sentence with no trailing space, and an empty receipt name
    // drops the key rather than sending it empty.
    EmitReceiptFailed(events_, kReceiptSourceHttp, "", "   ");
    auto lines = eventLines();
    ASSERT_EQ(lines.size(), 2u);
    auto first = nlohmann::json::parse(lines[0].substr(5));
    EXPECT_EQ(first["message"], "Bonul nu a fost tipărit. motiv");
    EXPECT_EQ(first["receipt"], "bon.inp");
    auto second = nlohmann::json::parse(lines[1].substr(5));
    EXPECT_EQ(second["message"], "Bonul nu a fost tipărit.");
    EXPECT_EQ(second["source"], "http");
    EXPECT_FALSE(second.contains("receipt"));
}

// Has its own suite name because GoogleTest requires the tests of one suite to share a fixture
// class, and this one uses none.
TEST(ReceiptFailedEventOff, NothingWhileEventLinesAreOff) {
    morvane::testing::TestPipe pipe;
    events::EventLines off(events::EventLines::Options{false, pipe.writeFd, nullptr});
    EmitReceiptFailed(off, kReceiptSourceFile, "bon.inp", "motiv");
    // Flushed before the read, so an event that had been queued by mistake would have reached the
    // pipe by then.
    off.flush(std::chrono::seconds(1));
    EXPECT_EQ(pipe.readAvailable(std::chrono::milliseconds(20)), "");
}

} // namespace
} // namespace morvane::intake::testing
