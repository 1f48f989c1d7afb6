// The built driver's machine commands -config-get and -config-set run as the desktop
// application runs them: MORVANE_APP=1, the configuration on a standard-input pipe, one JSON
// answer on standard output, in a working directory of their own; and -ports of the test build,
// on a tty class and a device folder that the test makes.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "morvane/testing/driver_fixture.h"
#include "morvane/testing/setup/tty_class.h"

namespace {

namespace fs = std::filesystem;
using namespace morvane::cli::testing;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::vector<std::string> kAppEnv{"MORVANE_APP=1"};

// The test build of the driver, whose serial ports come from the folders the test names.
// The test build of the driver, the third executable the program is given.
std::string testBuild() {
    const auto &more = programs().more;
    return more.empty() ? std::string() : more[0];
}

// A configuration written by an old release: version 3, without the keys later versions added.
const std::string kOldConfig = R"({
  "echipament": {"tipEchipament": "datecs", "port": "COM3", "baudRate": 9600,
                 "numarOperator": 1, "parolaOperator": "0001", "numarLogic": 1},
  "rulare": {"rezident": true, "directorBonuri": "bonuri"},
  "general": {"directorBonuriExecutate": "executate", "directorBonuriRaspuns": "raspuns",
              "intervalPastrareBonuriInDirector": 5},
  "cloud": {"active": false, "enrollmentUUID": "3f1c2a9e-8d4b-4c6a-9e2f-1a2b3c4d5e6f"},
  "versiune": 3
})";

class MachineCommands : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        // A driver that ends before it read all its input must not end the test.
        std::signal(SIGPIPE, SIG_IGN);
    }

    Finished configSet(const std::string &input) {
        auto child = start({"-config-set"}, kAppEnv, true);
        child->writeStdin(input);
        child->closeStdin();
        auto code = child->wait(60s);
        EXPECT_TRUE(code.has_value());
        return {code.value_or(-2), child->out(), child->err()};
    }
    json configGet() {
        auto r = run({"-config-get"}, kAppEnv);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        return json::parse(r.out);
    }
    void writeConfig(const std::string &text) {
        std::ofstream(dir_ / "config.json", std::ios::binary) << text;
    }
    std::string config() const { return readFile(dir_ / "config.json"); }
    // What a machine command must never leave behind.
    void expectNoRunTraces() {
        EXPECT_FALSE(fs::exists(dir_ / "morvane.log"));
        EXPECT_FALSE(fs::exists(dir_ / "config.json.bak"));
        for (const auto &e : fs::directory_iterator(dir_))
            EXPECT_FALSE(e.path().filename().string().starts_with(".morvane-")) << e.path();
    }
};

TEST_F(MachineCommands, ConfigGetUpgradesAnOldFileInMemoryAndLeavesItUnchanged) {
    writeConfig(kOldConfig);
    auto r = run({"-config-get"}, kAppEnv);
    EXPECT_EQ(r.code, 0) << r.err;
    json answer = json::parse(r.out);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["driver_version"], "2.0.1");
    EXPECT_EQ(answer["config_exists"], true);
    EXPECT_EQ(answer["requires_initial_setup"], false);
    EXPECT_FALSE(answer.contains("error"));
    const json &cfg = answer["config"];
    EXPECT_EQ(cfg["versiune"], 12);
    EXPECT_EQ(cfg["echipament"]["port"], "COM3");
    EXPECT_EQ(cfg["echipament"]["connTimeout"], 30);
    EXPECT_EQ(cfg["general"]["directorRapoarteAnaf"], "ANAF");
    EXPECT_EQ(cfg["general"]["intervalPastrareBonuriInDirector"], 5);
    EXPECT_EQ(cfg["general"]["mapareModalitatiPlata"].size(), 9u);
    EXPECT_EQ(cfg["cloud"]["enrollmentUUID"], "3f1c2a9e-8d4b-4c6a-9e2f-1a2b3c4d5e6f");
    // The answer's own form: the keys in their order, two blanks per level, one line feed.
    EXPECT_THAT(r.out, StartsWith("{\n  \"ok\": true,\n  \"driver_version\": \"2.0.1\",\n"
                                  "  \"config_exists\": true,\n"));
    EXPECT_THAT(r.out,
                HasSubstr("\n  \"config\": {\n    \"echipament\": {\n      \"tipEchipament\""));
    EXPECT_TRUE(r.out.ends_with("}\n"));
    EXPECT_EQ(config(), kOldConfig);
    expectNoRunTraces();
}

TEST_F(MachineCommands, ConfigGetWithoutAFileOrOnAnUnreadableOne) {
    json first = configGet();
    EXPECT_EQ(first["config_exists"], false);
    EXPECT_EQ(first["requires_initial_setup"], true);
    EXPECT_EQ(first["config"]["initialSetup"], json::object());
    EXPECT_EQ(first["config"]["echipament"]["parolaOperator"], "8356");
    EXPECT_FALSE(fs::exists(dir_ / "config.json"));

    writeConfig("{\"versiune\": 12,");
    auto r = run({"-config-get"}, kAppEnv);
    EXPECT_EQ(r.code, 2);
    json answer = json::parse(r.out);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["config_exists"], true);
    EXPECT_EQ(answer["requires_initial_setup"], false);
    EXPECT_FALSE(answer.contains("config"));
    EXPECT_THAT(answer["error"].get<std::string>(),
                StartsWith("Fisierul de configuratie este invalid: "));
    expectNoRunTraces();
}

TEST_F(MachineCommands, ConfigSetSavesACheckedConfigurationWithModeSixHundred) {
    writeConfig(kOldConfig);
    json cfg = configGet()["config"];
    cfg["echipament"]["port"] = "/dev/ttyUSB0";
    // The enrollment stays the one of this computer, whatever the client sends.
    cfg["cloud"]["enrollmentUUID"] = "00000000-0000-0000-0000-000000000000";
    cfg["initialSetup"] = json::object();
    // White space alone may follow the configuration.
    auto r = configSet(cfg.dump(2) + "\n \t\r\n");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    json saved = json::parse(config());
    EXPECT_EQ(saved["echipament"]["port"], "/dev/ttyUSB0");
    EXPECT_EQ(saved["cloud"]["enrollmentUUID"], "3f1c2a9e-8d4b-4c6a-9e2f-1a2b3c4d5e6f");
    EXPECT_FALSE(saved.contains("initialSetup"));
    EXPECT_EQ(configGet()["requires_initial_setup"], false);
    expectNoRunTraces();
}

TEST_F(MachineCommands, ConfigSetRefusalsLeaveTheFileAsItWas) {
    writeConfig(kOldConfig);
    json good = configGet()["config"];
    auto with = [&](const std::function<void(json &)> &change) {
        json c = good;
        change(c);
        return c.dump(2);
    };
    struct Case {
        const char *name;
        std::string input;
        std::string error; // the whole text, or its start when it ends with ": "
    };
    const std::vector<Case> cases = {
        {"empty input", "", "Configuratia primita nu este un JSON valid: EOF"},
        {"not JSON", "{\"versiune\":", "Configuratia primita nu este un JSON valid: "},
        {"a second object", good.dump() + "\n{}",
         "Configuratia primita contine mai multe obiecte JSON."},
        {"trailing garbage", good.dump() + " x",
         "Configuratia primita contine mai multe obiecte JSON."},
        {"a stray closing brace", good.dump() + "}",
         "Configuratia primita contine mai multe obiecte JSON."},
        {"a stray closing bracket", good.dump() + " ]",
         "Configuratia primita contine mai multe obiecte JSON."},
        {"an unknown key", with([](json &c) { c["rulare"]["vitezaMare"] = true; }),
         "Configuratia primita nu este un JSON valid: json: unknown field \"vitezaMare\""},
        {"a missing section", with([](json &c) { c.erase("general"); }),
         "Configuratia primita trebuie sa contina sectiunile echipament, rulare si general."},
        {"a null section", with([](json &c) { c["rulare"] = nullptr; }),
         "Configuratia primita trebuie sa contina sectiunile echipament, rulare si general."},
        {"an older version", with([](json &c) { c["versiune"] = 11; }),
         "Configuratia primita are versiunea 11, driverul foloseste versiunea 12. Cititi-o din "
         "nou cu -config-get."},
        {"a failed validation", with([](json &c) { c["echipament"]["port"] = ""; }),
         "portul de comunicare trebuie completat. Ex: COM1, /dev/ttyS0, tcp://192.168.1.1:3999"},
        {"a negative retention",
         with([](json &c) { c["general"]["intervalPastrareBonuriInDirector"] = -1; }),
         "interval (zile) de pastrare bonuri invalid. El trebuie sa fie cuprins intre 1 - 30 zile"},
        {"a negative speed", with([](json &c) { c["echipament"]["baudRate"] = -9600; }),
         "viteza de comunicare incorecta. Ex: 4800, 9600, 14400, 19200, 28800, 115200"},
        {"a negative limit", with([](json &c) { c["general"]["nrMaximRapoarteZNetrimise"] = -1; }),
         "numarul maxim de rapoarte Z netrimise este incorect, el nu poate fi negativ (0 "
         "dezactiveaza verificarea)"},
        {"more than 1 MiB", good.dump() + std::string(1048577 - good.dump().size(), ' '),
         "Configuratia primita este prea mare."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = configSet(c.input);
        EXPECT_EQ(r.code, 2) << r.out;
        json answer = json::parse(r.out);
        EXPECT_EQ(answer.size(), 2u);
        EXPECT_EQ(answer["ok"], false);
        if (c.error.ends_with(": "))
            EXPECT_THAT(answer["error"].get<std::string>(), StartsWith(c.error));
        else
            EXPECT_EQ(answer["error"], c.error);
        EXPECT_EQ(config(), kOldConfig);
    }
    // Without an enrollment on this computer the cloud cannot be turned on, even with an
    // identifier in the configuration sent.
    std::string unenrolled = kOldConfig;
    unenrolled.replace(unenrolled.find("3f1c2a9e"), 36, "");
    writeConfig(unenrolled);
    auto cloud = configSet(with([](json &c) {
        c["cloud"] = {{"active", true}, {"enrollmentUUID", "3f1c2a9e-8d4b-4c6a-9e2f-1a2b3c4d5e6f"}};
    }));
    EXPECT_EQ(cloud.code, 2);
    EXPECT_EQ(json::parse(cloud.out)["error"],
              "Cloud nu poate fi activat fara inrolare. Inrolati echipamentul cu -cloud "
              "-code=<cod>.");
    EXPECT_EQ(config(), unenrolled);

    // Exactly 1 MiB is read whole.
    auto whole = configSet(good.dump() + std::string(1048576 - good.dump().size(), ' '));
    EXPECT_EQ(whole.out, "{\n  \"ok\": true\n}\n");
    expectNoRunTraces();
}

// A save cut short by the file-size limit of the process: the answer names the failure, the old
// file stays whole and no temporary file is left beside it.
TEST_F(MachineCommands, ASaveThatFailsHalfWayKeepsTheOldFile) {
    writeConfig(kOldConfig);
    json cfg = configGet()["config"];
    cfg["echipament"]["port"] = "COM9";
    std::string input = cfg.dump(2);
    ASSERT_GT(input.size(), 512u);
    // Files of at most one 512-byte block; the driver sees the failed write instead of a signal.
    auto child = std::make_unique<Child>(Child::Options{
        {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" -config-set", programs().morvane},
        kAppEnv,
        dir_,
        true});
    child->writeStdin(input);
    child->closeStdin();
    EXPECT_EQ(child->wait(60s), 2);
    json answer = json::parse(child->out());
    EXPECT_EQ(answer["ok"], false);
    EXPECT_THAT(answer["error"].get<std::string>(),
                StartsWith("Configuratia nu a putut fi salvata: "));
    EXPECT_EQ(config(), kOldConfig);
    expectNoRunTraces();
}

// A tty class folder as the kernel shows it, and the device folder beside it: a terminal with a
// driver behind it (`driver` empty: none), whose device file is `target` (a pseudo-terminal or a
// plain file) or missing.
class TtyFolders {
public:
    explicit TtyFolders(const fs::path &root) : root_(root) {
        fs::create_directories(root_ / "class");
        fs::create_directories(root_ / "dev");
    }
    void add(const std::string &name, const std::string &driver, const fs::path &target = {},
             bool serialCore = false) {
        morvane::setup::testing::addTty(root_, name, driver, serialCore);
        if (!target.empty())
            fs::create_symlink(target, root_ / "dev" / name);
    }
    std::vector<std::string> env(std::vector<std::string> more = {}) const {
        more.push_back("MORVANE_TEST_TTY_CLASS=" + (root_ / "class").string());
        more.push_back("MORVANE_TEST_DEV_DIR=" + (root_ / "dev").string());
        return more;
    }
    std::string dev(const std::string &name) const { return (root_ / "dev" / name).string(); }

private:
    fs::path root_;
};

// A pseudo-terminal whose far end stays open for the test.
class PseudoTerminal {
public:
    PseudoTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("posix_openpt");
        name_ = ptsname(master_);
    }
    ~PseudoTerminal() { close(master_); }
    const std::string &name() const { return name_; }

private:
    int master_ = -1;
    std::string name_;
};

TEST_F(MachineCommands, ThePortListOfATestBuildOnAnInjectedDeviceFolder) {
    ASSERT_FALSE(testBuild().empty()) << "pass the test build of the driver as third argument";
    auto ports = [&](std::vector<std::string> args, std::vector<std::string> env) {
        args.insert(args.begin(), testBuild());
        Child child(Child::Options{args, env, dir_, false});
        auto code = child.wait(60s);
        return Finished{code.value_or(-2), child.out(), child.err()};
    };
    TtyFolders tty(dir_ / "fake");
    PseudoTerminal usb, acm, uartSlot;
    std::ofstream(dir_ / "fake" / "plain") << "not a terminal";
    tty.add("ttyUSB10", "ftdi_sio", usb.name());
    tty.add("ttyUSB2", "pl2303", dir_ / "fake" / "plain");
    tty.add("ttyACM0", "cdc_acm", acm.name());
    // UART slots count only when their port answers as a known UART: a pseudo-terminal and a
    // plain file do not, and neither does a slot without a device file.
    tty.add("ttyS0", "serial8250", uartSlot.name());
    tty.add("ttyS1", "serial8250", dir_ / "fake" / "plain");
    tty.add("ttyS2", "serial8250");
    // A newer kernel's slot, its driver linked through the serial-base bus.
    tty.add("ttyS3", "port", uartSlot.name(), true);
    // Terminals without hardware behind them.
    tty.add("tty1", "", usb.name());
    tty.add("ptmx", "");
    writeConfig(kOldConfig);

    const std::string listed = "[\n    \"" + tty.dev("ttyACM0") + "\",\n    \"" +
                               tty.dev("ttyUSB2") + "\",\n    \"" + tty.dev("ttyUSB10") + "\"\n  ]";
    for (const auto &env : {tty.env(), tty.env(kAppEnv)}) {
        auto asJson = ports({"-ports", "-json"}, env);
        EXPECT_EQ(asJson.code, 0) << asJson.err;
        EXPECT_EQ(asJson.out, "{\n  \"ok\": true,\n  \"ports\": " + listed +
                                  ",\n  \"configured_port\": \"COM3\"\n}\n");
        auto asLines = ports({"-ports"}, env);
        EXPECT_EQ(asLines.code, 0) << asLines.err;
        EXPECT_EQ(asLines.out, tty.dev("ttyACM0") + "\n" + tty.dev("ttyUSB2") + "\n" +
                                   tty.dev("ttyUSB10") + "\n");
    }

    TtyFolders none(dir_ / "none");
    fs::remove(dir_ / "config.json");
    auto empty = ports({"-ports", "-json"}, none.env());
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.out, "{\n  \"ok\": true,\n  \"ports\": [],\n  \"configured_port\": \"\"\n}\n");
    auto emptyLines = ports({"-ports"}, none.env());
    EXPECT_EQ(emptyLines.out, "Nu a fost gasit niciun port serial.\n");

    fs::remove_all(dir_ / "none" / "class");
    auto broken = ports({"-ports"}, none.env());
    EXPECT_EQ(broken.code, 2);
    EXPECT_EQ(broken.out, "");
    EXPECT_THAT(broken.err, StartsWith("Porturile seriale nu au putut fi enumerate: "));
    auto brokenJson = ports({"-ports", "-json"}, none.env());
    EXPECT_EQ(brokenJson.code, 2);
    json answer = json::parse(brokenJson.out);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["ports"], json::array());
    EXPECT_THAT(answer["error"].get<std::string>(),
                StartsWith("Porturile seriale nu au putut fi enumerate: "));
    expectNoRunTraces();
}

} // namespace
