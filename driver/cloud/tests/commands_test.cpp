// Remote commands without the network: the content checks and command-file texts, the command
// journal on disk, the result limits, the response files of the scan loop, the log tail, and
// both executions against a handler and a scan directory of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <csignal>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_handlers.h"
#include "morvane/cloud/commands.h"
#include "morvane/testing/log_recorder.h"
#include "morvane/testing/temp_dir.h"

namespace {

using namespace morvane;
using namespace morvane::cloud;
using morvane::cloud::testing::FakeHandlers;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// In lower case, the spelling the journal uses for its file names; the tests that look for an
// entry on disk build its path from this constant.
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kAttempt = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Builds a command under the fixed ids above. The version defaults to 1 because the content table
// accepts 1 and refuses both 0 and 2 as unsupported_command.
Command commandOf(std::string type, std::string content, int64_t version = 1) {
    Command c;
    c.uuid = kUuid;
    c.attemptUuid = kAttempt;
    c.command_type = std::move(type);
    c.command_content = std::move(content);
    c.contentVersion = version;
    return c;
}

// A success becomes the empty text, so a table can give one expected string for both outcomes,
// with "" meaning accepted.
std::string errorOf(const Status &s) { return s.ok() ? "" : s.error().text(); }

// ---- Content ----

TEST(CommandContent, EachTypeAcceptsExactlyItsContent) {
    // Both sides of the size limit for a receipt text: 16384 characters pass, one more is refused.
    // The quotes added in the table belong to the JSON and do not count towards the limit.
    const std::string big(16384, 'a'), tooBig(16385, 'a');
    struct Case {
        std::string type, content;
        int64_t version;
        std::string error;
    } cases[] = {
        {"raport_x", "", 1, ""},
        {"raport_x", " null ", 1, ""},
        {"raport_x", " {} ", 1, ""},
        {"raport_x", "  \n", 1, ""},
        {"raport_x", R"({"a":1})", 1, "cloud: command does not accept content"},
        {"raport_x", "[]", 1, "cloud: command does not accept content"},
        {"raport_x", "", 0, "unsupported_command"},
        {"raport_x", "", 2, "unsupported_command"},
        {"raport_y", "", 1, "unsupported_command"},
        {"depunere_numerar", R"({"value":0})", 1, "cloud: amount is outside the supported range"},
        {"depunere_numerar", R"({"value":-5})", 1,
         "cloud: amount must be a positive decimal with at most two decimal places"},
        {"depunere_numerar", R"({"value":1e3})", 1,
         "cloud: amount must be a positive decimal with at most two decimal places"},
        {"depunere_numerar", R"({"value":12.345})", 1,
         "cloud: amount must be a positive decimal with at most two decimal places"},
        {"depunere_numerar", R"({"value":12345678})", 1,
         "cloud: amount must be a positive decimal with at most two decimal places"},
        {"depunere_numerar", R"({"value":9999999.99})", 1, ""},
        {"retragere_numerar", R"({"VALUE":"15.5"})", 1, ""},
        {"retragere_numerar", R"({"value":1,"x":2})", 1, "cloud: invalid command content: "},
        {"retragere_numerar", R"({"value":1} {"value":2})", 1,
         "cloud: command content must be one JSON object"},
        {"retragere_numerar", R"("5")", 1, "cloud: command content must be a JSON object"},
        {"modificare_tva", R"({"rates":["19","9","5","0","disabled"]})", 1, ""},
        {"modificare_tva", R"({"rates":["19","9","5","0"]})", 1,
         "cloud: VAT content needs exactly 5 rates, for groups A-E"},
        {"modificare_tva", R"({"rates":["19","9.5","5","0","disabled"]})", 1,
         "cloud: invalid VAT rate for group B"},
        {"bon_fiscal", "\"" + big + "\"", 1, ""},
        {"bon_fiscal", "\"" + tooBig + "\"", 1, "cloud: invalid resident receipt"},
        {"bon_fiscal", "\"  \"", 1, "cloud: invalid resident receipt"},
        {"bon_fiscal", "{}", 1, "cloud: embedded receipt must be a non-empty JSON object"},
        {"bon_fiscal", R"({"products":[]})", 1, ""},
        {"bon_fiscal", "", 1, "cloud: invalid embedded receipt JSON"},
        {"bon_fiscal", "[1]", 1, "cloud: embedded receipt must be a non-empty JSON object"},
    };
    // The whole table runs under a trace of the type and the first 60 characters of the content,
    // which keeps the 16 KiB receipts out of a failure message.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type + " " + c.content.substr(0, 60));
        std::string got = errorOf(ValidateCommand(commandOf(c.type, c.content, c.version)));
        // An expected error that ends in a blank is a prefix: the JSON parser's own wording
        // follows it and is not pinned here. The empty text has to be tested first, since back()
        // on an empty string is undefined.
        if (c.error.empty() || c.error.back() != ' ')
            EXPECT_EQ(got, c.error);
        else
            EXPECT_THAT(got, StartsWith(c.error));
    }
    // The amount comes back as the text that was sent, whether it was a JSON string or a number:
    // 12.50 keeps its last zero, which a trip through a floating-point value would lose.
    EXPECT_EQ(*commandAmount("retragere_numerar", R"({"value":"15.5"})"), "15.5");
    EXPECT_EQ(*commandAmount("depunere_numerar", R"({"value":12.50})"), "12.50");
    EXPECT_EQ(commandAmount("x", "").error().text(), "cloud: unsupported command type");
}

TEST(CommandContent, TheCommandFileOfAResidentDriver) {
    struct Case {
        std::string type, content;
        int64_t logical;
        std::string text, error;
    } cases[] = {
        {"raport_z", "", 1, "Z,1,______,_,__;;;;;;;\r\n", ""},
        {"raport_x", "{}", 999, "X,999,______,_,__;;;;;;;\r\n", ""},
        {"depunere_numerar", R"({"value":12.5})", 3, "I,3,______,_,__;0;12.5;;;;\r\n", ""},
        {"retragere_numerar", R"({"value":"7"})", 3, "I,3,______,_,__;1;7;;;;\r\n", ""},
        {"bon_fiscal", R"(" S,1\r\nT,1 ")", 1, " S,1\r\nT,1 ", ""},
        {"bon_fiscal", R"({"products":[1]})", 1, "",
         "cloud: resident receipt must be a JSON string"},
        {"raport_z", "", 0, "", "cloud: logical number is outside the resident command range"},
        {"raport_z", "", 1000, "", "cloud: logical number is outside the resident command range"},
        {"citire_tva", "", 1, "", "cloud: status uses the embedded handler"},
        {"raport_z", "[]", 1, "", "cloud: command does not accept content"},
    };
    // The logical number is part of the trace because several rows share a type and differ in
    // little else, such as raport_z with 1, 0 and 1000.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type + " " + std::to_string(c.logical));
        auto text = ResidentCommandContent(c.type, c.content, c.logical);
        if (c.error.empty()) {
            // The assertion guards the dereference below: the text may be read only from a result
            // that is ok.
            ASSERT_TRUE(text.ok()) << text.error().text();
            EXPECT_EQ(*text, c.text);
        } else {
            ASSERT_FALSE(text.ok());
            EXPECT_EQ(text.error().text(), c.error);
        }
    }
}

// ---- Results ----

TEST(CommandResults, ErrorTextsAndResponsesAreCutToTheirLimits) {
    // Covers three steps on the error text (trimming, cutting, replacing bytes that are not UTF-8)
    // and the size limit of the response.
    CommandResult r;
    r.executed = r.success = true;
    // Once the two blanks are trimmed, 499 letters are followed by a character of two bytes. A cut
    // at 500 bytes would fall between those two, so the whole character has to go and 499 bytes
    // remain.
    r.error = "  " + std::string(499, 'e') + "\xc3\xa9" + std::string(100, 'x');
    auto fit = fitCommandResult(r);
    EXPECT_EQ(fit.error, std::string(499, 'e')); // the split character and what follows go
    // The literal is in two pieces because a hex escape takes in each hex digit that follows:
    // written together, \xfe and b would be read as one escape. The two bad bytes in a row come
    // out as a single question mark.
    r.error = "a\xff\xfe"
              "b";
    EXPECT_EQ(fitCommandResult(r).error, "a?b");

    r.error = "oops";
    // Base64 turns 3 bytes into 4, so 1600000 bytes become 2133336, above the 2097152 of 2 MiB,
    // although the raw text is below it. A check of the raw size would let this one through.
    r.response = std::string(1600000, 'r'); // over 2 MiB once in Base64
    fit = fitCommandResult(r);
    // Dropping the response must not change the outcome: the command still counts as executed, and
    // the notice goes in front of the error text that was there.
    EXPECT_FALSE(fit.response.has_value());
    EXPECT_TRUE(fit.executed);
    EXPECT_EQ(fit.error, "Raspunsul original depaseste 2 MiB si nu a fost trimis. oops");
    r.response = std::string(1000, 'r');
    EXPECT_TRUE(fitCommandResult(r).response.has_value());
}

// ---- Journal ----

TEST(CommandJournal, AnEntryIsWrittenBeforeTheRunAndCompletedWithItsResult) {
    morvane::testing::TempDir t;
    CommandJournal journal(t / "cloud-comenzi");
    // The same uuid as kUuid in upper case. The entry is started under this spelling and looked
    // for under the other, as two spellings of one command must not give two entries.
    const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    auto now = std::chrono::system_clock::now();
    ASSERT_TRUE(journal.Start(upper, "raport_z", kAttempt, {}, "cloud_x.inp", now).ok());
    // The file name is in lower case even though the start used upper case; the text inside keeps
    // the spelling it was given.
    const std::string file = "cloud-comenzi/" + kUuid + ".json";
    struct stat st {};
    ASSERT_EQ(stat((t / file).c_str(), &st), 0);
    // Entries are readable and writable by their owner alone, and the folder, which the journal
    // made itself, can be entered by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((t / "cloud-comenzi").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_THAT(t.read(file), StartsWith("{\"uuid\":\"" + upper +
                                         "\",\"type\":\"raport_z\","
                                         "\"attemptUuid\":\"" +
                                         kAttempt + "\",\"startedAt\":\""));
    // An entry without a result is one whose run began but is not known to have ended. That is the
    // state found after a crash in the middle of a command.
    auto started = journal.Load(kUuid);
    ASSERT_TRUE(started.has_value());
    EXPECT_FALSE(started->result.has_value());
    EXPECT_EQ(started->residentFile, "cloud_x.inp");
    EXPECT_TRUE(journal.Load(upper).has_value());

    CommandResult r;
    // This id must not survive. The attempt belongs to the entry and was fixed by Start, so the
    // stored result comes back with an empty one and the entry still names the first attempt.
    r.attemptUuid = "a second attempt";
    r.executed = r.success = true;
    r.response = "Z,1,DT1,1,Ok;";
    ASSERT_TRUE(journal.Finish(kUuid, r).ok());
    auto finished = journal.Load(kUuid);
    ASSERT_TRUE(finished->result.has_value());
    EXPECT_EQ(finished->result->attemptUuid, "");
    EXPECT_EQ(finished->attemptUuid, kAttempt);
    EXPECT_EQ(finished->result->response, r.response);
    // The second value tells whether the result is a real one. Here it comes from the entry
    // itself, since this test writes no response file.
    EXPECT_TRUE(finished->StoredResult("").second);

    EXPECT_TRUE(journal.Remove(kUuid).ok());
    EXPECT_FALSE(journal.Load(kUuid).has_value());
    // Removing an entry that is already gone is a success, so a removal can be repeated without
    // harm. Finish differs: it refuses a command with no entry and does not create one.
    EXPECT_TRUE(journal.Remove(kUuid).ok());
    EXPECT_EQ(errorOf(journal.Finish(kUuid, r)), "cloud: comanda nu este in jurnal");
    // The uuid becomes a file name, so one that does not have the form of a uuid is refused at the
    // start.
    EXPECT_EQ(errorOf(journal.Start("nu-e-uuid", "raport_z", kAttempt, {}, "", now)),
              "cloud: identificator de comanda invalid");
}

// Writes of more than a few bytes fail while this lives, as on a full disk (EFBIG here).
class TinyFileLimit {
public:
    // A write past the limit raises SIGXFSZ, whose default action ends the process; with the
    // signal ignored, the write fails with EFBIG instead. Only the soft limit is lowered, because
    // an unprivileged process could not raise the hard one again. The limit holds for the whole
    // process, so other files written in this scope are affected as well.
    TinyFileLimit() {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit tiny = saved_;
        tiny.rlim_cur = 8;
        ::setrlimit(RLIMIT_FSIZE, &tiny);
    }
    // The limit goes back before the signal handler does. In the other order, a long write between
    // the two steps could end the process. Being a destructor, this also runs when a failed
    // assertion leaves the scope early.
    ~TinyFileLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_);
    }

private:
    // The limits found at construction, both soft and hard, to be put back unchanged.
    rlimit saved_{};
    void (*old_)(int) = nullptr;
};

// A change that cannot be written leaves the entry on disk as it was, is given by Load from
// memory, and is written once it can be; a start that cannot be written is no entry at all.
TEST(CommandJournal, AChangeThatCannotBeWrittenIsKeptInMemoryUntilItCan) {
    morvane::testing::TempDir t;
    CommandJournal journal(t / "cloud-comenzi");
    auto now = std::chrono::system_clock::now();
    ASSERT_TRUE(journal.Start(kUuid, "raport_x", kAttempt, {}, "", now).ok());
    const std::string file = "cloud-comenzi/" + kUuid + ".json";
    // The entry's text before the failed change, to prove later that the failure left neither a
    // cut nor an empty file behind.
    const std::string before = t.read(file);
    auto sink = morvane::testing::LogRecorder::Make();
    Logger log = Logger::Create(LogLevel::Debug, sink);
    CommandResult r;
    r.executed = r.success = true;
    r.response = "{\"success\":true}";
    // A well-formed uuid with no entry yet, so the failure of its start below comes from the write
    // and not from the check of the id.
    const std::string other = "1f8fad5b-d9cb-469f-a165-70867728950e";
    {
        // The block bounds the time of the full disk: entries are longer than 8 bytes, so none can
        // be written until the closing brace.
        TinyFileLimit full;
        // Finish reports the failure and still keeps the result. A caller must not take the error
        // to mean that the result is lost.
        EXPECT_FALSE(journal.Finish(kUuid, r).ok());
        EXPECT_TRUE(journal.Kept(kUuid));
        auto kept = journal.Load(kUuid);
        ASSERT_TRUE(kept && kept->result);
        EXPECT_TRUE(kept->result->executed);
        // A retry while the disk is still full must leave the change in memory; dropping it here
        // would lose the result for good.
        journal.WriteKept(log);
        EXPECT_TRUE(journal.Kept(kUuid));
        // A failed start is the opposite case: nothing is kept, because a command whose start was
        // not recorded must not look as if it had begun.
        EXPECT_FALSE(journal.Start(other, "raport_x", kAttempt, {}, "", now).ok());
    }
    EXPECT_FALSE(journal.Kept(other));
    EXPECT_FALSE(journal.Load(other).has_value());
    // Compared after the limit is lifted and before the retry. The file still has the started
    // entry, byte for byte.
    EXPECT_EQ(t.read(file), before);
    journal.WriteKept(log);
    EXPECT_FALSE(journal.Kept(kUuid));
    EXPECT_THAT(t.read(file), HasSubstr("\"result\":{"));
    // The message is logged once although WriteKept ran twice, so the attempt that failed did not
    // claim success.
    EXPECT_EQ(sink->countEnding("este acum in jurnalul local"), 1u);
}

// A command file's run stores its result with the record as it ends: the response file is not
// needed for it.
TEST(CommandJournal, ACommandFilesRunStoresItsResultAsItEnds) {
    morvane::testing::TempDir t;
    CommandJournal journal(t / "cloud-comenzi");
    ASSERT_TRUE(
        journal
            .Start(kUuid, "raport_x", kAttempt, {}, "cloud_x.inp", std::chrono::system_clock::now())
            .ok());
    // The work gets the folder's path and the uuid, not the journal object, yet the journal below
    // must find the result it stores.
    CommandDeviceWork work((t / "cloud-comenzi").string(), kUuid,
                           Logger::Create(LogLevel::Debug, morvane::testing::LogRecorder::Make()));
    work.endedWith("X,1,DT1,1,Ok;;;;;;;\r\n");
    auto entry = journal.Load(kUuid);
    ASSERT_TRUE(entry && entry->result);
    EXPECT_TRUE(entry->result->executed);
    EXPECT_EQ(entry->result->response, "X,1,DT1,1,Ok;;;;;;;\r\n");
    // It never began on the device: the record says so still.
    ASSERT_TRUE(entry->device);
    EXPECT_FALSE(entry->device->reached);
    // A later end replaces the earlier one. The status Er-1013 instead of Ok is enough to turn the
    // stored result into one that was not executed.
    work.endedWith("X,1,DT1,1,Er-1013;;;;;;;\r\n");
    EXPECT_FALSE(journal.Load(kUuid)->result->executed);
}

// The record of the command's work on the device: not reached with the entry, then what the
// work wrote, kept through Finish; an entry of an earlier driver has none.
TEST(CommandJournal, TheDeviceRecordGoesFromNotReachedToTheCountersAndStaysWithTheResult) {
    morvane::testing::TempDir t;
    CommandJournal journal(t / "cloud-comenzi");
    auto now = std::chrono::system_clock::now();
    // The last argument is the amount, kept in the device record from the start, before the device
    // has been reached.
    ASSERT_TRUE(journal.Start(kUuid, "depunere_numerar", kAttempt, {}, "", now, "12.50").ok());
    const std::string file = "cloud-comenzi/" + kUuid + ".json";
    // With no result yet, the device record closes the entry. Both flags are written out as false,
    // which differs from having no record at all.
    EXPECT_THAT(t.read(file), EndsWith(",\"device\":{\"reached\":false,\"finished\":false,"
                                       "\"amount\":\"12.50\"}}"));
    auto started = journal.Load(kUuid);
    ASSERT_TRUE(started && started->device);
    EXPECT_FALSE(started->device->reached);

    // Starting from a copy carries the amount along: it is not set again here, and 12.50 is
    // expected back at the end.
    DeviceRecord d = *started->device;
    d.reached = true;
    d.serialNumber = "DT100001";
    d.counters = device::ReceiptCounters{7, 3};
    // Three different numbers, so that fields swapped while writing or reading the entry would
    // show in the comparison below.
    d.cash = device::CashTotals{12345, 20000, 7655};
    d.responseLines = {"I,1,______,_,__;12.50;,Ok;"};
    ASSERT_TRUE(journal.SetDevice(kUuid, d).ok());
    // A failed result is stored on purpose: the device record has to stay beside it, because it
    // tells how far the work came.
    CommandResult r = FailedCommand("x");
    ASSERT_TRUE(journal.Finish(kUuid, r).ok());
    auto back = journal.Load(kUuid);
    ASSERT_TRUE(back && back->device && back->result);
    EXPECT_TRUE(back->device->reached);
    // Finish on the journal does not set this flag. The entry can have its result while the device
    // record still says that the work there did not finish.
    EXPECT_FALSE(back->device->finished);
    EXPECT_EQ(back->device->serialNumber, "DT100001");
    EXPECT_EQ(back->device->counters, (device::ReceiptCounters{7, 3}));
    EXPECT_EQ(back->device->cash, (device::CashTotals{12345, 20000, 7655}));
    EXPECT_EQ(back->device->amount, "12.50");
    EXPECT_EQ(back->device->responseLines, d.responseLines);
    // kAttempt serves as a valid uuid that has no entry; a device record alone does not create
    // one.
    EXPECT_EQ(errorOf(journal.SetDevice(kAttempt, d)), "cloud: comanda nu este in jurnal");

    // An entry of an earlier driver: no record, so nothing about it can be proven.
    t.write(file, "{\"uuid\":\"" + kUuid + "\",\"type\":\"raport_z\",\"attemptUuid\":\"" +
                      kAttempt + "\",\"startedAt\":\"2025-01-31T17:45:02Z\"}");
    auto old = journal.Load(kUuid);
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->device.has_value());
}

TEST(CommandJournal, AStartedEntryGivesTheResponseFileOrTheLostResult) {
    morvane::testing::TempDir t;
    CommandJournal journal(t / "cloud-comenzi");
    // The command file's name holds both the command and the attempt, so a second attempt at the
    // same command would look for a different response.
    const std::string name = "cloud_" + kUuid + "_" + kAttempt + ".inp";
    ASSERT_TRUE(
        journal.Start(kUuid, "raport_z", kAttempt, {}, name, std::chrono::system_clock::now())
            .ok());
    std::filesystem::create_directories(t.path() / "raspuns");
    auto entry = *journal.Load(kUuid);
    auto [lost, real] = entry.StoredResult(t / "raspuns");
    EXPECT_FALSE(real);
    EXPECT_FALSE(lost.executed);
    EXPECT_EQ(lost.error, kLostCommandResult);
    // The scan loop's response is named after the command file, with a timestamp and .txt added.
    t.write("raspuns/" + name + "_20260101_101010.txt", "Z,1,DT1,1,Ok;;;;;;;\r\n");
    // The same entry object now gives a different answer: the response folder is read at the call,
    // not when the entry was loaded.
    auto [found, fromFile] = entry.StoredResult(t / "raspuns");
    EXPECT_TRUE(fromFile);
    EXPECT_TRUE(found.executed);
    EXPECT_FALSE(entry.StoredResult("").second);
    // A file that does not decode counts as started, never as absent.
    t.write("cloud-comenzi/" + kUuid + ".json", "{\"uuid\":");
    auto corrupt = journal.Load(kUuid);
    ASSERT_TRUE(corrupt.has_value());
    // The text breaks off right after the uuid key, so the id cannot come from the content; it has
    // to be the one asked for.
    EXPECT_EQ(corrupt->uuid, kUuid);
    EXPECT_EQ(corrupt->StoredResult(t / "raspuns").first.error, kLostCommandResult);
}

TEST(CommandJournal, OnlyEntriesUnwrittenForSevenDaysArePruned) {
    morvane::testing::TempDir t;
    CommandJournal journal(t / "cloud-comenzi");
    auto now = std::chrono::system_clock::now();
    const std::string old = "11111111-2222-4333-8444-555555555555";
    const std::string fresh = "11111111-2222-4333-8444-666666666666";
    for (const auto &u : {old, fresh})
        ASSERT_TRUE(journal.Start(u, "raport_x", kAttempt, {}, "", now).ok());
    // Three neighbours that are not entries: a name that is no uuid, the right uuid with the
    // extension in upper case, and a directory with one letter too many. Pruning must leave them
    // alone.
    t.write("cloud-comenzi/notes.json", "x");
    t.write("cloud-comenzi/" + old + ".JSON", "x");
    std::filesystem::create_directories(t.path() / "cloud-comenzi" / (fresh + "x.json"));
    // Sets a file's modification time back from the test's own now, since age is counted from the
    // last write and not from the startedAt inside. utime works in whole seconds.
    auto age = [&](const std::string &name, std::chrono::seconds by) {
        auto when = std::chrono::system_clock::to_time_t(now - by);
        utimbuf times{when, when};
        utime((t / ("cloud-comenzi/" + name)).c_str(), &times);
    };
    // Exactly at the limit, where an entry is already old enough to go. The two foreign files get
    // the same age, so only their names can save them.
    for (const auto &name : {old + ".json", std::string("notes.json"), old + ".JSON"})
        age(name, kJournalEntryAge);
    // One minute short of the limit, a margin far wider than the lost fraction of a second, so
    // this entry must stay.
    age(fresh + ".json", kJournalEntryAge - std::chrono::seconds(60));
    journal.prune(now);
    EXPECT_FALSE(journal.Load(old).has_value());
    EXPECT_TRUE(journal.Load(fresh).has_value());
    for (const auto &name : {std::string("notes.json"), old + ".JSON", fresh + "x.json"})
        EXPECT_TRUE(std::filesystem::exists(t.path() / "cloud-comenzi" / name)) << name;
}

// A link planted where an entry or a command file goes is replaced, never written through.
TEST(CommandJournal, ALinkInPlaceOfAnEntryIsNeverFollowed) {
    morvane::testing::TempDir t;
    t.write("victim.txt", "keep");
    std::filesystem::create_directories(t.path() / "cloud-comenzi");
    std::filesystem::create_symlink(t.path() / "victim.txt",
                                    t.path() / "cloud-comenzi" / (kUuid + ".json"));
    CommandJournal journal(t / "cloud-comenzi");
    ASSERT_TRUE(
        journal.Start(kUuid, "raport_z", kAttempt, {}, "", std::chrono::system_clock::now()).ok());
    EXPECT_EQ(t.read("victim.txt"), "keep");
    // symlink_status looks at the name itself. Plain status would follow a link to victim.txt and
    // report a regular file even if nothing had been replaced.
    EXPECT_TRUE(std::filesystem::is_regular_file(
        std::filesystem::symlink_status(t.path() / "cloud-comenzi" / (kUuid + ".json"))));

    std::filesystem::create_directories(t.path() / "bonuri");
    std::filesystem::create_directories(t.path() / "raspuns");
    const std::string name = "cloud_" + kUuid + "_" + kAttempt + ".inp";
    std::filesystem::create_symlink(t.path() / "victim.txt", t.path() / "bonuri" / name);
    FakeClock clock;
    // The limits are already reached when the call begins, so the run has no response to wait for.
    // The withdraw callback says false, which leaves the command file in place for the checks
    // below; the outcome of the run does not matter here.
    auto now = clock.systemNow();
    (void)ExecuteResident(
        Context::Background(), t / "bonuri", t / "raspuns", name, [] { return false; },
        "Z,1,______,_,__;;;;;;;\r\n", {now - std::chrono::seconds(1), now, now}, clock);
    EXPECT_EQ(t.read("victim.txt"), "keep");
    struct stat st {};
    // lstat describes the link and not its target, so a link left in place would fail the check
    // for a regular file.
    ASSERT_EQ(lstat((t / ("bonuri/" + name)).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A plain file in the folder's place makes creating the folder fail. The start reports it and
// leaves no entry, in memory either, since Load finds nothing.
TEST(CommandJournal, AFolderThatCannotBeMadeFailsTheStart) {
    morvane::testing::TempDir t;
    t.write("cloud-comenzi", "a file where the folder belongs");
    CommandJournal journal(t / "cloud-comenzi");
    EXPECT_FALSE(
        journal.Start(kUuid, "raport_z", kAttempt, {}, "", std::chrono::system_clock::now()).ok());
    EXPECT_FALSE(journal.Load(kUuid).has_value());
}

// ---- Response files and the log tail ----

TEST(ResidentResponse, ResponseFilesReadAsResults) {
    // A response counts as executed when its lines all carry Ok. One error status, or a later line
    // of unknown form, makes it a failure whose error is the full text without the final line
    // break.
    struct Case {
        std::string text;
        bool executed;
        std::string error;
    } cases[] = {
        {"X,1,DT1,1,Ok;;;;;;;\r\nT,1,DT1,2,Ok;\r\n", true, ""},
        {"S,1,DT1,1,Ok;a\r\nS,1,DT1,2,Er-1013;b\r\n", false,
         "S,1,DT1,1,Ok;a\r\nS,1,DT1,2,Er-1013;b"},
        {"S,1,DT1,1,Ok;a\r\nnot a status line\r\n", false, "S,1,DT1,1,Ok;a\r\nnot a status line"},
    };
    for (const auto &c : cases) {
        auto r = parseFileResult(c.text);
        ASSERT_TRUE(r.ok()) << c.text;
        EXPECT_EQ(r->executed, c.executed);
        EXPECT_EQ(r->success, c.executed);
        EXPECT_EQ(r->error, c.error);
        // The response keeps the text as received, final line break included, also where the error
        // holds a trimmed copy.
        EXPECT_EQ(r->response, c.text);
    }
    // The first line decides whether the text is a response at all. An unknown first line is a
    // parse error, while the table above shows the same fault further down giving a failed result.
    // The status is matched by case, so OK is not Ok.
    EXPECT_EQ(parseFileResult("hello\r\nX,1,DT1,1,Ok;").error().text(),
              "format de raspuns rezident necunoscut");
    EXPECT_EQ(parseFileResult("X,1,DT1,1,OK;").error().text(),
              "status de raspuns rezident necunoscut");
    EXPECT_EQ(parseFileResult("\r\n\r\n").error().text(), "format de raspuns rezident necunoscut");
}

TEST(LogTail, TheTailKeepsWholeLinesWithinItsLimits) {
    morvane::testing::TempDir t;
    std::string small;
    for (int i = 0; i < 10; ++i)
        small += "linia " + std::to_string(i) + "\n";
    t.write("small.log", small);
    // Ten lines are below both limits, so the whole file comes back with no notice.
    EXPECT_EQ(*ReadLogTail(t / "small.log", 50, 65536), small);

    std::string large;
    for (int i = 0; i < 5000; ++i)
        large += "inregistrare " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
    t.write("large.log", large);
    // The last lines take 59 bytes each, so 50 of them need 2950 and the line limit is the one
    // that binds. The file is several times larger than 65536 bytes, which makes the reader work
    // from the end.
    auto tail = *ReadLogTail(t / "large.log", 50, 65536);
    EXPECT_LE(tail.size(), 65536u);
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 50);
    EXPECT_TRUE(large.ends_with(tail));

    // Fewer than 50 lines fit: the notice tells how many were left out.
    auto narrow = *ReadLogTail(t / "large.log", 50, 1000);
    EXPECT_LE(narrow.size(), 1000u);
    EXPECT_THAT(narrow, StartsWith("["));
    EXPECT_THAT(narrow, HasSubstr(" linii mai vechi nu au incaput in limita de 1000 octeti]\n"));
    // One line break belongs to the notice, hence the minus one. The number in the notice is
    // measured against the 50 lines asked for, not against the 5000 in the file.
    int kept = int(std::count(narrow.begin(), narrow.end(), '\n')) - 1;
    EXPECT_THAT(narrow, StartsWith("[" + std::to_string(50 - kept) + " linii"));
    EXPECT_TRUE(large.ends_with(narrow.substr(narrow.find('\n') + 1)));

    // A single line longer than the limit, with no line break at its end. The mark takes 19 bytes,
    // the tail 76 + 2 + 3 = 81, together exactly 100; the two-byte character is kept whole.
    t.write("one.log", std::string(70000, 'y') + "\xc3\xa9" + "end");
    auto one = *ReadLogTail(t / "one.log", 50, 100);
    EXPECT_EQ(one, "[linie trunchiata] " + std::string(76, 'y') + "\xc3\xa9" + "end");
    // A missing file is an error and an empty one is a success with no text, so the two can be
    // told apart. Asking for zero lines is refused as well.
    EXPECT_EQ(ReadLogTail(t / "none.log", 50, 100).ok(), false);
    EXPECT_EQ(ReadLogTail(t / "small.log", 0, 100).error().text(), "invalid log tail limits");
    t.write("empty.log", "");
    EXPECT_EQ(*ReadLogTail(t / "empty.log", 50, 100), "");
}

// ---- Executions ----

TEST(EmbeddedExecution, TheReplyEnvelopeBecomesTheResult) {
    // Makes a handler that gives a fixed reply. Status and body are captured by value because the
    // handler runs long after this call has returned.
    auto answer = [](int status, std::string body) {
        return [status, body](http::ResponseWriter &w, http::Request &) {
            w.WriteHeader(status);
            (void)w.Write(body);
        };
    };
    // The last field says whether the reply's body is expected in the result. Success follows the
    // envelope and not the HTTP status: a 200 with success false is a failure. Messages are
    // trimmed and blank ones skipped.
    struct Case {
        std::string name;
        std::function<void(http::ResponseWriter &, http::Request &)> reply;
        bool executed;
        std::string error;
        bool response;
    } cases[] = {
        {"accepted", answer(200, R"({"statusCode":200,"success":true})"), true, "", true},
        {"refused with messages",
         answer(
             400,
             R"({"success":false,"errorMessages":[{"message":" Hartie lipsa "},{"message":"  "}]})"),
         false, "Hartie lipsa", true},
        {"refused without messages", answer(200, R"({"success":false})"), false,
         "Comanda embedded a esuat, HTTP 200", true},
        {"not an envelope", answer(502, "Bad gateway"), false,
         "Raspunsul comenzii embedded nu poate fi interpretat, HTTP 502", true},
        {"nothing written", [](http::ResponseWriter &, http::Request &) {}, false,
         "Raspunsul comenzii embedded nu poate fi interpretat, HTTP 0", false},
        {"over 2 MiB",
         [](http::ResponseWriter &w, http::Request &) {
             (void)w.Write(std::string(kEmbeddedReplyLimit, ' '));
             (void)w.Write("x");
         },
         false, "Raspunsul comenzii depaseste limita de 2 MiB", false},
        {"exactly 2 MiB",
         [](http::ResponseWriter &w, http::Request &) {
             // Padded with blanks, which JSON allows after the object, so the body is exactly at
             // the limit and still readable. The case before it passes the limit by one byte in a
             // second write, so the sum of the writes is what counts.
             std::string body = R"({"success":true})";
             (void)w.Write(body + std::string(kEmbeddedReplyLimit - body.size(), ' '));
         },
         true, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeHandlers h;
        h.reply = c.reply;
        auto r = ExecuteEmbedded(Context::Background(), h, commandOf("raport_x", ""));
        // A refusal by the handler is still an ok call; the failure is in the result. An error of
        // the call itself is what an ended context gives in the next test.
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->executed, c.executed);
        EXPECT_EQ(r->success, c.executed);
        EXPECT_EQ(r->error, c.error);
        EXPECT_EQ(r->response.has_value(), c.response);
    }
}

// Pins the method, target and body for the command types. Amounts travel in the query as the text
// that was sent, and an accepted but empty content such as {} is not forwarded as a body.
TEST(EmbeddedExecution, EachTypeReachesItsRoute) {
    struct Case {
        std::string type, content, method, target, body;
    } cases[] = {
        {"raport_x", "", "POST", "/reports/x", ""},
        {"raport_z", "{}", "POST", "/reports/z", ""},
        {"bon_fiscal", R"({"products":[]})", "POST", "/receipts", R"({"products":[]})"},
        {"citire_tva", "", "GET", "/cloud/vat", ""},
        {"modificare_tva", R"({"rates":["19","9","5","0","0"]})", "POST", "/cloud/vat",
         R"({"rates":["19","9","5","0","0"]})"},
        {"device_status", "", "GET", "/status", ""},
        {"informatii_retea", "", "GET", "/status/network", ""},
        {"ultima_sincronizare_anaf", "", "GET", "/status/lastsync", ""},
        {"sincronizare_data", "", "POST", "/datetime/sync", ""},
        {"depunere_numerar", R"({"value":12.5})", "POST", "/money/deposit?amount=12.5", ""},
        {"retragere_numerar", R"({"value":"3"})", "POST", "/money/withdraw?amount=3", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        FakeHandlers h;
        h.reply = [](http::ResponseWriter &w, http::Request &) {
            (void)w.Write(R"({"success":true})");
        };
        ASSERT_TRUE(
            ExecuteEmbedded(Context::Background(), h, commandOf(c.type, c.content))->success);
        // Exactly one request per command: a silent second one could print a report or move money
        // twice.
        ASSERT_EQ(h.seen.size(), 1u);
        EXPECT_EQ(h.seen[0].Method, c.method);
        EXPECT_EQ(h.seen[0].Target, c.target);
        EXPECT_EQ(h.seen[0].Body, c.body);
        // The header goes along with a body only; a request without one carries no content type.
        EXPECT_EQ(h.seen[0].Header.Get("Content-Type"), c.body.empty() ? "" : "application/json");
    }
    // No reply is set, because the commands below must be turned down before a request is made.
    // The same handler serves them in turn, and its list of requests has to be empty after both
    // refusals.
    FakeHandlers h;
    auto logs = ExecuteEmbedded(Context::Background(), h, commandOf("driver_logs", ""));
    EXPECT_EQ(logs->error, "Comanda nu poate fi executata: comanda embedded nesuportata");
    auto text = ExecuteEmbedded(Context::Background(), h, commandOf("bon_fiscal", "\"S,1\""));
    EXPECT_EQ(text->error, "Comanda nu poate fi executata: cloud: embedded receipt must be a "
                           "non-empty JSON object");
    EXPECT_TRUE(h.seen.empty());
    // With a context cancelled beforehand, the call returns an error instead of a failed result.
    Context ended = Context::WithCancel(Context::Background());
    ended.cancel();
    EXPECT_FALSE(ExecuteEmbedded(ended, h, commandOf("raport_x", "")).ok());
}

// Runs command files through a folder for commands and one for responses, with the test in the
// role of the scan loop.
class ResidentExecution : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(t.path() / "bonuri");
        std::filesystem::create_directories(t.path() / "raspuns");
        auto now = clock.systemNow();
        // Three moments in growing order. The start limit, at which an untaken file is withdrawn,
        // comes before the limit for the response.
        window = {now + std::chrono::minutes(13), now + std::chrono::minutes(17),
                  now + std::chrono::minutes(18)};
    }
    // The withdraw callback answers whether the file can still be taken back. True means that
    // nobody has begun it, so it is deleted and the run ends; false means that the scan loop has
    // it, and the run goes on waiting for a response.
    Result<CommandResult> run(const Context &ctx, std::function<bool()> withdraw) {
        return ExecuteResident(ctx, t / "bonuri", t / "raspuns", name, withdraw,
                               "Z,1,______,_,__;;;;;;;\r\n", window, clock);
    }
    morvane::testing::TempDir t;
    FakeClock clock;
    CommandWindow window;
    const std::string name = "cloud_" + kUuid + "_" + kAttempt + ".inp";
};

TEST_F(ResidentExecution, AFileNotTakenByItsStartLimitIsWithdrawn) {
    // An older response of the same name is not this command's.
    t.write("raspuns/" + name + "_20250101_000000.txt", "Z,1,DT1,1,Ok;\r\n");
    // The old response matches the name and is there before the command file is written, so taking
    // it would report success for a command that did not run.
    auto r = run(Context::Background(), [] { return true; });
    ASSERT_FALSE(r.ok());
    // A distinct error, since a removed file means that the command was not carried out, unlike a
    // deadline passed after it was taken.
    EXPECT_TRUE(r.error().is(ErrCommandFileRemoved));
    EXPECT_FALSE(std::filesystem::exists(t.path() / "bonuri" / name));
}

TEST_F(ResidentExecution, ATakenFileIsFollowedUntilItsResponseLimit) {
    std::string written;
    // Reads the file inside the callback, while the run still waits, to show that its full content
    // is on disk by then.
    auto r = run(Context::Background(), [&] {
        // The scan loop has the file; it answers a while later.
        written = t.read("bonuri/" + name);
        return false;
    });
    // Taken at the start limit, then no response by the response limit.
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
    EXPECT_EQ(written, "Z,1,______,_,__;;;;;;;\r\n");
    struct stat st {};
    // The file is still there after the deadline: once taken, it is the scan loop's and the run
    // must not delete it.
    ASSERT_EQ(stat((t / ("bonuri/" + name)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ResidentExecution, TheScanLoopsResponseIsTheResult) {
    Context cloud = Context::WithCancel(Context::Background());
    // Plays the scan loop. It waits for the command file before it answers, because a response
    // that is already there when the run begins is not accepted as this command's.
    std::thread scanLoop([&] {
        while (!std::filesystem::exists(t.path() / "bonuri" / name))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        t.write("raspuns/" + name + "_20260101_101010.txt", "Z,1,DT1,1,Ok;;;;;;;\r\n");
    });
    // Uses the real clock, since the other thread acts in real time; the limits are minutes away
    // and play no part.
    auto r = ExecuteResident(
        cloud, t / "bonuri", t / "raspuns", name, [] { return false; },
        "Z,1,______,_,__;;;;;;;\r\n",
        {std::chrono::system_clock::now() + std::chrono::minutes(13),
         std::chrono::system_clock::now() + std::chrono::minutes(17),
         std::chrono::system_clock::now() + std::chrono::minutes(18)},
        RealClock());
    // Joined before the first assertion: one that fails returns from the test, and destroying a
    // thread that was not joined ends the process.
    scanLoop.join();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->executed);
    EXPECT_EQ(r->response, "Z,1,DT1,1,Ok;;;;;;;\r\n");
}

// What the scan loop's run ended with is the result at once, with no response file (a full
// response folder), also when the cloud has stopped meanwhile.
TEST_F(ResidentExecution, TheRunsOutcomeIsTheResultWithoutAResponseFile) {
    // Atomic because one thread sets it while the run reads it through the callback from another.
    // The result itself is complete before either thread starts, so it needs no lock.
    std::atomic<bool> ended{false};
    CommandResult done;
    done.executed = done.success = true;
    done.response = "X,1,DT1,1,Ok;;;;;;;\r\n";
    // An empty value means that the run has not ended yet and the wait goes on; a result ends the
    // wait.
    auto outcome = [&]() -> std::optional<CommandResult> {
        if (!ended)
            return std::nullopt;
        return done;
    };
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped);
        // Reset before the round starts, or the second one would find the outcome of the first and
        // end at once.
        ended = false;
        Context cloud = Context::WithCancel(Context::Background());
        std::thread scanLoop([&] {
            while (!std::filesystem::exists(t.path() / "bonuri" / name))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The stop comes before the end, so the cancelled run has no outcome yet for a moment.
            // It must keep waiting, because the callback says that the file was taken.
            if (stopped)
                cloud.cancel();
            ended = true;
        });
        auto r = ExecuteResident(
            cloud, t / "bonuri", t / "raspuns", name, [] { return false; },
            "X,1,______,_,__;;;;;;;\r\n", window, RealClock(), outcome);
        scanLoop.join();
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->response, done.response);
        // Without this the next round's thread would see the old file at once and report the end
        // before the new command file was written.
        std::filesystem::remove(t.path() / "bonuri" / name);
    }
}

TEST_F(ResidentExecution, AStopBeforeTheFileIsTakenWithdrawsIt) {
    Context cloud = Context::WithCancel(Context::Background());
    // Cancelled before the run begins, so the stop is what ends it, long before the start limit.
    cloud.cancel();
    auto r = run(cloud, [] { return true; });
    ASSERT_FALSE(r.ok());
    // One error answers to both kinds: the removal tells that the command did not run, the
    // cancellation tells why. The start limit case gives the removal as well, so a caller who
    // needs the reason has to ask for the second.
    EXPECT_TRUE(r.error().is(ErrCommandFileRemoved));
    EXPECT_TRUE(r.error().is(ErrCanceled));
    EXPECT_THAT(r.error().text(), StartsWith("Cloud s-a oprit inainte de pornirea comenzii ("));
    EXPECT_FALSE(std::filesystem::exists(t.path() / "bonuri" / name));
}

} // namespace
