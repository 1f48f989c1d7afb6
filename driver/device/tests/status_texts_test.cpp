/*
 * Checks the Romanian status texts shown to the customer, mostly as whole strings, so a changed
 * space or line break fails a test. Each test builds a link fixture, attaches a scripted device to
 * it, lists the answer for each command and parameter, and then opens the link. The text functions
 * combine those answers with a DeviceInformation filled in by the test and, for the general
 * status, with the run options. Reads that are refused or not scripted exercise the fallback
 * texts.
 */
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/device/status_texts.h"
#include "morvane/testing/device/device_script.h"

namespace morvane::device {
namespace {

using testing::LinkFixture;
using testing::ScriptedDevice;

// Supplies the lines that come from the caller and not from a scripted read. EcrMode keeps its
// default, which the texts show as Normal.
DeviceInformation datecsInfo() {
    DeviceInformation i;
    i.Name = "FP-700";
    i.SerialNumber = "DT123456";
    i.FirmwareRevision = "1.00";
    i.FirmwareDate = "15Jan24";
    i.CurrentDateTime = "03-07-25 14:05:09 DST";
    i.ZReportRequired = true;
    i.LogicalNumber = 1;
    return i;
}

// Scripts a device that answers every status read. Tests call it before opening the link and may
// then replace single answers.
void datecsStatusDevice(ScriptedDevice &dev) {
    // An index, not a speed: 9 is shown as 115200 b/s. The interface type on the next line is an
    // index too, and 4 is shown as LAN.
    dev.ok(255, "FpComBaudRate\t\t\t", {"9"});
    dev.ok(255, "MainInterfaceType\t\t\t", {"4"});
    dev.ok(255, "Fiscalized\t\t\t", {"1"});
    // The field order differs from the order in the text: the fiscal number comes second, the two
    // header lines follow, and the CIF is last although it is printed before the headers.
    dev.ok(123, "1\t", {"DT123456", "4000123456", "MAGAZIN SRL", "STR. MARE 1", "RO123"});
    // Day, month and two-digit year: 15-03-25 is printed as 2025-03-15, with the time taken as
    // UTC.
    dev.ok(255, "LastConnectionDate\t\t\t", {"15-03-25 10:20:30"});
    dev.ok(255, "LastConnectionZrepNum\t\t\t", {"17"});
    // State 0 is shown as NETRIMIS, and only then does the text have a line for the error code.
    dev.ok(255, "LastConnectionState\t\t\t", {"0"});
    // Given as a raw answer with a single field, for which the expected text has the error code
    // label with nothing after it.
    dev.on(255, "LastConnectionErrorCode\t\t\t", "0\t");
    // The seven middle fields are the VAT positions in order; the first and last fields are not
    // printed. 19.00 loses its zeros and becomes 19%, 0.00 is a real rate of 0%, and 100.02 marks
    // a position as disabled.
    dev.ok(50, "", {"1", "19.00", "9.00", "5.00", "100.02", "0.00", "100.02", "100.02", "X"});
}

// The text shows the receipts directory as an absolute path, so the expected string depends on
// where the test is run.
std::string cwd() { return std::filesystem::current_path().string(); }

TEST(StatusText, DatecsGolden) {
    LinkFixture f;
    ScriptedDevice dev(f);
    datecsStatusDevice(dev);
    f.open();
    // The first flag gives Rezident, the second Embedded, and neither gives Nerezident. The
    // relative bonuri/ is printed under the working directory without its final slash.
    auto text = ShowDeviceStatusToCustomer(*f.link, datecsInfo(), {true, false, "bonuri/"});
    EXPECT_EQ(text, "\nInformatii echipament: \n\n"
                    "Nume: FP-700\n"
                    "Numar serial: DT123456\n"
                    "Firmware revision: 1.00\n"
                    "Firmware date: 15Jan24\n"
                    "Data curenta: 03-07-25 14:05:09 DST\n"
                    "Raport Z necesar: DA\n"
                    "Tip rulare: Rezident\n"
                    "Director bonuri: " +
                        cwd() +
                        "/bonuri\n\n"
                        "Mod ECR: Normal\n"
                        "Numar logic: 1\n"
                        "Viteza comunicatie: 115200 b/s\n"
                        "Tip conectare: LAN\n"
                        "Fiscalizat: DA\n"
                        "Numar fiscal: 4000123456\n"
                        "CIF: RO123\n"
                        "Antet linia 1: MAGAZIN SRL\n"
                        "Antet linia 2: STR. MARE 1\n"
                        "\nStare sincronizarecu serverele ANAF: \n"
                        "Ultima data de sincronizare: 2025-03-15 10:20:30 +0000 UTC\n"
                        "Ultimul raport Z sincronizat: 17\n"
                        "Starea ultimului raport Z: NETRIMIS\n"
                        "Cod eroare de la ultima sincronizare: \n"
                        "\nCote TVA detectate:\n"
                        "Pozitia 1=19% \n"
                        "Pozitia 2=9% \n"
                        "Pozitia 3=5% \n"
                        "Pozitia 4=100.02% (DEZACTIVAT)\n"
                        "Pozitia 5=0% \n"
                        "Pozitia 6=100.02% (DEZACTIVAT)\n"
                        "Pozitia 7=100.02% (DEZACTIVAT)\n"
                        "\nNeplatitor de TVA: Nu\n"
                        "Versiune driver: 2.0.1 / 07.11.2026 \n");
}

TEST(StatusText, DatecsFailedReadsShowDashesAndNoAnafBlock) {
    LinkFixture f;
    ScriptedDevice dev(f);
    // This read succeeds with an index that has no known speed, so the text names the index. A
    // refused read, as on the next lines, gives a dash.
    dev.ok(255, "FpComBaudRate\t\t\t", {"12"});
    dev.refuse(255, "MainInterfaceType\t\t\t", "-111003");
    dev.refuse(255, "Fiscalized\t\t\t", "-111003");
    dev.refuse(123, "1\t", "-100005");
    // Refusing the date is enough to drop the whole ANAF block; the other LastConnection reads are
    // not scripted here.
    dev.refuse(255, "LastConnectionDate\t\t\t", "-111003");
    // No position holds a rate above zero, which makes the text say Neplatitor de TVA: Da. The
    // 0.00 at position 5 is an active rate but does not change that.
    dev.ok(50, "", {"1", "100.02", "100.02", "100.02", "100.02", "0.00", "100.02", "100.02", "X"});
    f.open();
    auto info = datecsInfo();
    info.ZReportRequired = false;
    // Mode 1 is shown as Testare.
    info.EcrMode.value = 1;
    auto text = ShowDeviceStatusToCustomer(*f.link, info, {false, false, ""});
    EXPECT_EQ(text, "\nInformatii echipament: \n\n"
                    "Nume: FP-700\n"
                    "Numar serial: DT123456\n"
                    "Firmware revision: 1.00\n"
                    "Firmware date: 15Jan24\n"
                    "Data curenta: 03-07-25 14:05:09 DST\n"
                    "Raport Z necesar: NU\n"
                    "Tip rulare: Nerezident\n\n"
                    "Mod ECR: Testare\n"
                    "Numar logic: 1\n"
                    "Viteza comunicatie: Neidentificabila pentru index 12\n"
                    "Tip conectare: -\n"
                    "Fiscalizat: -\n"
                    "Numar fiscal: -\n"
                    "CIF: -\n"
                    "Antet linia 1: -\n"
                    "Antet linia 2: -\n"
                    "\nCote TVA detectate:\n"
                    "Pozitia 1=100.02% (DEZACTIVAT)\n"
                    "Pozitia 2=100.02% (DEZACTIVAT)\n"
                    "Pozitia 3=100.02% (DEZACTIVAT)\n"
                    "Pozitia 4=100.02% (DEZACTIVAT)\n"
                    "Pozitia 5=0% \n"
                    "Pozitia 6=100.02% (DEZACTIVAT)\n"
                    "Pozitia 7=100.02% (DEZACTIVAT)\n"
                    "\nNeplatitor de TVA: Da\n"
                    "Versiune driver: 2.0.1 / 07.11.2026 \n");
}

TEST(StatusText, ASentZReportShowsNoErrorCodeLine) {
    LinkFixture f;
    ScriptedDevice dev(f);
    datecsStatusDevice(dev);
    // The same parameter was already scripted with 0 by datecsStatusDevice. The later answer has
    // to win, or the text would read NETRIMIS.
    dev.ok(255, "LastConnectionState\t\t\t", {"1"});
    f.open();
    auto text = ShowDeviceStatusToCustomer(*f.link, datecsInfo(), {false, true, ""});
    EXPECT_NE(text.find("Tip rulare: Embedded\n\nMod ECR"), std::string::npos);
    // The search string runs from the state straight into the VAT block, so a line slipped in
    // between would make it fail.
    EXPECT_NE(text.find("Starea ultimului raport Z: TRIMIS\n\nCote TVA"), std::string::npos);
    EXPECT_EQ(text.find("Cod eroare"), std::string::npos);
}

TEST(StatusText, DaisyGolden) {
    LinkFixture f(DeviceFamily::Daisy);
    ScriptedDevice dev(f);
    // Daisy answers start with a P field that is not part of the value. The CIF comes from command
    // 99, the header lines from rows R40 and R41.
    dev.on(99, "", "P,RO123").on(149, "R40", "P,MAGAZIN SRL").on(149, "R41", "P,STR. MARE 1");
    // The fiscal number is the field after the 10, which is not shown.
    dev.on(150, "R10", "P,10,4000123456");
    // Two values are not rates in the usual sense: 100.00 is labelled SCUTIT TVA and 100.01
    // NETAXABIL. Only four positions are sent, so only four are printed.
    dev.on(97, "", "P,19.00,9.00,100.00,100.01");
    // Row 2 is left unscripted. The text skips it and keeps the device's own numbering, so KG
    // stays at position 3.
    dev.on(196, "R1", "P,1,BUC").on(196, "R3", "P,3,KG");
    f.open();
    DeviceInformation info;
    info.Name = "Daisy Compact M";
    info.SerialNumber = "DY123456";
    info.FirmwareRevision = "CompactM01";
    info.FirmwareDate = "12Jan24";
    info.CurrentDateTime = "03-07-25 14:05:09";
    info.LogicalNumber = 2;
    auto text = ShowDeviceStatusToCustomer(*f.link, info, {false, true, ""});
    EXPECT_EQ(text, "\nInformatii echipament: \n\n"
                    "Nume: Daisy Compact M\n"
                    "Numar serial: DY123456\n"
                    "Firmware revision: CompactM01\n"
                    "Firmware date: 12Jan24\n"
                    "Data curenta: 03-07-25 14:05:09\n"
                    "Raport Z necesar: NU\n"
                    "Tip rulare: Embedded\n\n"
                    "Mod ECR: Normal\n"
                    "Numar logic: 2\n"
                    "Fiscalizat: DA\n"
                    "Numar fiscal: 4000123456\n"
                    "CIF: RO123\n"
                    "Antet linia 1: MAGAZIN SRL\n"
                    "Antet linia 2: STR. MARE 1\n"
                    "\nCote TVA detectate:\n"
                    "Pozitia 1=19% \n"
                    "Pozitia 2=9% \n"
                    "Pozitia 3=100% (SCUTIT TVA)\n"
                    "Pozitia 4=100.01% (NETAXABIL)\n"
                    "\nNeplatitor de TVA: Nu\n"
                    "\nUnitati de masura detectate:\n"
                    "Pozitia 1=BUC\n"
                    "Pozitia 3=KG\n"
                    "Versiune driver: 2.0.1 / 07.11.2026 \n");
    // No speed, interface or ANAF reads on a Daisy device.
    for (int cmd : dev.commands())
        EXPECT_NE(cmd, 255);
}

TEST(NetworkStatusText, Golden) {
    LinkFixture f;
    ScriptedDevice dev(f);
    dev.ok(255, "LanMAC\t\t\t", {"00:11:22:33:44:55"});
    // A flag: 0 is shown as Nu.
    dev.ok(255, "DHCPenable\t\t\t", {"0"});
    dev.ok(255, "LAN_IP\t\t\t", {"192.168.1.50"});
    dev.ok(255, "LAN_NetMask\t\t\t", {"255.255.255.0"});
    dev.ok(255, "LAN_Gateway\t\t\t", {"192.168.1.1"});
    dev.ok(255, "LAN_PriDNS\t\t\t", {"8.8.8.8"});
    // A refused read leaves the value empty here, unlike the dash used in the general status text.
    dev.refuse(255, "LAN_SecDNS\t\t\t", "-111003");
    dev.ok(255, "LANport_fpCommands\t\t\t", {"3999"});
    f.open();
    EXPECT_EQ(ShowDeviceNetworkStatusToCustomer(*f.link), "\nInformatii retea echipament: \n\n"
                                                          "Adresa MAC: 00:11:22:33:44:55\n"
                                                          "DHCP Activ: Nu\n"
                                                          "Adrea IP: 192.168.1.50\n"
                                                          "Netmask: 255.255.255.0\n"
                                                          "Gateway: 192.168.1.1\n"
                                                          "DNS Primar: 8.8.8.8\n"
                                                          "DNS Secundar: \n"
                                                          "LanPort conectare: 3999\n"
                                                          "\n");
}

TEST(NetworkStatusText, EveryReadIsMadeEvenWhenTheFirstOnesFail) {
    LinkFixture f;
    ScriptedDevice dev(f);
    // Nothing was scripted, so all the reads fail. DHCP then shows an empty value and not Nu,
    // which would pass a failure off as an answer.
    f.open();
    EXPECT_EQ(ShowDeviceNetworkStatusToCustomer(*f.link),
              "\nInformatii retea echipament: \n\n"
              "Adresa MAC: \nDHCP Activ: \nAdrea IP: \nNetmask: \nGateway: \nDNS Primar: \n"
              "DNS Secundar: \nLanPort conectare: \n\n");
    // One read for each of the eight lines; stopping at the first failure would send fewer.
    EXPECT_EQ(dev.sent().size(), 8u);
}

} // namespace
} // namespace morvane::device
