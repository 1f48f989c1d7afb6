// The start-up read of the device information, the status texts and the VAT programming against
// the device simulator, checked on its frame log, its ledger and its state.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/device/device_information.h"
#include "morvane/device/status_texts.h"
#include "morvane/device/vat_programming.h"
#include "morvane/testing/device/simulator_fixture.h"

namespace morvane::device {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing::SimulatorFixture;
using json = nlohmann::json;

// The exchange's fixed pauses and ticks shrunk: these tests look at what is sent, not when.
void quick(SimulatorFixture &f) {
    f.timings.writePause = 1ms;
    f.timings.attemptTick = 1ms;
    f.timings.readTick = 1ms;
}

// "cmd data" of every well-formed frame the simulator received, in order.
std::vector<std::string> received(SimulatorFixture &f) {
    std::vector<std::string> out;
    for (const auto &e : f.sim->log())
        if (e.value("ev", "") == "rx" && e.value("ok", false))
            out.push_back(std::to_string(e.value("cmd", -1)) + " " + e.value("data", ""));
    return out;
}

// The ledger lists what changed on the device, such as a receipt opened or a parameter set.
// Together with the frame log it tells a command that was sent from one that took effect.
std::vector<std::string> ledgerOps(SimulatorFixture &f) {
    std::vector<std::string> out;
    for (const auto &e : f.sim->ledger())
        out.push_back(e.value("op", ""));
    return out;
}

// Gives "none" when no receipt is open. Tests end with it because start-up must not leave one
// behind.
std::string openReceiptKind(SimulatorFixture &f) {
    return f.sim->state()["receipt"].value("kind", "");
}

// The whole start-up sequence of a Daisy, with two variable places: prepare holds what closes a
// receipt left open, after holds what follows the trial receipt of command 48.
std::vector<std::string> daisyReads(std::vector<std::string> prepare,
                                    std::vector<std::string> after) {
    std::vector<std::string> out = {"74 ", "76 T"};
    out.insert(out.end(), prepare.begin(), prepare.end());
    // Parameter 13 is read and then set to 11. This write is why param_set shows up in the ledger
    // of a start-up that otherwise mostly reads.
    out.insert(out.end(), {"150 R13", "150 P13,11", "90 1", "97 "});
    for (int i = 1; i <= 10; ++i)
        out.push_back("196 R" + std::to_string(i));
    // The trial receipt comes last: whether the device accepts it tells if a Z report is due, and
    // by then everything else has been read.
    out.insert(out.end(), {"62 ", "48 1,302917"});
    out.insert(out.end(), after.begin(), after.end());
    return out;
}

TEST(DeviceInformationE2e, DatecsStartUpOverTcp) {
    SimulatorFixture f(DeviceFamily::Datecs, true);
    quick(f);
    // A value set by the test, so finding 12 in the result proves it was read from the device.
    ASSERT_TRUE(f.sim->setState({{"zNumber", 12}}).ok());
    f.open();
    std::ostringstream console;
    // The 3 is the logical number given by the caller; it comes back in LogicalNumber and is not
    // asked from the device.
    auto info = RetriveDeviceInformation(*f.link, 3, console);
    ASSERT_TRUE(info.ok()) << info.error().text();
    // The exact order is checked. Unlike on a Daisy there is no command 48 here, so no receipt is
    // opened to learn about the Z report.
    EXPECT_THAT(received(f),
                ElementsAre("90 \t", "50 ", "255 EcrMode\t\t\t", "62 ",
                            "255 LastConnectionDate\t\t\t", "255 LastConnectionZrepNum\t\t\t",
                            "255 LastConnectionState\t\t\t", "255 LastConnectionErrorCode\t\t\t",
                            "123 1\t", "255 nZreport\t\t\t"));
    const auto &i = **info;
    EXPECT_EQ(i.Name, "FP-700");
    EXPECT_EQ(i.SerialNumber, "DT100001");
    EXPECT_EQ(i.CurrentZNumber, 12);
    EXPECT_EQ(i.LogicalNumber, 3);
    EXPECT_EQ(i.VatList().size(), 7u);
    EXPECT_EQ(i.VatList()[0].Value, 21);
    ASSERT_TRUE(i.SyncStatus);
    EXPECT_EQ(i.SyncStatus->LastConnectionState, kZReportSent);
    ASSERT_TRUE(i.FirmInformation);
    EXPECT_EQ(i.FirmInformation->FiscalNumber, "4000100001");
    EXPECT_FALSE(i.ZReportRequired);
    EXPECT_FALSE(i.CurrentDateTime.empty());
    EXPECT_EQ(console.str(), "");
    // An empty ledger proves that the Datecs start-up only reads.
    EXPECT_TRUE(f.sim->ledger().empty());
}

TEST(DeviceInformationE2e, DatecsZDueIsReadFromTheClockAnswer) {
    SimulatorFixture f(DeviceFamily::Datecs, true);
    quick(f);
    // The flag has to reach ZReportRequired through the plain reads, since a Datecs gets no trial
    // receipt.
    ASSERT_TRUE(f.sim->setState({{"zDue", true}}).ok());
    f.open();
    std::ostringstream console;
    auto info = RetriveDeviceInformation(*f.link, 1, console);
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_TRUE((*info)->ZReportRequired);
}

TEST(DeviceInformationE2e, DaisyStartUpClosesTheReceiptOfAnAcceptedProbe) {
    SimulatorFixture f(DeviceFamily::Daisy, false);
    quick(f);
    f.open();
    auto info = RetriveDeviceInformation(*f.link, 1);
    ASSERT_TRUE(info.ok()) << info.error().text();
    // The device accepted the trial receipt, so a real one is open, and command 130 has to cancel
    // it. Without that the next sale would find a receipt in the way.
    EXPECT_THAT(received(f), ElementsAreArray(daisyReads({}, {"130 "})));
    EXPECT_THAT(ledgerOps(f), ElementsAre("param_set", "receipt_open", "receipt_cancel"));
    EXPECT_EQ(openReceiptKind(f), "none");
    const auto &i = **info;
    EXPECT_FALSE(i.ZReportRequired);
    EXPECT_EQ(i.Name, "Daisy eXpert SX");
    EXPECT_EQ(i.SerialNumber, "DY200001");
    EXPECT_EQ(i.VatList().size(), 4u);
    EXPECT_EQ(i.UnitList().size(), 4u);
    // The parameter written during start-up must have been stored by the device, not just sent.
    EXPECT_EQ(f.sim->state()["systemParams"].value("13", ""), "11");
}

// The cases separate the two signals: the first gives both, the second only the error, and the
// third refuses command 48 on a device that has no report due. Error 82 alone must therefore be
// enough, and in none of the cases may it make the start-up fail.
TEST(DeviceInformationE2e, DaisyZDueIsReadEitherWayTheDeviceSaysIt) {
    struct Case {
        const char *name;
        json state;
        json fault;
    } cases[] = {
        // Status bit 10 on every answer, and error 82 on the receipt open.
        {"status bit", {{"zDue", true}}, nullptr},
        {"error 82 only", {{"zDue", true}, {"zDueStatusBit", false}}, nullptr},
        {"a refusal of the probe alone",
         json::object(),
         {{"kind", "refuse"}, {"cmd", 48}, {"error", 82}}},
    };
    for (const auto &c : cases) {
        SimulatorFixture f(DeviceFamily::Daisy, false);
        quick(f);
        ASSERT_TRUE(f.sim->setState(c.state).ok()) << c.name;
        // Only the last case injects a fault; the other two get the refusal from the simulator's
        // own state.
        if (!c.fault.is_null())
            f.fault(c.fault);
        f.open();
        auto info = RetriveDeviceInformation(*f.link, 1);
        ASSERT_TRUE(info.ok()) << c.name << ": " << info.error().text();
        EXPECT_TRUE((*info)->ZReportRequired) << c.name;
        EXPECT_EQ((*info)->Name, "Daisy eXpert SX") << c.name;
        // Nothing is sent after a refused probe, and nothing was opened.
        EXPECT_THAT(received(f), ElementsAreArray(daisyReads({}, {}))) << c.name;
        EXPECT_THAT(ledgerOps(f), ElementsAre("param_set")) << c.name;
        EXPECT_EQ(openReceiptKind(f), "none") << c.name;
    }
}

TEST(DeviceInformationE2e, ADaisyIdentityThatBeginsWithTheModelWordIsRead) {
    SimulatorFixture f(DeviceFamily::Daisy, false);
    quick(f);
    ASSERT_TRUE(
        f.sim->setState({{"firmwareRevision", "FP-EXPERT"}, {"identityResultCode", false}}).ok());
    f.open();
    auto info = RetriveDeviceInformation(*f.link, 1);
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ((*info)->Name, "Daisy eXpert SX");
    EXPECT_EQ((*info)->FirmwareRevision, "FP-EXPERT");
    EXPECT_EQ((*info)->SerialNumber, "DY200001");
}

TEST(DeviceInformationE2e, DaisyReceiptsLeftOpenAreClosedAtStart) {
    struct Case {
        const char *name;
        DeviceCommand open;
        std::string data;
        std::vector<std::string> closing;
        const char *closed;
    };
    // For a fiscal receipt command 130 is enough. For a nonfiscal one 130 is sent first without
    // effect, and 39 then closes it, so the ledger shows nonfiscal_close and no cancel.
    for (const auto &c : {Case{"fiscal", 48, "1,0000", {"130 "}, "receipt_cancel"},
                          Case{"nonfiscal", 38, "", {"130 ", "39 "}, "nonfiscal_close"}}) {
        SimulatorFixture f(DeviceFamily::Daisy, false);
        quick(f);
        f.open();
        auto opened = sendCommand(*f.link, c.open, c.data, false);
        ASSERT_TRUE(opened.ok() && opened->IsValidCommand()) << c.name;
        ASSERT_EQ(openReceiptKind(f), c.name);
        // Clears the record of the opening command but not the device state, so the receipt is
        // still open and the checks below see only what start-up does.
        f.sim->resetLog();
        f.sim->resetLedger();
        auto info = RetriveDeviceInformation(*f.link, 1);
        ASSERT_TRUE(info.ok()) << c.name << ": " << info.error().text();
        // Command 130 can appear twice: once for the receipt left open, and once for the trial
        // receipt that start-up opens itself.
        EXPECT_THAT(received(f), ElementsAreArray(daisyReads(c.closing, {"130 "}))) << c.name;
        // The old receipt must be closed before anything else changes, ahead of the parameter
        // write.
        EXPECT_EQ(ledgerOps(f).front(), c.closed) << c.name;
        EXPECT_EQ(openReceiptKind(f), "none") << c.name;
    }
}

TEST(DeviceInformationE2e, DaisyOutOfPaperStopsAfterTheStatus) {
    SimulatorFixture f(DeviceFamily::Daisy, false);
    quick(f);
    ASSERT_TRUE(f.sim->setState({{"paper", "out"}}).ok());
    f.open();
    auto info = RetriveDeviceInformation(*f.link, 1);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().text(), "Lipsa hartie! Va rugam schimbati rola! ");
    // The first answer already shows the missing paper, so nothing more is sent, and above all no
    // trial receipt is opened.
    EXPECT_THAT(received(f), ElementsAre("74 "));
}

TEST(StatusTextsE2e, DatecsStatusAndNetwork) {
    SimulatorFixture f(DeviceFamily::Datecs, true);
    quick(f);
    f.open();
    std::ostringstream console;
    auto info = RetriveDeviceInformation(*f.link, 1, console);
    ASSERT_TRUE(info.ok()) << info.error().text();
    // The text uses the information read at start-up, so that read has to succeed first.
    auto status = ShowDeviceStatusToCustomer(*f.link, **info, {false, true, ""});
    EXPECT_THAT(status, HasSubstr("Nume: FP-700\nNumar serial: DT100001\n"));
    EXPECT_THAT(status, HasSubstr("Viteza comunicatie: 115200 b/s\nTip conectare: LAN\n"
                                  "Fiscalizat: DA\nNumar fiscal: 4000100001\nCIF: RO12345678\n"
                                  "Antet linia 1: MAGAZIN DEMO SRL\n"
                                  "Antet linia 2: STR. PRINCIPALA 1\n"));
    EXPECT_THAT(status, HasSubstr("Ultima data de sincronizare: 2025-01-15 10:20:30 +0000 UTC\n"
                                  "Ultimul raport Z sincronizat: 0\n"
                                  "Starea ultimului raport Z: TRIMIS\n"));
    // Positions count from 1 in the device's order. A rate of 0 is a real rate, while 100.02 marks
    // a position that is switched off.
    EXPECT_THAT(status, HasSubstr("Pozitia 1=21% \nPozitia 2=11% \nPozitia 3=0% \n"
                                  "Pozitia 4=100.02% (DEZACTIVAT)\n"));
    // Compared as a whole, so the blank lines around the block and the order of the fields count
    // as well.
    EXPECT_THAT(ShowDeviceNetworkStatusToCustomer(*f.link),
                ::testing::Eq("\nInformatii retea echipament: \n\n"
                              "Adresa MAC: 00:11:22:33:44:55\nDHCP Activ: Nu\n"
                              "Adrea IP: 192.0.2.10\nNetmask: 255.255.255.0\n"
                              "Gateway: 192.0.2.1\nDNS Primar: 192.0.2.1\n"
                              "DNS Secundar: 192.0.2.2\nLanPort conectare: 3999\n\n"));
}

TEST(VatProgrammingE2e, BothDevicesProgramTheRates) {
    {
        SimulatorFixture f(DeviceFamily::Datecs, true);
        quick(f);
        f.open();
        std::ostringstream out;
        ChangeVatRatesFromCommandLine(*f.link, "21,11,0", out);
        EXPECT_THAT(out.str(), HasSubstr("Comanda a fost lansata cu succes! Schimbari de cote TVA "
                                         "ramase pe casa: "));
        // Three rates fill five places: 21, 11 and 0 get two decimals, and the two left over are
        // sent as 100.02, the mark for switched off. The 0 given by the user stays a rate of 0.00.
        // Being the last frame, it also shows that nothing is sent after the change.
        EXPECT_THAT(received(f).back(), "83 21.00\t11.00\t0.00\t100.02\t100.02\t");
        // A single entry: all rates go in one change, which matters because the device allows only
        // a few.
        EXPECT_THAT(ledgerOps(f), ElementsAre("vat_set"));
    }
    {
        SimulatorFixture f(DeviceFamily::Daisy, false);
        quick(f);
        f.open();
        std::ostringstream out;
        ChangeVatRatesFromCommandLine(*f.link, "19,9", out);
        EXPECT_EQ(out.str(), "Comanda a fost lansata cu succes!\n");
        // A Daisy gets the same five places, separated by commas and with a number in front; two
        // rates leave three places at 100.02.
        EXPECT_THAT(received(f).back(), "96 9463,19.00,9.00,100.02,100.02,100.02");
        EXPECT_THAT(ledgerOps(f), ElementsAre("vat_set"));
    }
}

} // namespace
} // namespace morvane::device
