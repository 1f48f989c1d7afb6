/*
 * Checks the rules that accept or refuse a command line after it has been parsed, together with
 * the parser for scan networks. Most tests turn argument words into a CommandLine, pass it to one
 * check and compare the refusal text, where an empty text means accepted. The tables pin the exact
 * Romanian messages and also the order of the checks, since a row that breaks several rules
 * expects the message of the first one. Many rows depend on the difference between an option being
 * given and its value being set.
 */
#include "morvane/cli/option_checks.h"

#include <gtest/gtest.h>

#include "morvane/core/encoding.h"
#include "morvane/setup/scan_network.h"

namespace morvane::cli {
namespace {

using setup::ParseScanNetwork;

// Uses EXPECT rather than ASSERT because a function that returns a value cannot contain a fatal
// assertion. After a refused parse the test is marked failed, but the check under test still runs
// on whatever was stored.
CommandLine parsed(std::vector<std::string> args) {
    CommandLine commandLine;
    auto status = commandLine.parse(std::move(args));
    EXPECT_TRUE(status.ok()) << status.error().text();
    return commandLine;
}

// Folds both outcomes into one string so that a table row needs a single comparison. The error is
// read only when the status is not ok.
std::string refusal(const Status &status) { return status.ok() ? "" : status.error().text(); }

// Lower-case sample in the 8-4-4-4-12 grouping, 36 characters with the dashes. The rows below vary
// it by case, padding, length and dash position.
constexpr const char *kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Blank text counts as absent on both sides of the rule. With cloud set, a code of spaces beside a
// UUID is accepted as a restore, while a code of spaces and a tab with no UUID is refused as
// missing. Without cloud, two blank values are accepted. The UUID is judged without its
// surrounding spaces and in either letter case, but dropping its last digit, which leaves 35
// characters, is refused.
TEST(CloudArguments, FollowTheTable) {
    struct Case {
        bool cloud;
        const char *code;
        const char *uuid;
        const char *error;
    } cases[] = {
        {false, "", "", ""},
        {false, "ABC123", "", "-code si -uuid pot fi folosite doar impreuna cu -cloud"},
        {false, "", kUuid, "-code si -uuid pot fi folosite doar impreuna cu -cloud"},
        {true, "ABC123", kUuid,
         "folositi fie -code pentru o inrolare noua, fie -uuid pentru restaurare"},
        {true, "ABC123", "", ""},
        {true, "", "", "-cloud necesita -code sau -uuid"},
        {true, "  \t", "", "-cloud necesita -code sau -uuid"},
        {true, "   ", kUuid, ""},
        {true, "", " 0F8FAD5B-D9CB-469F-A165-70867728950E ", ""},
        {true, "", "0f8fad5b-d9cb-469f-a165-70867728950", "UUID-ul de inrolare nu este valid"},
        {false, " ", " ", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(refusal(validateCloudCommandArguments(c.cloud, c.code, c.uuid)), c.error)
            << c.cloud << " [" << c.code << "] [" << c.uuid << "]";
}

TEST(CloudArguments, UuidShape) {
    EXPECT_TRUE(ValidUUID(kUuid));
    EXPECT_TRUE(ValidUUID("ABCDEF01-2345-6789-abcd-ef0123456789"));
    // Still 36 characters with four dashes, but the first dash has moved to the end, so a test of
    // length and dash count alone would accept it.
    EXPECT_FALSE(ValidUUID("0f8fad5bd9cb-469f-a165-70867728950e-"));
    // The length and dashes are right; the final g is not a hexadecimal digit.
    EXPECT_FALSE(ValidUUID("0f8fad5b-d9cb-469f-a165-70867728950g"));
    // One digit too many, 37 characters: a valid prefix is not enough.
    EXPECT_FALSE(ValidUUID("0f8fad5b-d9cb-469f-a165-70867728950e0"));
    EXPECT_FALSE(ValidUUID(""));
}

TEST(HiddenOptions, NamedOutsideApplicationModeFirstInNameOrder) {
    // -faraSalvare comes first on the command line, yet app-server is returned, because the choice
    // follows the option names and not the order typed.
    EXPECT_EQ(hiddenFlagUsedOutsideApp(parsed({"-faraSalvare", "-app-server"}), false),
              "app-server");
    // Setting a hidden switch to false still counts as using it, and the ordinary -X before it is
    // passed over.
    EXPECT_EQ(hiddenFlagUsedOutsideApp(parsed({"-X", "-config-set=false"}), false), "config-set");
    // In application mode the same hidden options are allowed, and an empty name means nothing to
    // report.
    EXPECT_EQ(hiddenFlagUsedOutsideApp(parsed({"-faraSalvare", "-app-server"}), true), "");
    EXPECT_EQ(hiddenFlagUsedOutsideApp(parsed({"-X", "-ports", "-json"}), false), "");
}

TEST(DeviceActions, AnyGivenDeviceOptionMakesADeviceActionRun) {
    // The question is whether a device option was given, not what it holds: false for -X, 0 for -d
    // and empty text for -fmd each request a device action.
    EXPECT_TRUE(deviceCommandRequested(parsed({"-X=false"})));
    EXPECT_TRUE(deviceCommandRequested(parsed({"-d=0"})));
    EXPECT_TRUE(deviceCommandRequested(parsed({"-sn"})));
    EXPECT_TRUE(deviceCommandRequested(parsed({"-listare", "-fmd="})));
    // These options parse without error but are not device actions. -h is an ordinary option here,
    // unlike -help, which makes parse fail with ErrHelp.
    EXPECT_FALSE(deviceCommandRequested(parsed({"-listare", "-toate", "-h"})));
    // Parsing stops at the first positional argument, so the -X behind the file name is never
    // recorded as given.
    EXPECT_FALSE(deviceCommandRequested(parsed({"bon.inp", "-X"})));
    EXPECT_FALSE(deviceCommandRequested(parsed({})));
}

// One row for expectChecks: the words to parse and the exact refusal text, empty when the check
// must accept them.
struct CheckCase {
    std::vector<std::string> args;
    std::string error;
};

// Runs one check, passed as a plain function pointer, over every row. The arguments must parse
// without error first, so rows can only hold option syntax that CommandLine accepts.
void expectChecks(const std::vector<CheckCase> &cases, Status (*check)(const CommandLine &)) {
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &a : c.args)
            joined += a + " ";
        // The joined words identify the failing row, since the rows carry no names.
        EXPECT_EQ(refusal(check(parsed(c.args))), c.error) << joined;
    }
}

// The order of the checks shows in rows that break two rules. -conexiune=usb alone is refused for
// lacking -auto-configure-device, and its bad value is reported only once that option is present.
// Being given matters more than the value: -portTcp=3999 equals the default and is still refused
// on its own, and -viteza=0 is refused although 0 is what an absent -viteza holds.
TEST(DetectionArguments, FirstFailingCheckWins) {
    // A blank -verify-device counts as absent, so it does not clash with -auto-configure-device,
    // but it cannot justify -faraSalvare either, even when that is set to false. Connection and
    // device names are compared without regard to case, and "TCP " with its trailing space still
    // passes as tcp. Ports must lie in 1 to 65535, so both 0 and 65536 are refused.
    expectChecks(
        {
            {{}, ""},
            {{"-auto-configure-device"}, ""},
            {{"-auto-configure-device", "-conexiune=TCP ", "-retea=192.168.1.0/24",
              "-portTcp=4000"},
             ""},
            {{"-verify-device=COM3", "-tip=Daisy", "-viteza=9600", "-faraSalvare"}, ""},
            {{"-verify-device=   ", "-auto-configure-device", "-faraSalvare"}, ""},
            {{"-auto-configure-device", "-verify-device=COM3"},
             "folositi fie -auto-configure-device, fie -verify-device"},
            {{"-portTcp=3999"},
             "-conexiune, -retea si -portTcp pot fi folosite doar impreuna cu "
             "-auto-configure-device"},
            {{"-conexiune=usb"},
             "-conexiune, -retea si -portTcp pot fi folosite doar impreuna cu "
             "-auto-configure-device"},
            {{"-auto-configure-device", "-conexiune=usb"},
             "-conexiune trebuie sa fie \"serial\" (USB/COM) sau \"tcp\" (retea)"},
            {{"-auto-configure-device", "-retea=192.168.1.0/24"},
             "-retea si -portTcp pot fi folosite doar cu -conexiune=tcp"},
            {{"-auto-configure-device", "-conexiune=serial", "-portTcp=4000"},
             "-retea si -portTcp pot fi folosite doar cu -conexiune=tcp"},
            {{"-faraSalvare"},
             "-faraSalvare poate fi folosit doar cu -auto-configure-device sau -verify-device"},
            {{"-faraSalvare=false", "-verify-device= "},
             "-faraSalvare poate fi folosit doar cu -auto-configure-device sau -verify-device"},
            {{"-tip=datecs"}, "-tip si -viteza pot fi folosite doar cu -verify-device"},
            {{"-auto-configure-device", "-viteza=9600"},
             "-tip si -viteza pot fi folosite doar cu -verify-device"},
            {{"-verify-device=COM3", "-tip=epson"}, "-tip trebuie sa fie \"datecs\" sau \"daisy\""},
            {{"-verify-device=COM3", "-viteza=1200"},
             "-viteza=1200 nu este o viteza acceptata (4800, 9600, 19200, 38400, 57600, 115200)"},
            {{"-verify-device=COM3", "-viteza=0"},
             "-viteza=0 nu este o viteza acceptata (4800, 9600, 19200, 38400, 57600, 115200)"},
            {{"-auto-configure-device", "-conexiune=tcp", "-portTcp=0"},
             "-portTcp=0 nu este un port valid"},
            {{"-auto-configure-device", "-conexiune=tcp", "-portTcp=65536"},
             "-portTcp=65536 nu este un port valid"},
            {{"-auto-configure-device", "-conexiune=tcp", "-retea=8.8.8.0/24"},
             "Reteaua 8.8.8.0/24 nu este o retea locala. Se pot cauta doar retele private "
             "(10.x, 172.16-31.x, 192.168.x)."},
        },
        validateDetectionArguments);
}

TEST(MachineArguments, OneCommandAloneAndJsonWhereItMeansSomething) {
    // A command switch set to false does not count as a command: -ports with -config-get=false
    // raises no conflict, and the refusal names -viteza instead. Other options count as soon as
    // they are given, so -Z=false is named, while -v beside it is tolerated. The value is not
    // judged here, which is why -viteza=1 gets the combination message and not the speed one.
    // -json needs a real command, and a blank -verify-device is not one.
    expectChecks(
        {
            {{}, ""},
            {{"-ports"}, ""},
            {{"-ports", "-json"}, ""},
            {{"-config-get", "-json"}, ""},
            {{"-auto-configure-device", "-json"}, ""},
            {{"-verify-device=COM3", "-json"}, ""},
            {{"-config-get", "-ports"},
             "-config-get, -config-set, -ports, -auto-configure-device si -verify-device nu pot "
             "fi folosite impreuna"},
            {{"-config-set", "-verify-device=COM3"},
             "-config-get, -config-set, -ports, -auto-configure-device si -verify-device nu pot "
             "fi folosite impreuna"},
            {{"-config-get", "-X"},
             "-X nu poate fi folosit impreuna cu -config-get, -config-set sau -ports"},
            {{"-ports", "-v", "-Z=false"},
             "-Z nu poate fi folosit impreuna cu -config-get, -config-set sau -ports"},
            {{"-ports", "-config-get=false", "-viteza=1"},
             "-viteza nu poate fi folosit impreuna cu -config-get, -config-set sau -ports"},
            {{"-json"},
             "-json poate fi folosit doar cu -ports, -auto-configure-device, -verify-device, "
             "-config-get sau -config-set"},
            {{"-json", "-verify-device=  "},
             "-json poate fi folosit doar cu -ports, -auto-configure-device, -verify-device, "
             "-config-get sau -config-set"},
        },
        validateMachineArguments);
}

TEST(ScanNetwork, NamedNetworksMustBeSmallPrivateIPv4) {
    struct Case {
        const char *text;
        const char *network; // empty: refused with `error`
        const char *error;
    } cases[] = {
        {"192.168.1.0/24", "192.168.1.0/24", ""},
        {"192.168.1.77/24", "192.168.1.0/24", ""},
        {"10.1.2.3/22", "10.1.0.0/22", ""},
        {"172.31.255.1/30", "172.31.255.0/30", ""},
        {"192.168.1.5/32", "192.168.1.5/32", ""},
        {"192.168.1.0/024", "192.168.1.0/24", ""},
        {" 192.168.1.0/24", "",
         "Reteaua \" 192.168.1.0/24\" nu este valida. Exemplu: 192.168.1.0/24."},
        {"192.168.1.0", "", "Reteaua \"192.168.1.0\" nu este valida. Exemplu: 192.168.1.0/24."},
        {"192.168.01.0/24", "",
         "Reteaua \"192.168.01.0/24\" nu este valida. Exemplu: 192.168.1.0/24."},
        {"192.168.1.0/33", "",
         "Reteaua \"192.168.1.0/33\" nu este valida. Exemplu: 192.168.1.0/24."},
        {"192.168.1.0/", "", "Reteaua \"192.168.1.0/\" nu este valida. Exemplu: 192.168.1.0/24."},
        {"casa/24", "", "Reteaua \"casa/24\" nu este valida. Exemplu: 192.168.1.0/24."},
        {"fd00::/120", "", "Cautarea in retea functioneaza doar pe IPv4."},
        {"172.32.0.0/24", "",
         "Reteaua 172.32.0.0/24 nu este o retea locala. Se pot cauta doar retele private (10.x, "
         "172.16-31.x, 192.168.x)."},
        {"192.168.0.0/8", "",
         "Reteaua 192.0.0.0/8 nu este o retea locala. Se pot cauta doar retele private (10.x, "
         "172.16-31.x, 192.168.x)."},
        {"10.0.0.0/21", "",
         "Reteaua 10.0.0.0/21 este prea mare. Se pot cauta cel mult 1.024 de adrese (/22)."},
    };
    for (const auto &c : cases) {
        auto network = ParseScanNetwork(c.text);
        // Tests the first character, so an empty network text selects the refusal branch.
        if (*c.network) {
            // Has to be fatal, because the next line reads the network, which exists only on
            // success. It also ends the test, leaving the later rows unchecked.
            ASSERT_TRUE(network.ok()) << c.text << ": " << network.error().text();
            EXPECT_EQ(network->text(), c.network);
        } else {
            ASSERT_FALSE(network.ok()) << c.text;
            EXPECT_EQ(network.error().text(), c.error);
        }
    }
}

TEST(ApplicationApi, NeedsApplicationModeAndAToken) {
    // Both conditions are required: the two lines below each remove one and expect the interface
    // to be unavailable.
    EXPECT_TRUE(appAPIAvailable({.appMode = true, .appToken = "t"}));
    EXPECT_FALSE(appAPIAvailable({.appMode = true, .appToken = ""}));
    EXPECT_FALSE(appAPIAvailable({.appMode = false, .appToken = "t"}));
}

} // namespace
} // namespace morvane::cli
