// The FTP intake against a real FTP server (pyftpdlib on 127.0.0.1, tests/fakes/fake_ftp.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "fake_ftp.h"
#include "intake_test_support.h"
#include "loopback_fakes.h"
#include "morvane/intake/ftp_intake.h"
#include "morvane/testing/pipes.h"
#include "morvane/util/dates.h"

namespace morvane::intake {
namespace {

// Evaluates the expression once and prints the error's text when it fails. ASSERT_TRUE returns
// from the enclosing function, so this works only in functions that return void. For a pass, OK
// means that the pass itself ran through: a single receipt that could not be fetched shows up in
// the log and not in the status.
#define ASSERT_OK(expr)                                                                            \
    do {                                                                                           \
        auto ok_result_ = (expr);                                                                  \
        ASSERT_TRUE(ok_result_.ok()) << ok_result_.error().text();                                 \
    } while (0)

using namespace std::chrono_literals;
using testing::LogRecorder;
using testing::NamesIn;
using testing::TempDir;
namespace fs = std::filesystem;

class FtpIntakeTest : public ::testing::Test {
protected:
    // Passes against different servers share scan_, so a download left behind by one server is
    // still there for the next. passLimit keeps its default unless a test shortens it.
    FtpSettings settingsFor(const FakeFtp &server) const {
        FtpSettings cfg;
        cfg.server = server.address();
        cfg.user = "shop";
        cfg.password = "secret";
        cfg.directory = "/bonuri";
        cfg.connTimeout = 5s;
        cfg.scanDir = scan_.path().string();
        // The order matters: the first extension is the one fetched, and it also ends the
        // published name, so .bon files stay on the server.
        cfg.extensions = {".inp", ".bon"};
        return cfg;
    }
    // Runs one pass directly, with no poller or ticker around it. Stamps come from clock_, so a
    // test that leaves the clock alone can work out the published name after the pass.
    Status pass(const FtpSettings &cfg, const Context &ctx = Context::Background()) {
        return getAllFileFromFTPFolder(ctx, cfg, FtpFetchedExtension(cfg), logger_, clock_);
    }
    std::vector<std::string> scanNames() const { return NamesIn(scan_.path()); }

    TempDir scan_;
    std::shared_ptr<LogRecorder> log_ = LogRecorder::Make();
    // Initialised from log_, so it has to stay declared after it.
    Logger logger_ = testing::CaptureLogger(log_);
    FakeClock clock_;
};

// Ticks a fixed number of times, then ends the poller's context.
class CountingTicker : public Ticker {
public:
    CountingTicker(int ticks, Context ctx) : left_(ticks), ctx_(std::move(ctx)) {}
    // With 3 ticks the first three calls return true as long as the context is live; the fourth
    // cancels it and returns false. ctx_ is a copy that shares its cancelled state with the
    // context the test hands to the poller, so the poller sees the stop as well.
    bool Wait(const Context &ctx) override {
        if (left_-- > 0)
            return !ctx.done();
        ctx_.cancel();
        return false;
    }
    // Lets a test check that the poller stops its ticker on the way out.
    void Stop() override { stopped = true; }
    bool stopped = false;

private:
    int left_;
    Context ctx_;
};

class FtpIntakeListing : public FtpIntakeTest,
                         public ::testing::WithParamInterface<const char *> {};

// Both listing forms: MLSD, and LIST where the server offers no MLSD.
TEST_P(FtpIntakeListing, FetchesFirstExtensionDeletesThenPublishes) {
    FakeFtp server(GetParam());
    server.put("BON1.INP", "S,1,______,_,__;Paine;2.50;1;1;1;1;0;0;BUC;\r\n");
    server.put("x.bon", "not the fetched extension");
    server.put("big.inp", std::string(209716, 'a'));
    // It has the fetched extension but is a directory, so the entry type has to rule it out; it
    // must still be on the server after the pass.
    fs::create_directory(server.root() / "dir.inp");

    ASSERT_OK(pass(settingsFor(server)));

    std::string published = "BON1_FTP_" + DateTimeNowInFileFormat(clock_) + ".inp";
    EXPECT_EQ(scanNames(), std::vector<std::string>{published});
    EXPECT_EQ(testing::readFile(scan_.path() / published),
              "S,1,______,_,__;Paine;2.50;1;1;1;1;0;0;BUC;\r\n");
    EXPECT_EQ(server.files(), (std::vector<std::string>{"big.inp", "dir.inp", "x.bon"}));
    EXPECT_EQ(log_->count("Bonul BON1.INP a fost preluat de pe FTP ca " + published), 1u);
    auto tooBig = log_->find("Bonul big.inp de pe FTP nu se preia");
    ASSERT_TRUE(tooBig);
    EXPECT_EQ(tooBig->level, LogLevel::Error);
    EXPECT_NE(tooBig->error.find("Marimea maxima admisa"), std::string::npos);

    // The server copy goes only after the whole file came; the password never reaches a log.
    auto cmds = server.commands();
    // Position of the first time a command was sent, or the length of the list if it was not sent
    // at all. A missing CWD or RETR therefore fails the comparison in which it stands on the left.
    auto at = [&](const std::string &c) {
        return std::find(cmds.begin(), cmds.end(), c) - cmds.begin();
    };
    EXPECT_LT(at("CWD /bonuri"), at("RETR BON1.INP"));
    EXPECT_LT(at("RETR BON1.INP"), at("DELE BON1.INP"));
    EXPECT_EQ(cmds.back(), "QUIT");
    // The size in the listing is enough to refuse the file, so no transfer is started for it.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "RETR big.inp"), 0);
    for (const auto &line : log_->records())
        EXPECT_EQ(line.msg.find("secret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Forms, FtpIntakeListing, ::testing::Values("normal", "no-mlsd"));

TEST_F(FtpIntakeTest, RefusedDeletePublishesNothing) {
    FakeFtp server("refuse-dele");
    server.put("a.inp", "T,1,______,_,__;\r\n");

    ASSERT_OK(pass(settingsFor(server)));
    // The file is still on the server, so the second pass tries it again and is refused again.
    // Nothing may be published either time, and the message is written once per pass, hence the
    // count of 2 below.
    ASSERT_OK(pass(settingsFor(server)));

    EXPECT_TRUE(scanNames().empty());
    EXPECT_EQ(server.files(), std::vector<std::string>{"a.inp"});
    std::string msg =
        "Bonul a.inp nu poate fi sters de pe FTP si nu se tipareste, ca sa nu se repete la fiecare "
        "verificare. Verificati drepturile contului FTP.";
    EXPECT_EQ(log_->count(msg), 2u);
    EXPECT_EQ(log_->find(msg)->error,
              "bonul nu a putut fi sters de pe FTP: 550 Delete not allowed.");
}

// A server-side name holding a carriage return is never sent inside a command, where it would
// end the command early and smuggle in the rest as another one.
TEST_F(FtpIntakeTest, NameWithALineBreakIsNotSentAsACommand) {
    FakeFtp server;
    server.put("a\rDELE ok.inp", "x");
    server.put("ok.inp", "y");

    ASSERT_OK(pass(settingsFor(server)));

    auto cmds = server.commands();
    // The single DELE belongs to ok.inp's own fetch. Had the other name gone out inside a command,
    // the part after its carriage return would have shown up here as a second one.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "DELE ok.inp"), 1);
    for (const auto &c : cmds)
        EXPECT_EQ(c.find("RETR a"), std::string::npos) << c;
    // The refusal concerns one file: ok.inp is still fetched and published in the same pass, and
    // the odd name stays where it was.
    EXPECT_EQ(server.files(), std::vector<std::string>{"a\rDELE ok.inp"});
    EXPECT_EQ(scanNames().size(), 1u);
    auto line = log_->find("Bonul a\rDELE ok.inp nu a putut fi preluat de pe FTP");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->error.rfind("ftp: comanda contine un caracter de sfarsit de linie: ", 0), 0u)
        << line->error;
}

// A user or password holding a line break (which validation refuses, but the client must not
// rely on that) is never sent, and the error names the command without its argument.
TEST_F(FtpIntakeTest, CredentialWithALineBreakIsNeverSentNorQuoted) {
    FakeFtp server;
    server.put("a.inp", "x");
    // The zero byte counts as a line end too; the explicit length 8 (seven characters and the
    // zero) keeps it in the string, which would otherwise stop before it. In the last case the
    // user is at fault, so the error names USER and PASS is not reached.
    struct Case {
        std::string user, password, error;
    } cases[] = {
        {"shop", "Hunter2\nQUIT", "ftp: comanda PASS contine un caracter de sfarsit de linie"},
        {"shop", std::string("Hunter2\0", 8),
         "ftp: comanda PASS contine un caracter de sfarsit de linie"},
        {"shop\r\nPASS secret", "secret",
         "ftp: comanda USER contine un caracter de sfarsit de linie"},
    };
    for (const auto &c : cases) {
        auto cfg = settingsFor(server);
        cfg.user = c.user;
        cfg.password = c.password;
        auto status = pass(cfg);
        ASSERT_FALSE(status.ok()) << c.error;
        // Compared as a whole and not by prefix, so that any piece of the user or password added
        // to the text fails the test.
        EXPECT_EQ(status.error().text(), c.error);
    }
    EXPECT_EQ(server.files(), std::vector<std::string>{"a.inp"});
}

// The server deletes the file but its answer never comes: the downloaded copy may be the only
// one left, so it stays (unpublished, never printed twice) and the message says where.
TEST_F(FtpIntakeTest, DeleteWithoutAnAnswerKeepsTheOnlyCopy) {
    FakeFtp server("hang-dele");
    server.put("a.inp", "T,1,______,_,__;\r\n");
    auto cfg = settingsFor(server);
    // Well under the 5 s connTimeout, so the wait for the missing answer ends at the limit of the
    // pass.
    cfg.passLimit = 1500ms;

    Status result = pass(cfg);

    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is(ErrIOTimeout));
    // The error carries both the cause and the step that failed. A refused delete gives the second
    // as well, but there the server is known to hold the file and the local copy goes; here its
    // fate is open, so the copy must stay.
    EXPECT_TRUE(result.error().is(ErrFTPDeleteFailed));
    EXPECT_TRUE(server.files().empty());
    auto names = scanNames();
    ASSERT_EQ(names.size(), 1u);
    // Still under its download name, without the _FTP_ stamp of a published receipt.
    EXPECT_EQ(names[0].rfind(".morvane-ftp-", 0), 0u);
    EXPECT_EQ(testing::readFile(scan_.path() / names[0]), "T,1,______,_,__;\r\n");
    EXPECT_NE(result.error().text().find("copia descarcata a bonului a ramas in " +
                                         (scan_.path() / names[0]).string()),
              std::string::npos)
        << result.error().text();
}

// The copy kept after a delete that got no answer (as after a driver killed between the delete
// and the publishing rename) is settled by the next pass from what the server lists: the
// receipt arrives in the scan directory once, whatever the server did with the delete.
TEST_F(FtpIntakeTest, DownloadKeptAfterAnUnansweredDeleteIsSettledByTheNextPass) {
    const std::string kept = "T,1,______,_,__;\r\n";
    // One kept download against three states of the server. When the server still holds the same
    // bytes, the receipt must come out once and not twice; when it holds other bytes under the
    // same name, that is a new receipt and both come out.
    struct Case {
        const char *server;
        std::optional<std::string> onServer; // what the server holds as a.inp afterwards
        std::vector<std::string> published;
    } cases[] = {
        {"deleted the file", std::nullopt, {kept}},
        {"still has the file", kept, {kept}},
        {"has a new file of that name",
         "P,1,______,_,__;nou;\r\n",
         {kept, "P,1,______,_,__;nou;\r\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.server);
        {
            // The inner scope ends the hanging server before the next one starts. scan_ belongs to
            // the fixture and outlives it, so the kept download is carried over to the second
            // pass.
            FakeFtp hang("hang-dele");
            hang.put("a.inp", kept);
            auto cfg = settingsFor(hang);
            cfg.passLimit = 1500ms;
            ASSERT_FALSE(pass(cfg).ok());
        }
        ASSERT_EQ(scanNames().size(), 1u);
        FakeFtp server;
        if (c.onServer)
            server.put("a.inp", *c.onServer);

        ASSERT_OK(pass(settingsFor(server)));

        std::vector<std::string> published;
        for (const auto &name : scanNames()) {
            // The stem is right even where the server no longer lists a.inp, so it has to come
            // from what the first pass left in the scan directory.
            EXPECT_EQ(name.rfind("a_FTP_", 0), 0u) << name;
            published.push_back(testing::readFile(scan_.path() / name));
        }
        std::sort(published.begin(), published.end());
        auto expected = c.published;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(published, expected);
        EXPECT_TRUE(server.files().empty());
        // The cases share one scan directory; a receipt left here would break the next case's
        // check that exactly one file was kept.
        for (const auto &name : scanNames())
            fs::remove(scan_.path() / name);
    }
}

// A remote name too long for the scan directory is found out before anything is fetched, so
// the server's copy is never deleted for a file that cannot be published.
TEST_F(FtpIntakeTest, NameTooLongForTheScanDirectoryStaysOnTheServer) {
    FakeFtp server;
    // The name itself is 244 characters long, but the published one adds "_FTP_" and a
    // 23-character stamp: 240 + 5 + 23 + 4 = 272, over the 255 that common Linux file systems
    // allow for one name.
    std::string name = std::string(240, 'n') + ".inp";
    server.put(name, "T,1,______,_,__;\r\n");
    server.put("ok.inp", "T,1,______,_,__;\r\n");

    ASSERT_OK(pass(settingsFor(server)));

    EXPECT_EQ(server.files(), std::vector<std::string>{name});
    EXPECT_EQ(scanNames().size(), 1u);
    auto line = log_->find("Bonul " + name + " de pe FTP nu se preia");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->error.rfind("numele fisierului este prea lung", 0), 0u) << line->error;
    auto cmds = server.commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "RETR " + name), 0);
}

// One listing line of no known form does not stop the intake: it is skipped, told about once
// for as long as the poller runs, and the other files are fetched.
TEST_F(FtpIntakeTest, UnreadableListingLineIsSkippedAndToldOnce) {
    {
        FakeFtp server("odd-listing");
        server.put("a.inp", "T,1,______,_,__;\r\n");
        auto stop = Context::WithCancel(Context::Background());
        // Three ticks give three passes, each of which lists the unreadable line again. It is
        // still logged once, so what was already told has to outlive a single pass.
        CountingTicker ticker(3, stop);

        VerifyFilesInFTPFolder(stop, ticker, settingsFor(server), logger_, clock_);

        EXPECT_EQ(scanNames().size(), 1u);
        EXPECT_TRUE(server.files().empty());
        // A line that cannot be read does not make the pass fail.
        EXPECT_EQ(log_->count("Problema FTP"), 0u);
        const std::string told =
            "O linie din listarea directorului FTP nu a putut fi citita si se ignora";
        EXPECT_EQ(log_->count(told), 1u);
        auto line = log_->find(told);
        ASSERT_TRUE(line);
        EXPECT_NE(line->error.find("??no-listing-line"), std::string::npos) << line->error;
    }
}

TEST_F(FtpIntakeTest, SizeDifferentFromListingLeavesTheFile) {
    FakeFtp server("lie-size");
    server.put("a.inp", "T,1,______,_,__;\r\n");

    ASSERT_OK(pass(settingsFor(server)));

    EXPECT_TRUE(scanNames().empty());
    EXPECT_EQ(server.files(), std::vector<std::string>{"a.inp"});
    auto line = log_->find(
        "Bonul a.inp nu a putut fi preluat de pe FTP; se reincearca la verificarea urmatoare");
    ASSERT_TRUE(line);
    // The file put on the server has 18 bytes and the listing claims 0. One byte beyond the listed
    // size is enough to refuse it, and as the delete comes after this check, the server keeps its
    // copy.
    EXPECT_EQ(line->error, "marimea descarcata (1 octeti) difera de cea din listare (0 octeti)");
}

TEST_F(FtpIntakeTest, SilentServerEndsThePassAtItsDeadline) {
    FakeFtp server("hang");
    auto cfg = settingsFor(server);
    cfg.passLimit = 700ms;
    auto started = std::chrono::steady_clock::now();

    Status result = pass(cfg);

    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is(ErrIOTimeout)) << result.error().text();
    // Measured on the real steady clock, since the limit runs in real time and not on clock_.
    // Together with the time-out error this shows that the pass waited for its limit and did not
    // give up early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
}

TEST_F(FtpIntakeTest, TransferThatNeverStartsEndsThePassAsOverdue) {
    FakeFtp server("hang-retr");
    server.put("a.inp", "T,1,______,_,__;\r\n");
    auto cfg = settingsFor(server);
    cfg.passLimit = 1500ms;

    Status result = pass(cfg);

    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is(ErrIOTimeout));
    // Only the beginning is compared. It shows that the limit of the pass (1500 ms, written as
    // 1.5s) was reported, with the read that was waiting as the cause.
    EXPECT_EQ(result.error().text().rfind("tura FTP a depasit 1.5s: read tcp ", 0), 0u)
        << result.error().text();
    EXPECT_TRUE(scanNames().empty());
    EXPECT_EQ(server.files(), std::vector<std::string>{"a.inp"});
}

TEST_F(FtpIntakeTest, UnreachableServerIsLoggedAtEveryTick) {
    FtpSettings cfg;
    {
        // Started only to obtain an address whose port is closed again at the end of the block, so
        // that connecting is refused at once.
        FakeFtp gone;
        cfg = settingsFor(gone);
    } // the port is closed now
    // Shows up in the start message only; the pace of this test comes from the ticker.
    cfg.intervalSeconds = 5;
    auto stop = Context::WithCancel(Context::Background());
    CountingTicker ticker(3, stop);

    VerifyFilesInFTPFolder(stop, ticker, cfg, logger_, clock_);

    // The whole log in order. The poller waits for its ticker before each pass, the first
    // included, so 3 ticks give exactly 3 failures, and a failed pass does not end the loop.
    EXPECT_EQ(
        log_->messages(),
        (std::vector<std::string>{
            "Pornire verificare director de bonuri FTP la un interval de 5 secunde", "Problema FTP",
            "Problema FTP", "Problema FTP", "Serviciul FTP a fost oprit (context cancelled)."}));
    EXPECT_NE(log_->find("Problema FTP")->error.find("connection refused"), std::string::npos);
    EXPECT_TRUE(ticker.stopped);
}

TEST_F(FtpIntakeTest, StoppedPollerWritesNoLineAndConnectsNoMore) {
    FakeFtp server;
    auto stop = Context::WithCancel(Context::Background());
    stop.cancel();
    Status result = pass(settingsFor(server), stop);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is(ErrCanceled));
    // The context is looked at before any command goes out.
    EXPECT_TRUE(server.commands().empty());
}

// Stopping in the middle of a pass neither loses nor duplicates a receipt: each one is on the
// server or in the scan directory, once; the next pass brings the rest.
TEST_F(FtpIntakeTest, StopInTheMiddleOfAPassLosesAndRepeatsNothing) {
    FakeFtp server("normal", 40000);
    const int kFiles = 8;
    // Each file is filled with its own letter, so a receipt can be recognised by its content after
    // publishing has renamed it.
    for (int i = 0; i < kFiles; ++i)
        server.put("b" + std::to_string(i) + ".inp", std::string(8000, char('a' + i)));
    auto cfg = settingsFor(server);
    auto stop = Context::WithCancel(Context::Background());
    IntervalTicker ticker(20ms);

    std::thread poller([&] { VerifyFilesInFTPFolder(stop, ticker, cfg, logger_); });
    // The stop comes while the next file is on its way (the server sends slowly).
    bool arrived = testing::WaitUntil([&] { return !scanNames().empty(); }, 20s);
    stop.cancel();
    poller.join();
    // Checked after the join on purpose: an early return with the thread still joinable would end
    // the whole test program.
    ASSERT_TRUE(arrived);

    // Counts the copies of one receipt in both places. The remote name is rebuilt from the letter:
    // 'c' gives "b2.inp". A sum of 0 means a lost receipt and 2 a repeated one.
    auto count = [&](char fill) {
        int n = 0;
        for (const auto &name : scanNames())
            if (testing::readFile(scan_.path() / name) == std::string(8000, fill))
                ++n;
        auto remote = server.files();
        n += static_cast<int>(std::count(remote.begin(), remote.end(),
                                         std::string("b") + char('0' + (fill - 'a')) + ".inp"));
        return n;
    };
    // Makes sure that the stop really came part of the way through; with all the files fetched,
    // the checks below would prove little.
    size_t fetched = scanNames().size();
    EXPECT_LT(fetched, static_cast<size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(count(char('a' + i)), 1) << i;
    EXPECT_EQ(log_->count("Problema FTP"), 0u);
    // A stop that falls inside a pass is neither a failure nor worth a closing line, unlike one
    // that comes while the poller waits for its ticker, as in
    // UnreachableServerIsLoggedAtEveryTick.
    EXPECT_EQ(log_->count("Serviciul FTP a fost oprit (context cancelled)."), 0u);

    // Runs under a fresh background context, since the poller's own stays cancelled.
    ASSERT_OK(pass(cfg));
    EXPECT_EQ(scanNames().size(), static_cast<size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(count(char('a' + i)), 1) << i;
    EXPECT_TRUE(server.files().empty());
}

// Taking just the last path element keeps a remote name such as "../../etc/a.b.inp" inside the
// scan directory. Only the last extension is cut, so "a.b" survives, and the new one is spelled as
// in the settings and not as on the server.
TEST(FtpPublishedName, LastElementLessExtensionThenStampAndFetchedExtension) {
    const char *stamp = "2025_03_01_10_15_30_123";
    EXPECT_EQ(FtpPublishedName("BON1.INP", ".inp", stamp), "BON1_FTP_2025_03_01_10_15_30_123.inp");
    EXPECT_EQ(FtpPublishedName("sub/x.inp", ".inp", stamp), "x_FTP_2025_03_01_10_15_30_123.inp");
    EXPECT_EQ(FtpPublishedName("../../etc/a.b.inp", ".inp", stamp),
              "a.b_FTP_2025_03_01_10_15_30_123.inp");
    EXPECT_EQ(FtpPublishedName("plain", ".bon", stamp), "plain_FTP_2025_03_01_10_15_30_123.bon");
}

// The extension matches in any case, while the entry keeps the server's own spelling, which later
// commands need. Folders and links are dropped even with the right extension, and the order of the
// listing is kept.
TEST(FtpReceiptEntries, OnlyFilesWithTheFetchedExtension) {
    std::vector<FtpEntry> listing = {{"a.INP", FtpEntryType::File, 1},
                                     {"b.bon", FtpEntryType::File, 1},
                                     {"d.inp", FtpEntryType::Folder, 0},
                                     {"l.inp", FtpEntryType::Link, 1},
                                     {"c.inp", FtpEntryType::File, 2}};
    EXPECT_EQ(ftpReceiptEntries(listing, ".inp"),
              (std::vector<FtpEntry>{{"a.INP", FtpEntryType::File, 1},
                                     {"c.inp", FtpEntryType::File, 2}}));
}

// A clock whose time never moves: every stamp is the same.
class FrozenClock : public FakeClock {
public:
    // Reports a finished sleep without moving the time, so that waiting for a fresh stamp leads
    // back to the same taken name.
    bool sleepFor(Duration, const Context *) override { return true; }
};

class PublishTest : public ::testing::Test {
protected:
    // The intake's own files in the scan directory: downloads not (yet) published.
    std::vector<std::string> temps() const {
        std::vector<std::string> out;
        for (const auto &n : NamesIn(scan_.path()))
            if (n.rfind(".morvane-ftp-", 0) == 0)
                out.push_back(n);
        return out;
    }
    TempDir scan_;
    FakeClock clock_;
};

TEST_F(PublishTest, BytesAreOnDiskBeforeTheDeleteAndPublishedOnlyAfterIt) {
    // Proves that the callback ran; its checks would otherwise pass unnoticed if it were not
    // called.
    bool checked = false;
    // Stands in for the remote delete and so sees the scan directory at that very moment: the
    // bytes are complete in a temporary file and nothing is published yet.
    auto deleteRemote = [&]() -> Status {
        auto t = temps();
        EXPECT_EQ(NamesIn(scan_.path()).size(), 1u);
        EXPECT_EQ(t.size(), 1u);
        // EXPECT_EQ does not stop the callback, so the index below needs its own guard.
        if (t.size() == 1) {
            EXPECT_EQ(testing::readFile(scan_.path() / t[0]), "bytes");
            EXPECT_EQ(testing::ModeOf(scan_.path() / t[0]), 0600u);
        }
        checked = true;
        return okStatus();
    };
    auto published =
        publishFTPReceipt(scan_.path().string(), "r.inp", ".inp", "bytes", deleteRemote, clock_);
    ASSERT_TRUE(published.ok());
    EXPECT_TRUE(checked);
    EXPECT_EQ(NamesIn(scan_.path()),
              std::vector<std::string>{"r_FTP_" + DateTimeNowInFileFormat(clock_) + ".inp"});
}

TEST_F(PublishTest, RefusedDeleteRemovesTheLocalCopy) {
    // An answered refusal, with its reply code, in contrast to an answer that never comes: the
    // server still has the file, so the local copy can go without losing the receipt.
    auto refused = [] {
        return Status(Error::withDetail("550 nope", FtpReplyDetail{550, "nope"}));
    };
    auto published =
        publishFTPReceipt(scan_.path().string(), "r.inp", ".inp", "bytes", refused, clock_);
    ASSERT_FALSE(published.ok());
    EXPECT_TRUE(published.error().is(ErrFTPDeleteFailed));
    EXPECT_EQ(published.error().text(), "bonul nu a putut fi sters de pe FTP: 550 nope");
    EXPECT_TRUE(NamesIn(scan_.path()).empty());
}

// Two remote files with one stem published in the same millisecond: the second waits for a new
// stamp instead of replacing the first.
TEST_F(PublishTest, NameTakenInTheSameMillisecondGetsTheNextStamp) {
    std::string first = "r_FTP_" + DateTimeNowInFileFormat(clock_) + ".inp";
    testing::writeFile(scan_.path() / first, "first");
    auto published = publishFTPReceipt(
        scan_.path().string(), "R.INP", ".inp", "second", [] { return okStatus(); }, clock_);
    ASSERT_TRUE(published.ok());
    EXPECT_EQ(testing::readFile(scan_.path() / first), "first");
    EXPECT_NE(fs::path(*published).filename().string(), first);
    EXPECT_EQ(testing::readFile(*published), "second");
}

TEST_F(PublishTest, FailedRenameAfterTheDeleteNamesTheOnlyCopy) {
    FrozenClock frozen;
    // Takes the only name that the frozen clock can lead to. The delete has already succeeded when
    // the rename fails, so the temporary file is the last copy and must survive.
    std::string taken = "r_FTP_" + DateTimeNowInFileFormat(frozen) + ".inp";
    testing::writeFile(scan_.path() / taken, "first");
    auto published = publishFTPReceipt(
        scan_.path().string(), "r.inp", ".inp", "second", [] { return okStatus(); }, frozen);
    ASSERT_FALSE(published.ok());
    auto t = temps();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(testing::readFile(scan_.path() / t[0]), "second");
    // The message has to give the full path, because someone must be able to find the receipt by
    // hand. The text after "rename " is left open.
    std::string prefix = "bonul a fost sters de pe FTP, dar nu a putut fi mutat in directorul de "
                         "bonuri; fisierul este in " +
                         (scan_.path() / t[0]).string() + ": rename ";
    EXPECT_EQ(published.error().text().rfind(prefix, 0), 0u) << published.error().text();
}

} // namespace
} // namespace morvane::intake
