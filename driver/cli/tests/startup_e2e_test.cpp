// The built driver's start in a temporary working directory, against the device simulator
// executable on a loopback TCP port: config.json on a first run, a broken or older file, the
// device lock of a device action, the connection, the status texts and the device actions.
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include "morvane/cli/driver.h"
#include "morvane/config/config.h"
#include "morvane/testing/driver_fixture.h"
#include "morvane/util/lock_file.h"

namespace {

using namespace morvane::cli::testing;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char *kNotConfigured =
    "Driverul Morvane nu este configurat.\n"
    "Configurati-l din aplicatia Morvane sau porniti pagina de configurare:\n"
    "  morvane -start-config\n"
    "  (sau scurtatura start_web_config_local din folderul scurtaturi)\n"
    "apoi deschideti in browser http://127.0.0.1:8585/setup\n";

// Tests compare this with the driver's whole standard output, not as a substring, so any extra
// line a refused run prints makes them fail.
constexpr const char *kLockBusy =
    "Casa de marcat este folosita de alt driver Morvane pornit pe acest calculator. Opriti-l "
    "inainte de a rula comanda sau trimiteti comanda din Cloud.\n";

// Adds nothing to DriverFixture; it only gives these tests their suite name. The tests share the
// fixture's temporary folder `dir_`, the simulator `sim_`, and the helpers that write a
// configuration and start the driver.
class DriverStart : public DriverFixture {};

TEST_F(DriverStart, FirstRunInAnEmptyFolderWritesTheSetupConfigurationAndEndsUnconfigured) {
    auto first = run({}, {"MORVANE_APP=1"});
    EXPECT_EQ(first.code, 3);
    EXPECT_THAT(first.out, HasSubstr(kNotConfigured));
    EXPECT_THAT(first.out, HasSubstr("@mrv {\"event\":\"needs_configuration\",\"message\":"
                                     "\"Driverul nu este configurat.\",\"time\":"));
    // The run that ended with code 3 has still left a configuration behind. Its `initialSetup` key
    // is the marker that makes the second run below end with 3 again, although config.json now
    // exists.
    json written = json::parse(readFile(dir_ / "config.json"));
    EXPECT_TRUE(written.contains("initialSetup"));
    EXPECT_EQ(written["versiune"], 12);
    // perms::all covers only the read, write and execute bits (0777), so the mask drops set-uid,
    // set-gid and sticky bits before the comparison with 0644.
    EXPECT_EQ(std::filesystem::status(dir_ / "config.json").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms(0644));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "morvane.log"));

    // Outside application mode no event line; the marker keeps the driver unconfigured.
    auto second = run({});
    EXPECT_EQ(second.code, 3);
    // Whole equality instead of HasSubstr: one "@mrv" line in this output would fail the test.
    EXPECT_EQ(second.out, kNotConfigured);
}

TEST_F(DriverStart, AnUnreadableOrInvalidConfigurationOnlyPrintsWhy) {
    // Cut short, and a valid configuration with an unknown key nested half a million levels.
    json cfg = json::parse(*morvane::GenerateDefaultConfig());
    std::string deep = cfg.dump();
    // Removes the closing brace of the dumped object so that one more key can be appended; the
    // brace is put back at the end of the next line, which keeps the text balanced JSON.
    deep.pop_back();
    deep += ",\"x\":" + std::string(500000, '[') + std::string(500000, ']') + "}";
    for (const std::string &text : {std::string("{\"echipament\": "), deep}) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the driver is started. Opening it also truncates what the previous round
        // wrote.
        std::ofstream(dir_ / "config.json") << text;
        auto broken = run({"-t"});
        // A refused configuration still ends with code 0, so only the printed text tells this
        // outcome from a successful action. The code also shows that the deep nesting did not
        // crash the process.
        EXPECT_EQ(broken.code, 0);
        EXPECT_EQ(broken.out, "Fisierul de configuratie este invalid. Stergeti fisierul existent "
                              "pentru a se genera altul nou.\n");
    }

    // `cfg` is still the plain default here, because the deep text was built from a dumped copy. 0
    // lies just below the accepted range of 1 to 30 days, so this one value is what gets refused.
    cfg["general"]["intervalPastrareBonuriInDirector"] = 0;
    std::ofstream(dir_ / "config.json") << cfg.dump();
    auto invalid = run({"-t"});
    EXPECT_EQ(invalid.code, 0);
    EXPECT_EQ(invalid.out, "Fisierul de configurare nu este valid: interval (zile) de pastrare "
                           "bonuri invalid. El trebuie sa fie cuprins intre 1 - 30 zile\n");
    // Checked once after all three runs: none of them got as far as creating the log file.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "morvane.log"));
}

TEST_F(DriverStart, AnOlderConfigurationIsUpgradedAfterABackup) {
    configure({{"versiune", 11}});
    // Read before the run, because the run rewrites config.json; the backup must equal these bytes
    // exactly, not merely hold the same values.
    std::string old = readFile(dir_ / "config.json");
    auto r = run({"-t"});
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, HasSubstr("Configuratie actualizata cu succes la v12\n"));
    EXPECT_EQ(readFile(dir_ / "config.json.bak"), old);
    EXPECT_EQ(json::parse(readFile(dir_ / "config.json"))["versiune"], 12);
}

TEST_F(DriverStart, DeviceActionsPrintTheirOutcomesAndReachTheDevice) {
    configure();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string op; // the ledger operation it leaves, if any
    } cases[] = {
        {{"-t"}, 0, "Data echipament:  ", ""},
        {{"-c"}, 0, "Comanda a fost lansata cu succes!\n", "clock_set"},
        {{"-d=12.456"}, 0, "Comanda a fost lansata cu succes!\n", "cash_in"},
        {{"-ds"}, 0, "Comanda a fost lansata cu succes!\n", "drawer"},
        {{"-n"}, 0, "Comanda a fost lansata cu succes!\n", "nonfiscal_close"},
        {{"-syncstatus"}, 0, "Ultimul raport Z sincronizat: 0", ""},
        {{"-s"}, 0, "Numar serial: DT100001\n", ""},
        {{"-sn"}, 0, "", ""},
        // A failed action ends with exit code 1, refused arguments with 2.
        {{"-r=99999"}, 1, "problema intalnita:  ", ""},
        {{"-tva=1,2,3,4,5,6"},
         2,
         "Numarul maxim de cote tva ce pot fi modificate este de 5!\n",
         ""},
    };
    // One simulator serves all the cases, so its ledger keeps growing. The size is therefore taken
    // anew before each run, and the order of the cases does not matter to the check for unchanged
    // size.
    for (const auto &c : cases) {
        size_t before = sim_->ledgerSize();
        auto r = run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[0] << "\n" << r.err;
        // An empty expected text matches any output, so the "-sn" case is judged by its exit code
        // and the untouched ledger alone.
        EXPECT_THAT(r.out, HasSubstr(c.out)) << c.args[0];
        if (!c.op.empty()) {
            // This counts over the whole ledger, not just this run. Exactly one entry is right
            // only because no two cases name the same operation; a second "-d" case, for instance,
            // would find two "cash_in" entries.
            EXPECT_EQ(sim_->ledger(c.op).size(), 1u) << c.args[0];
        } else if (c.args[0] != "-n") {
            // Queries, the failed action and the refused arguments must leave no trace on the
            // device.
            EXPECT_EQ(sim_->ledgerSize(), before) << c.args[0];
        }
        EXPECT_THAT(r.out, Not(HasSubstr("Inchidere fisier de log"))) << c.args[0];
    }
    // The argument 12.456 has three decimals; the device receives the amount rounded to two,
    // 12.46, not cut to 12.45.
    EXPECT_EQ(sim_->ledger("cash_in")[0]["amount"], "12.46");
}

// The kinds of the reports the simulator printed, in order.
std::vector<std::string> reportKinds(Simulator &sim) {
    std::vector<std::string> kinds;
    for (const auto &e : sim.ledger("report"))
        kinds.push_back(e.value("kind", ""));
    return kinds;
}

TEST_F(DriverStart, XAndZReportsPrintInOrderAndWriteTheirTotalsFiles) {
    configure();
    // Z is given first on purpose: the expected output and the simulator's reports both have X
    // before Z, so the order does not follow the command line.
    auto r = run({"-Z", "-X"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Raportul X a fost lansat cu succes!\nRaportul Z a fost lansat cu succes!\n");
    EXPECT_THAT(reportKinds(*sim_), ::testing::ElementsAre("X", "Z"));
    EXPECT_THAT(readFile(dir_ / "X.txt"), HasSubstr("zNo="));
    EXPECT_THAT(readFile(dir_ / "Z.txt"), HasSubstr("zNo="));
}

TEST_F(DriverStart, TheZReportTheDeviceAsksForIsPrintedFirstUnlessZIsRequested) {
    // The three arguments are the changes to the default configuration, the kind of device, and
    // the simulator's set-up, here a device that says a Z report is due.
    configure(json::object(), "datecs", {{"state", {{"zDue", true}}}});
    auto x = run({"-X"});
    EXPECT_EQ(x.code, 0) << x.err;
    EXPECT_THAT(x.err, HasSubstr("Pornire printare raport Z automat"));
    EXPECT_THAT(x.err, HasSubstr("Raportul Z a fost tiparit cu succes!"));
    EXPECT_EQ(x.out, "Raportul X a fost lansat cu succes!\n");
    EXPECT_THAT(reportKinds(*sim_), ::testing::ElementsAre("Z", "X"));

    // Raises the flag again on the running simulator, whose ledger still holds Z and X from the
    // first run. The expected list then grows by a single Z: a requested Z is not preceded by an
    // automatic one.
    sim_->control({{"op", "set"}, {"state", {{"zDue", true}}}});
    auto z = run({"-Z"});
    EXPECT_EQ(z.code, 0) << z.err;
    EXPECT_THAT(z.err, Not(HasSubstr("Pornire printare raport Z automat")));
    EXPECT_THAT(reportKinds(*sim_), ::testing::ElementsAre("Z", "X", "Z"));
}

TEST_F(DriverStart, AnafExportsWriteTheSignedFilesIntoTheAnafFolder) {
    json fiscalMemory = json::array();
    // The day is "1" followed by the number, so reports 1 and 2 are dated 11-11-25 and 12-11-25.
    // Both fall within the November range that the export by date asks for below.
    for (int z : {1, 2})
        fiscalMemory.push_back({{"z", z},
                                {"time", "1" + std::to_string(z) + "-11-25 23:10:00"},
                                {"receipts", 1},
                                {"rates", {21, 11, 0}},
                                {"totals", {"10.00", "0.00"}}});
    configure(json::object(), "datecs",
              {{"state", {{"zNumber", 3}, {"fiscalMemory", fiscalMemory}}}});
    auto byNumber = run({"-xz=1,2"});
    EXPECT_EQ(byNumber.code, 0) << byNumber.err;
    EXPECT_EQ(byNumber.out, "Comanda a fost lansata cu succes!\n");
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir_ / "ANAF" / "Z1-2"))
        names.push_back(e.path().filename().string());
    // A directory iterator gives entries in no specified order. Sorted by character code, the
    // names start with O, P and Z, and the two Z files follow their numbers, which fixes the
    // indexes used below.
    std::sort(names.begin(), names.end());
    // An ASSERT, because the lines below index up to names[3] and must not run on a shorter list.
    ASSERT_THAT(names, ::testing::SizeIs(4));
    EXPECT_TRUE(names[0].starts_with("OPIS_morvane_RO12345678_DT100001_11-25")) << names[0];
    EXPECT_EQ(names[1], "Perioada_raportare.p7b");
    EXPECT_TRUE(names[2].starts_with("Z0001_")) << names[2];
    EXPECT_TRUE(names[3].starts_with("Z0002_")) << names[3];

    auto byDate = run({"-xd=01-11-25,30-11-25"});
    EXPECT_EQ(byDate.code, 0) << byDate.err;
    // An export by date goes into a folder named after month and year, "11-25", while the export
    // by number above used the number range, "Z1-2".
    EXPECT_TRUE(std::filesystem::exists(dir_ / "ANAF" / "11-25" / "Perioada_raportare.p7b"));

    auto refused = run({"-xz=0,5"});
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.out, "Numarul de pornire nu este corect! El trebuie sa fie mai mare ca 0!\n");
    auto oneDate = run({"-xd=01-11-25"});
    EXPECT_EQ(oneDate.code, 2);
    EXPECT_EQ(oneDate.out, "Datele nu au fost introduse corect. Ele trebuie sa fie de forma "
                           "data_inceput, data_sfarsit\n");
}

TEST_F(DriverStart, ADeviceActionRunThatAsksForNothingReleasesTheLockAndEnds) {
    // Resident, so that going on would mean a long run that holds the device lock.
    configure({{"rulare", {{"rezident", true}}}});
    // A cash amount of zero is a device action on the command line that leaves nothing to do on
    // the device.
    auto r = run({"-d=0"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(sim_->ledgerSize(), 0u);
    morvane::LockFile lock((dir_ / "morvane.lock").string());
    auto taken = lock.tryLock();
    // The result has two layers: ok() says the attempt itself worked, and the value says whether
    // the lock was obtained. The first must hold before the value may be read.
    ASSERT_TRUE(taken.ok());
    EXPECT_TRUE(*taken);
}

TEST_F(DriverStart, ADeviceActionWhileTheDeviceLockIsHeldEndsWithoutTouchingTheDevice) {
    configure();
    // The test holds the lock itself. A flock belongs to the open file description, so the
    // driver's own opening of the file conflicts with it. O_CLOEXEC keeps this descriptor out of
    // the started driver, and O_CREAT covers a folder where no lock file exists yet.
    int fd = open((dir_ / "morvane.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    auto r = run({"-t"});
    close(fd);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, kLockBusy);
    // Zero connections shows that the lock is tried before the device is opened, not just before a
    // command is sent.
    EXPECT_EQ(sim_->control({{"op", "stats"}})["stats"]["connects"], 0);
}

TEST_F(DriverStart, NoDeviceAtTheConfiguredAddressEndsWithExitCodeOne) {
    configure();
    json cfg = json::parse(readFile(dir_ / "config.json"));
    // Only the port of a complete, valid configuration is replaced, so the run gets past
    // validation and fails at connecting. Nothing normally listens on port 1 of the loopback
    // interface.
    cfg["echipament"]["port"] = "tcp://127.0.0.1:1";
    std::ofstream(dir_ / "config.json") << cfg.dump();
    auto r = run({"-t"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("Problema la conectarea dispozitivului!"));
    EXPECT_THAT(readFile(dir_ / "morvane.log"),
                HasSubstr("\"msg\":\"Problema la conectarea dispozitivului!\""));
}

TEST_F(DriverStart, AStopSignalWhileTheDeviceIsBeingReadEndsTheStart) {
    // The device answers its first command with SYN for ever.
    configure(json::object(), "datecs", {{"faults", {{{"kind", "syn"}, {"forever", true}}}}});
    auto driver = start({"-t"});
    ASSERT_TRUE(driver->waitForErr("Se incearca conectarea la dispozitivul fiscal..."));
    // The message is printed before the connection attempt; the pause gives the driver time to get
    // into reading the endless SYN bytes, so that the signal interrupts the read and not the
    // start-up before it.
    std::this_thread::sleep_for(300ms);
    driver->signal(SIGTERM);
    EXPECT_EQ(driver->wait(20s), 1);
    EXPECT_THAT(driver->err(), HasSubstr("Semnal primit: terminated in timpul conectarii la "
                                         "casa. Driverul se opreste."));
}

TEST_F(DriverStart, InApplicationModeTheEndOfInputWhileConnectingEndsTheStart) {
    configure({{"rulare", {{"rezident", true}}}}, "datecs",
              {{"faults", {{{"kind", "syn"}, {"forever", true}}}}});
    auto driver = start({}, {"MORVANE_APP=1"}, true);
    ASSERT_TRUE(driver->waitForErr("Se incearca conectarea la dispozitivul fiscal..."));
    std::this_thread::sleep_for(300ms);
    // No signal is sent here. The closed input alone acts as the stop request, and the driver
    // reports it with the same "interrupt" text as a SIGINT.
    driver->closeStdin();
    EXPECT_EQ(driver->wait(20s), 1);
    EXPECT_THAT(driver->err(), HasSubstr("Semnal primit: interrupt in timpul conectarii la "
                                         "casa. Driverul se opreste."));
    EXPECT_THAT(driver->out(), Not(HasSubstr("\"event\":\"ready\"")));
}

// The well-formed frames of command `cmd` the simulator received so far.
size_t framesOf(Simulator &sim, int cmd) {
    size_t n = 0;
    // Each call fetches the simulator's whole log again. The defaults given to value() make an
    // entry that lacks one of the keys simply not count, instead of throwing.
    json log = sim.control({{"op", "log"}});
    for (const auto &e : log["log"])
        if (e.value("ev", "") == "rx" && e.value("ok", false) && e.value("cmd", -1) == cmd)
            ++n;
    return n;
}

// Run itself, in this process: a stop request while the device keeps silent abandons the
// connection, and Run returns exit code 1 (an end decided on another task would take this
// process with it) after the watch's record and nothing of a failed device; the frame that got
// no answer is not sent again, as it would be once the answer limit passed.
TEST_F(DriverStart, AStopWhileTheDeviceIsSilentIsReturnedByRunItself) {
    // With 1000 silent answers, a repeated frame would go unanswered too, so a wrong resend shows
    // up in the frame count at the end.
    configure(json::object(), "datecs", {{"faults", {{{"kind", "silence"}, {"count", 1000}}}}});
    // What Run is given lives on after it returns, as in the driver's process.
    static const morvane::cli::Environment environment;
    static morvane::cli::StdConsole console;
    static const morvane::cli::DriverParts parts = morvane::cli::BuiltParts();
    auto previous = std::filesystem::current_path();
    // Run looks for config.json in the current directory, which belongs to the whole process, not
    // to a thread. It is therefore changed before the task starts and put back only after Run has
    // returned.
    std::filesystem::current_path(dir_);
    // The explicit async policy matters: a deferred task would not start until get(), and the loop
    // below would wait in vain for the first frame. The lambda needs no captures because what it
    // uses has static storage.
    auto ran = std::async(std::launch::async,
                          [] { return morvane::cli::Run({"-t"}, environment, console, parts); });
    bool asked = false;
    // Up to 2000 rounds with 5 ms pauses, so at least 10 s, for the first frame of command 90 to
    // reach the simulator.
    for (int i = 0; i < 2000 && !asked; ++i) {
        asked = framesOf(*sim_, 90) > 0;
        if (!asked)
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(asked);
    // The signal goes to the test process itself, whose default reaction to SIGTERM would be to
    // end. It is sent after the wait for a frame, when Run is already talking to the device.
    kill(getpid(), SIGTERM);
    // Bounded, because get() on its own would block for as long as Run does.
    ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(ran.get(), 1);
    std::filesystem::current_path(previous);
    std::string log = readFile(dir_ / "morvane.log");
    EXPECT_THAT(log, HasSubstr("\"msg\":\"Semnal primit: terminated in timpul conectarii la casa. "
                               "Driverul se opreste.\""));
    // The driver's connection failure text begins with this word; a requested stop must not be
    // logged as a failed device.
    EXPECT_THAT(log, Not(HasSubstr("Problema")));
    EXPECT_EQ(framesOf(*sim_, 90), 1u);
}

TEST_F(DriverStart, ADaisyFiscalMemoryReportEndsWhenTheDeviceHasNothingMore) {
    configure(json::object(), "daisy");
    auto r = run({"-fmz=01-11-26,30-11-26"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Raportul din memoria fiscala a fost lansat cu succes!\n");
    // The device printed the report on the first command and answered it with nothing more.
    EXPECT_EQ(framesOf(*sim_, 94), 1u);
    EXPECT_EQ(sim_->ledger("report").size(), 1u);
}

TEST_F(DriverStart, AStopSignalBetweenTwoDeviceCommandsEndsTheActionAndFreesTheDevice) {
    json fiscalMemory = json::array();
    // Gives one report a day from 01-11-26 to 28-11-26, all inside the range requested below.
    // Single digits are padded, so 5 becomes "05-11-26".
    for (int z = 1; z <= 28; ++z)
        fiscalMemory.push_back(
            {{"z", z},
             {"time", (z < 10 ? "0" : "") + std::to_string(z) + "-11-26 23:10:00"},
             {"receipts", 1},
             {"rates", {21, 11, 0}},
             {"totals", {"10.00", "0.00"}}});
    struct Case {
        int signal;
        const char *name;
    };
    for (auto c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}}) {
        // Drops the simulator of the previous round before configure sets up a new one, so that
        // the second signal's frame counts start from zero.
        sim_.reset();
        // Every answer of the report comes 200 ms late: the report reads for a minute.
        configure(json::object(), "datecs",
                  {{"state", {{"zNumber", 29}, {"fiscalMemory", fiscalMemory}}},
                   {"faults", {{{"kind", "delay"}, {"cmd", 94}, {"ms", 200}, {"count", 10000}}}}});
        auto driver = start({"-fmz=01-11-26,30-11-26"});
        auto deadline = std::chrono::steady_clock::now() + 20s;
        // Three frames of the report's command show that the reading is well under way, so the
        // signal falls between commands and not during the connection.
        while (framesOf(*sim_, 94) < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_GE(framesOf(*sim_, 94), 3u) << driver->err();
        driver->signal(c.signal);
        // Taken after the signal is sent, so a frame that arrives in between is already counted.
        // The bound below allows one more for a command that was still on its way.
        size_t atSignal = framesOf(*sim_, 94);
        // Ten seconds is far less than the whole delayed report takes, so ending in time means
        // that it was cut short.
        EXPECT_EQ(driver->wait(10s), 1) << c.name;
        EXPECT_THAT(driver->err(), HasSubstr(std::string("Semnal primit: ") + c.name +
                                             " in timpul comenzilor catre casa."));
        EXPECT_THAT(driver->out(), HasSubstr("problema intalnita:  problema la executarea "
                                             "comenzii: comanda nu a mai fost trimisa casei: "
                                             "driverul se opreste\n"))
            << c.name;
        // At most the command in flight was answered after the signal.
        EXPECT_LE(framesOf(*sim_, 94), atSignal + 1) << c.name;
        morvane::LockFile lock((dir_ / "morvane.lock").string());
        auto taken = lock.tryLock();
        ASSERT_TRUE(taken.ok());
        EXPECT_TRUE(*taken) << c.name;
    }
}

TEST_F(DriverStart, TheNetworkStatusOfADaisyDeviceIsNotThere) {
    configure(json::object(), "daisy");
    auto r = run({"-sn"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Functie inexistenta pentru acest tip de echipament\n");
}

TEST_F(DriverStart, TheStatusTextsNeverPrintTheZReportTheDeviceAsksFor) {
    configure(json::object(), "datecs", {{"state", {{"zDue", true}}}});
    auto status = run({"-s"});
    EXPECT_EQ(status.code, 0);
    // The same device state makes "-X" print a Z report first; the status run only tells that it
    // is needed, and the ledger must stay empty.
    EXPECT_THAT(status.out, HasSubstr("Raport Z necesar: DA\n"));
    EXPECT_THAT(status.err, Not(HasSubstr("Pornire printare raport Z automat")));
    EXPECT_TRUE(sim_->ledger("report").empty());
}

// The application-server run needs the application's token; without it the command line is
// refused before the device is opened.
TEST_F(DriverStart, AnApplicationServerRunWithoutATokenEndsWithExitCodeTwo) {
    configure({{"rulare", {{"embedded", true}}}});
    auto appServer = run({"-app-server"}, {"MORVANE_APP=1", "MORVANE_APP_TOKEN="});
    EXPECT_EQ(appServer.code, 2);
    EXPECT_EQ(appServer.err, "-app-server poate fi folosit doar de aplicatia Morvane.\n");
    // The simulator counted no connection, so the refusal came before any contact with the device.
    EXPECT_EQ(sim_->control({{"op", "stats"}})["stats"]["connects"], 0);
}

} // namespace
