/*
 * Runs the setting, VAT, unit, firm, network and ANAF sync reads against a scripted device, so no
 * hardware is needed. A device test registers an answer for a command number plus its exact
 * request data, calls a read over the fixture's link, and then checks the result, the requests
 * sent or the log. The two device families need separate tests because they use different commands
 * and answer layouts: Datecs answers carry a code and tab-separated fields, Daisy answers a P and
 * comma-separated ones. The sync status goes through a table of cases, and its JSON and printed
 * forms are also tested without a device.
 */
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/device/anaf_sync_status.h"
#include "morvane/device/device_settings.h"
#include "morvane/testing/device/device_script.h"

namespace morvane::device {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LinkFixture;
using testing::ScriptedDevice;

// The link fixture must stay declared before the scripted device: members are built in declaration
// order and dev is constructed from f.
struct Ops : ::testing::Test {
    explicit Ops(DeviceFamily family = DeviceFamily::Datecs) : f(family), dev(f) { f.open(); }
    LinkFixture f;
    ScriptedDevice dev;
};
struct DatecsOps : Ops {};
// TEST_F builds its fixture without arguments, so the family has to be fixed in a default
// constructor here.
struct DaisyOps : Ops {
    DaisyOps() : Ops(DeviceFamily::Daisy) {}
};

// Turns the rates into pairs that ElementsAre can compare and print. The doubles are compared
// exactly, so an expected 100.02 matches only if the parsed text gives the same double as the
// literal.
std::vector<std::pair<int64_t, double>> pairs(const std::vector<Vat> &vats) {
    std::vector<std::pair<int64_t, double>> out;
    for (const auto &v : vats)
        out.emplace_back(v.Index, v.Value);
    return out;
}

// In the scripted answer the leading 0 is the result code, not a value. The setting is the field
// after it, and " 42 " comes back as "42" because the blanks around it are trimmed.
TEST_F(DatecsOps, ASettingIsReadWithThreeTabsAndItsFirstField) {
    dev.on(255, "nZreport\t\t\t", "0\t 42 \t");
    auto value = retrieveDeviceSetting(*f.link, "nZreport");
    ASSERT_TRUE(value.ok()) << value.error().text();
    EXPECT_EQ(*value, "42");
    EXPECT_THAT(dev.sent(), ElementsAre("255 nZreport\t\t\t"));
}

// The two failures have different texts, but both wrap ErrCommandNotValid, so a caller can test
// the kind of error with is() and leave the wording alone.
TEST_F(DatecsOps, ARefusedOrEmptySettingWrapsCommandNotValid) {
    dev.refuse(255, "nZreport\t\t\t", "-111003");
    auto refused = retrieveDeviceSetting(*f.link, "nZreport");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(),
              "comanda nu este valida: casa a refuzat parametrul nZreport (cod -111003)");
    EXPECT_TRUE(refused.error().is(ErrCommandNotValid));

    // The device accepts the request here, but the field holds only blanks. After trimming nothing
    // is left, which counts as a missing parameter.
    dev.on(255, "LAN_IP\t\t\t", "0\t   \t");
    auto empty = retrieveDeviceSetting(*f.link, "LAN_IP");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().text(), "comanda nu este valida: casa nu a intors parametrul LAN_IP");
    EXPECT_TRUE(empty.error().is(ErrCommandNotValid));
    // The same blank answer is a success with empty text in this variant, for callers that treat
    // an unset parameter as normal.
    auto orEmpty = retrieveDeviceSettingOrEmpty(*f.link, "LAN_IP");
    ASSERT_TRUE(orEmpty.ok());
    EXPECT_EQ(*orEmpty, "");
}

// Silence must keep its own error kind: wrapped as ErrCommandNotValid, it would look like a
// refusal by a device that in fact never answered.
TEST_F(DatecsOps, ALinkFailureOfASettingIsReturnedUnchangedAndLogged) {
    dev.silent(255, "nZreport\t\t\t");
    auto value = retrieveDeviceSetting(*f.link, "nZreport");
    ASSERT_FALSE(value.ok());
    EXPECT_TRUE(value.error().is(ErrNoByteFromDevice));
    EXPECT_FALSE(value.error().is(ErrCommandNotValid));
    EXPECT_TRUE(f.sink->has("probelma extragere setari echipament"));
    // A link failure is no answer: the "or empty" read fails the same way.
    EXPECT_FALSE(retrieveDeviceSettingOrEmpty(*f.link, "nZreport").ok());
}

// Of the nine fields, the leading "1" and the closing "X" are not rates. The index is the position
// among the seven between them, so "19.00" becomes {1, 19} and the last "100.02" becomes {7,
// 100.02}.
TEST_F(DatecsOps, TheVatListIsFieldsOneToSevenOfNine) {
    dev.ok(50, "", {"1", "19.00", "9.00", "5.00", "100.02", "0.00", "100.02", "100.02", "X"});
    EXPECT_THAT(pairs(RetrieveVatList(*f.link)),
                ElementsAre(std::pair<int64_t, double>{1, 19}, std::pair<int64_t, double>{2, 9},
                            std::pair<int64_t, double>{3, 5}, std::pair<int64_t, double>{4, 100.02},
                            std::pair<int64_t, double>{5, 0}, std::pair<int64_t, double>{6, 100.02},
                            std::pair<int64_t, double>{7, 100.02}));
}

// One blank rate discards the whole list instead of leaving a gap. The function returns a plain
// vector, so a caller cannot tell a refusal from a malformed answer.
TEST_F(DatecsOps, AVatListWithABlankRateOrARefusalIsEmpty) {
    dev.on(50, "", "0\t1\t19.00\t\t5.00\t100.02\t0.00\t100.02\t100.02\tX\t");
    EXPECT_THAT(RetrieveVatList(*f.link), IsEmpty());
    dev.refuse(50, "", "-100005");
    EXPECT_THAT(RetrieveVatList(*f.link), IsEmpty());
}

// Only plain decimal text counts as a rate. A general parser such as strtod would read "0x10" as
// 16 and "1e1" as 10; here both give 0. Unlike a blank field, such text keeps its entry, so the
// list still has seven rates.
TEST_F(DatecsOps, ARateThatIsNoNumberReadsZero) {
    dev.ok(50, "", {"1", "NaN", "0x10", "abc", "1e1", "5", "6", "7", "X"});
    auto vats = RetrieveVatList(*f.link);
    ASSERT_EQ(vats.size(), 7u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(vats[i].Value, 0) << i;
    // The first good rate is field 5, which lands at vector position 4 because field 0 is not a
    // rate.
    EXPECT_EQ(vats[4].Value, 5);
}

// A Daisy answer has no extra field before the rates: the first value after the P already has
// index 1.
TEST_F(DaisyOps, TheVatListIsTheFourFieldsOfCommand97) {
    dev.on(97, "", "P,19.00,9.00,5.00,0.00");
    EXPECT_THAT(pairs(RetrieveVatList(*f.link)),
                ElementsAre(std::pair<int64_t, double>{1, 19}, std::pair<int64_t, double>{2, 9},
                            std::pair<int64_t, double>{3, 5}, std::pair<int64_t, double>{4, 0}));
}

// Slots are asked one by one as R1, R2 and so on. The name ends at the tab, so "BUC\tx" gives
// "BUC"; slot 2 has no name and is left out, while KG keeps its slot number 3 and is not
// renumbered. The silence at R4 ends the loop but keeps the units already read.
TEST_F(DaisyOps, UnitsSkipEmptySlotsAndStopAtALinkFailure) {
    dev.on(196, "R1", "P,1,BUC\tx").on(196, "R2", "P,2").on(196, "R3", "P,3,KG");
    dev.silent(196, "R4");
    auto units = RetrieveUnitOfMeasureList(*f.link);
    EXPECT_THAT(units, ElementsAre(UnitOfMeasure{1, "BUC"}, UnitOfMeasure{3, "KG"}));
    EXPECT_EQ(dev.sent().back().substr(0, 6), "196 R4");
    for (const auto &s : dev.sent())
        EXPECT_NE(s, "196 R5");
    EXPECT_TRUE(f.sink->has("problema intalnita"));
}

// A refusal means not fiscalized, while silence is an error, so a lost link is not mistaken for an
// unfiscalized device.
TEST_F(DaisyOps, FiscalizedWhenTheFiscalCodeIsSetAndDoesNotBeginWithTwoDashes) {
    dev.on(99, "", "P,RO123");
    EXPECT_TRUE(*RetriveDeviceIsFiscalized(*f.link));
    // Registering the same command and data again replaces the earlier answer, which lets one test
    // go through several device states.
    dev.on(99, "", "P,--------");
    EXPECT_FALSE(*RetriveDeviceIsFiscalized(*f.link));
    dev.refuse(99, "", "7");
    EXPECT_FALSE(*RetriveDeviceIsFiscalized(*f.link));
    dev.silent(99, "");
    auto failed = RetriveDeviceIsFiscalized(*f.link);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "comanda de extragere status fiscalizare invalida");
}

TEST_F(DatecsOps, FiscalizedIsTheParameterOne) {
    dev.ok(255, "Fiscalized\t\t\t", {"1"});
    EXPECT_TRUE(*RetriveDeviceIsFiscalized(*f.link));
    dev.ok(255, "Fiscalized\t\t\t", {"0"});
    EXPECT_FALSE(*RetriveDeviceIsFiscalized(*f.link));
}

TEST_F(DatecsOps, FirmDataAreTheFiveFieldsOfCommand123) {
    dev.ok(123, "1\t", {"DT123456", "4000123456", "MAGAZIN SRL", "STR. MARE 1", "RO123"});
    auto firm = RetriveFirmInformation(*f.link);
    ASSERT_TRUE(firm.ok()) << firm.error().text();
    EXPECT_EQ((*firm)->SerialNumber, "DT123456");
    EXPECT_EQ((*firm)->FiscalNumber, "4000123456");
    EXPECT_EQ((*firm)->Headerline1, "MAGAZIN SRL");
    EXPECT_EQ((*firm)->Headerline2, "STR. MARE 1");
    EXPECT_EQ((*firm)->Cif, "RO123");
    // Comparing the whole text fixes the key order, in which cif comes before the header lines
    // although the device sends it last. It also requires the empty line lists to be written as
    // [].
    auto json = WriteJson(FirmInformationToJson(**firm));
    EXPECT_EQ(*json, R"({"serialNumber":"DT123456","fiscalNumber":"4000123456","cif":"RO123",)"
                     R"("headerLineOne":"MAGAZIN SRL","headerLineTwo":"STR. MARE 1",)"
                     R"("headerLines":[],"footerLines":[]})");

    // One blank field, here the first header line, fails the whole Datecs read. The Daisy read
    // below returns partial data instead.
    dev.on(123, "1\t", "0\tDT123456\t4000123456\t\tSTR. MARE 1\tRO123\t");
    auto blank = RetriveFirmInformation(*f.link);
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error().text(), "comanda nu este valida");
}

// The refused R41 leaves only the second header line empty, and R10 is still asked. The fiscal
// number is the second value of its answer, after the 10. None of the four reads supplies a serial
// number, so that field stays empty.
TEST_F(DaisyOps, FirmDataAreFourReadsWhoseFailuresLeaveFieldsEmpty) {
    dev.on(99, "", "P,RO123").on(149, "R40", "P,MAGAZIN SRL").refuse(149, "R41", "7");
    dev.on(150, "R10", "P,10,4000123456");
    auto firm = RetriveFirmInformation(*f.link);
    ASSERT_TRUE(firm.ok());
    EXPECT_EQ((*firm)->Cif, "RO123");
    EXPECT_EQ((*firm)->Headerline1, "MAGAZIN SRL");
    EXPECT_EQ((*firm)->Headerline2, "");
    EXPECT_EQ((*firm)->FiscalNumber, "4000123456");
    EXPECT_EQ((*firm)->SerialNumber, "");
    EXPECT_THAT(dev.sent(), ElementsAre("99 ", "149 R40", "149 R41", "150 R10"));
}

// These getters return plain text, so a refusal shows up as "" and differs from both "Da" and
// "Nu".
TEST_F(DatecsOps, NetworkGettersGiveTrimmedValuesOrEmptyText) {
    dev.ok(255, "DHCPenable\t\t\t", {"1"});
    EXPECT_EQ(getDhcpSetting(*f.link), "Da");
    dev.ok(255, "DHCPenable\t\t\t", {"0"});
    EXPECT_EQ(getDhcpSetting(*f.link), "Nu");
    dev.refuse(255, "DHCPenable\t\t\t", "-111003");
    EXPECT_EQ(getDhcpSetting(*f.link), "");
    dev.refuse(255, "LanMAC\t\t\t", "-111003");
    EXPECT_EQ(getMacAddressSetting(*f.link), "");
    EXPECT_TRUE(f.sink->has("problema intalnita"));
    dev.ok(255, "LAN_IP\t\t\t", {" 192.168.1.50 "});
    EXPECT_EQ(getIpAddressSetting(*f.link), "192.168.1.50");
}

// ---- ANAF sync status ----------------------------------------------------------------

struct SyncCase {
    const char *name;
    const char *date; // nullptr: accepted without a field
    // nullptr again means an accepted answer without a field; the number then reads as 0.
    const char *znum;
    // Only "1" gives TRIMIS; "0" and "2" both give NETRIMIS, and a missing state is an error.
    const char *state;
    // Printed only when the last report was not sent, even if it is empty.
    const char *code;
    const char *expectError; // nullptr: a record
    const char *printed;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// SyncCase. Without it a failure would show the struct's raw bytes.
void PrintTo(const SyncCase &c, std::ostream *os) { *os << c.name; }

// The DST suffix is accepted without shifting the hour: 10:20:30 DST prints as 10:20:30 UTC. An
// all-zero date means no date and prints as empty text, but an impossible one such as 31-02-25 is
// an error.
const SyncCase kSyncCases[] = {
    {"SentWithDst", "15-03-25 10:20:30 DST", "17", "1", "0", nullptr,
     "Ultima data de sincronizare: 2025-03-15 10:20:30 +0000 UTC\n"
     "Ultimul raport Z sincronizat: 17\n"
     "Starea ultimului raport Z sincronizat: TRIMIS\n"},
    {"NoConnectionYet", "00-00-00 00:00:00", nullptr, "0", nullptr, nullptr,
     "Ultima data de sincronizare: \n"
     "Ultimul raport Z sincronizat: 0\n"
     "Starea ultimului raport Z sincronizat: NETRIMIS\n"
     "Cod eroare de la ultima sincronizare: \n"},
    {"EmptyDateAndStateTwo", nullptr, "3", "2", "E12", nullptr,
     "Ultima data de sincronizare: \n"
     "Ultimul raport Z sincronizat: 3\n"
     "Starea ultimului raport Z sincronizat: NETRIMIS\n"
     "Cod eroare de la ultima sincronizare: E12\n"},
    {"EmptyStateIsAnError", "15-03-25 10:20:30", "3", nullptr, "0",
     "problema la extragerea starii de conexiune de la ultima conectare cu ANAF", nullptr},
    {"NegativeZNumber", "15-03-25 10:20:30", "-4", "1", "0",
     "problema la extragerea ultimului numar de raport Z (-4) trimis catre ANAF", nullptr},
    {"ZNumberNoNumber", "15-03-25 10:20:30", "12a", "1", "0",
     "problema la extragerea ultimului numar de raport Z trimis catre ANAF: parsing \"12a\": "
     "invalid syntax",
     nullptr},
    {"BadDate", "31-02-25 10:20:30", "3", "1", "0",
     "Data ultimei conectari nu a putut fi convertita: data \"31-02-25 10:20:30\" nu este de "
     "forma ZZ-LL-AA hh:mm:ss\n",
     nullptr},
};

class SyncStatusCases : public ::testing::TestWithParam<SyncCase> {};

TEST_P(SyncStatusCases, ReadAndPrint) {
    const auto &c = GetParam();
    LinkFixture f;
    ScriptedDevice dev(f);
    f.open();
    // Scripts one parameter. A null value becomes "0\t", an acceptance with no field after the
    // code, which is not the same as a refusal.
    auto param = [&](const char *name, const char *value) {
        std::string data = std::string(name) + "\t\t\t";
        if (value)
            dev.ok(255, data, {value});
        else
            dev.on(255, data, "0\t");
    };
    param("LastConnectionDate", c.date);
    param("LastConnectionZrepNum", c.znum);
    param("LastConnectionState", c.state);
    param("LastConnectionErrorCode", c.code);
    auto status = GetReportZSyncStatus(*f.link);
    if (c.expectError) {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().text(), c.expectError);
        // Error cases have a null printed text, so the test must leave before comparing against
        // it.
        return;
    }
    ASSERT_TRUE(status.ok()) << status.error().text();
    std::ostringstream out;
    PrintSyncStatus(&*status, out);
    EXPECT_EQ(out.str(), c.printed);
    EXPECT_EQ(dev.sent().size(), 4u);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Device, SyncStatusCases, ::testing::ValuesIn(kSyncCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The date is read first, so its refusal leaves one request sent and the other three parameters
// unasked. The error text puts the sync context in front of the cause, and is() still finds
// ErrCommandNotValid beneath both layers.
TEST_F(DatecsOps, SyncStatusStopsAtTheFirstFailureAndKeepsItsCause) {
    dev.refuse(255, "LastConnectionDate\t\t\t", "-111003");
    auto status = GetReportZSyncStatus(*f.link);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(),
              "problema la extragerea ultimei date de conexiune ANAF: comanda nu este valida: "
              "casa a refuzat parametrul LastConnectionDate (cod -111003)");
    EXPECT_TRUE(status.error().is(ErrCommandNotValid));
    EXPECT_EQ(dev.sent().size(), 1u);
}

// JSON writes an unknown date as the year 1 timestamp, whereas the printed form leaves it empty. A
// consumer of the JSON has to recognise that value as no date.
TEST(SyncStatusJson, AnUnknownDateIsTheZeroTime) {
    ZReportSyncStatus s;
    s.LastConnectionState = kZReportNotSent;
    EXPECT_EQ(*WriteJson(ZReportSyncStatusToJson(s)),
              R"({"lastSyncDate":"0001-01-01T00:00:00Z","lastSyncZNum":0,)"
              R"("lastSyncState":"NETRIMIS","lastSyncErrorCode":""})");
    s.LastConnectionDate = *parseDeviceClockUtc("15-03-25 10:20:30");
    s.LastConnectionZNum = 17;
    EXPECT_EQ(*WriteJson(ZReportSyncStatusToJson(s)),
              R"({"lastSyncDate":"2025-03-15T10:20:30Z","lastSyncZNum":17,)"
              R"("lastSyncState":"NETRIMIS","lastSyncErrorCode":""})");
}

// A null record is a permitted argument and writes nothing, not even the labels.
TEST(SyncStatusPrint, NothingForNoRecord) {
    std::ostringstream out;
    PrintSyncStatus(nullptr, out);
    EXPECT_EQ(out.str(), "");
}

} // namespace
} // namespace morvane::device
