/*
 * Runs RetriveDeviceInformation and the smaller probes against scripted answers keyed by command
 * number and data, then checks the record returned, the commands sent and their order, the console
 * text and the log. A typical device test builds a LinkFixture, attaches a ScriptedDevice, loads
 * the working answers of datecsDevice or daisyDevice, replaces the few it cares about and then
 * opens the link. A later answer for the same command and data takes the place of the earlier one,
 * which is how one step of a good sequence is made to fail. The last group covers the VAT list
 * cached in DeviceInformation: its version counter, its copies, and reads during a concurrent
 * write.
 */
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/device/device_information.h"
#include "morvane/testing/device/device_script.h"

namespace morvane::device {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::LinkFixture;
using testing::ScriptedDevice;
using testing::statusWith;

// A Datecs device that answers the whole information sequence.
void datecsDevice(ScriptedDevice &dev) {
    // The fields are taken by position: name, revision, date, time, checksum, switch, serial
    // number.
    dev.ok(90, "\t", {"FP-700", "1.00", "15Jan24", "1200", "ABCD", "0101", "DT123456"});
    // Nine fields give seven rates: the leading 1 and the closing X do not end up in VatList.
    dev.ok(50, "", {"1", "19.00", "9.00", "5.00", "100.02", "0.00", "100.02", "100.02", "X"});
    dev.ok(255, "EcrMode\t\t\t", {"3"});
    // Z report due (byte 1 bit 2) and cover open (byte 0 bit 6).
    std::string status(8, '\x80');
    // The top bit stays set in each status byte, so 0x80 means no flag. A flag is or-ed in: byte 0
    // becomes 0xC0 and byte 1 becomes 0x84.
    status[0] = static_cast<char>(0x80 | 0x40);
    status[1] = static_cast<char>(0x80 | 0x04);
    // The flags travel with the clock answer, and ZReportRequired and CoverIsOpen are expected
    // true because of them.
    dev.ok(62, "", {"03-07-25 14:05:09 DST"}, status);
    dev.ok(255, "LastConnectionDate\t\t\t", {"15-03-25 10:20:30"});
    dev.ok(255, "LastConnectionZrepNum\t\t\t", {"17"});
    dev.ok(255, "LastConnectionState\t\t\t", {"1"});
    dev.ok(255, "LastConnectionErrorCode\t\t\t", {"0"});
    dev.ok(123, "1\t", {"DT123456", "4000123456", "MAGAZIN SRL", "STR. MARE 1", "RO123"});
    // 18 here against 17 in LastConnectionZrepNum, so a mix-up of the two Z numbers would fail the
    // checks.
    dev.ok(255, "nZreport\t\t\t", {"18"});
}

// Each entry is the command number, a space and the data, so a command without data ends in a
// space. The list is compared whole: an added, dropped or moved read fails the test.
const std::vector<std::string> kDatecsSequence = {
    "90 \t",
    "50 ",
    "255 EcrMode\t\t\t",
    "62 ",
    "255 LastConnectionDate\t\t\t",
    "255 LastConnectionZrepNum\t\t\t",
    "255 LastConnectionState\t\t\t",
    "255 LastConnectionErrorCode\t\t\t",
    "123 1\t",
    "255 nZreport\t\t\t",
};

TEST(DatecsInformation, TheSequenceFillsEveryField) {
    LinkFixture f;
    ScriptedDevice dev(f);
    datecsDevice(dev);
    f.open();
    std::ostringstream console;
    // The logical number, 4 here, comes from the caller and is copied into the record; no command
    // reads it.
    auto info = RetriveDeviceInformation(*f.link, 4, console);
    ASSERT_TRUE(info.ok()) << info.error().text();
    const auto &i = **info;
    EXPECT_EQ(dev.sent(), kDatecsSequence);
    EXPECT_EQ(i.Name, "FP-700");
    EXPECT_EQ(i.FirmwareRevision, "1.00");
    EXPECT_EQ(i.FirmwareDate, "15Jan24");
    EXPECT_EQ(i.FirmwareTime, "1200");
    EXPECT_EQ(i.FirmwareChecksum, "ABCD");
    EXPECT_EQ(i.Switch, "0101");
    EXPECT_EQ(i.SerialNumber, "DT123456");
    EXPECT_EQ(i.CurrentDateTime, "03-07-25 14:05:09 DST");
    EXPECT_TRUE(i.ZReportRequired);
    EXPECT_TRUE(i.CoverIsOpen);
    EXPECT_EQ(i.CurrentZNumber, 18);
    // Mode 3 in the script is the one with this text.
    EXPECT_EQ(i.EcrMode.String(), "Scolarizare");
    EXPECT_EQ(i.LogicalNumber, 4);
    EXPECT_EQ(i.VatList().size(), 7u);
    // The Datecs sequence has no command for units, so the list stays empty.
    EXPECT_THAT(i.UnitList(), IsEmpty());
    ASSERT_TRUE(i.SyncStatus);
    EXPECT_EQ(i.SyncStatus->LastConnectionZNum, 17);
    ASSERT_TRUE(i.FirmInformation);
    EXPECT_EQ(i.FirmInformation->Cif, "RO123");
    EXPECT_EQ(console.str(), "");
    // Filling a list that was empty does not count as a change, so a fresh record is still at
    // version 0.
    EXPECT_EQ(i.VatsVersion(), 0u);
    // Every read is internal: the paper and cover state is not touched.
    EXPECT_THAT(f.events.names(), IsEmpty());
}

// The sync status, the firm data and the Z number may each fail without failing the whole call.
// What is lost is the field itself, plus one line on the console.
TEST(DatecsInformation, OptionalReadsPrintALineAndLeaveTheirFieldsEmpty) {
    LinkFixture f;
    ScriptedDevice dev(f);
    datecsDevice(dev);
    // Refusing the first of the four LastConnection reads is enough to leave SyncStatus unset,
    // although the other three still have good answers.
    dev.refuse(255, "LastConnectionDate\t\t\t", "-111003");
    dev.refuse(123, "1\t", "-100005");
    // No answer at all, as opposed to a refusal: this must not end the sequence either.
    dev.silent(255, "nZreport\t\t\t");
    f.open();
    std::ostringstream console;
    auto info = RetriveDeviceInformation(*f.link, 1, console);
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_FALSE((*info)->SyncStatus);
    EXPECT_FALSE((*info)->FirmInformation);
    EXPECT_EQ((*info)->CurrentZNumber, 0);
    // The lines follow the order of the reads. The first carries the parameter name and the code
    // of the refusal, the second only a general text although that read was refused with a code
    // too, and the third no cause.
    EXPECT_EQ(console.str(),
              "Starea de comunicare cu serverul ANAF a intampinat o problema: problema la "
              "extragerea ultimei date de conexiune ANAF: comanda nu este valida: casa a refuzat "
              "parametrul LastConnectionDate (cod -111003)\n"
              "Problema la extragerea informatiilor de firma: comanda nu este valida\n"
              "Problema la extragerea numarului curent Z\n");
}

TEST(DatecsInformation, AZNumberThatIsNoNumberIsZeroWithoutALine) {
    LinkFixture f;
    ScriptedDevice dev(f);
    datecsDevice(dev);
    // The read itself succeeds and just the conversion fails, so the result is 0 as for a silent
    // device, but nothing is printed. A caller cannot tell this 0 from a missing answer by the
    // record alone.
    dev.ok(255, "nZreport\t\t\t", {"abc"});
    f.open();
    std::ostringstream console;
    auto info = RetriveDeviceInformation(*f.link, 1, console);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ((*info)->CurrentZNumber, 0);
    EXPECT_EQ(console.str(), "");
}

// One read that the sequence cannot do without, the bad answer it gets, and the exact error that
// must come back.
struct StopCase {
    const char *name;
    int cmd;
    std::string data;
    std::string answer; // empty: refused
    const char *error;
};

// GoogleTest finds this overload by the type of its argument and prints the case by name instead
// of dumping its bytes.
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class DatecsStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(DatecsStops, AMalformedAnswerEndsTheSequence) {
    const auto &c = GetParam();
    LinkFixture f;
    ScriptedDevice dev(f);
    datecsDevice(dev);
    // The answer passed to on is raw, so the cases spell out the leading result code 0 and the tab
    // after each field.
    if (c.answer.empty())
        dev.refuse(c.cmd, c.data, "-100005");
    else
        dev.on(c.cmd, c.data, c.answer);
    f.open();
    std::ostringstream console;
    auto info = RetriveDeviceInformation(*f.link, 1, console);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().text(), c.error);
}

// In the first case the date is blank, between 1.00 and 1200, and that one gap rejects the whole
// identity with the same text as a refusal. In the clock case a tab splits date and time into two
// fields where the good answer has one. The closing lambda turns the name into part of the test
// name, so it may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Device, DatecsStops,
    ::testing::Values(StopCase{"IdentityWithABlankField", 90, "\t",
                               "0\tFP-700\t1.00\t\t1200\tABCD\t0101\tDT123456\t",
                               "comanda nu este valida"},
                      StopCase{"IdentityRefused", 90, "\t", "", "comanda nu este valida"},
                      StopCase{"EcrModeRefused", 255, "EcrMode\t\t\t", "",
                               "comanda de extragere ecrmode nu este valida"},
                      StopCase{"ClockWithTwoFields", 62, "", "0\t03-07-25\t14:05:09\t",
                               "comanda de extragere datetime nu este valida"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DatecsInformation, EcrModeOutsideZeroToThreeIsNormal) {
    // One number above the range, one text that is no number and one below the range: all three
    // fall back to 0 without an error.
    for (const char *mode : {"7", "X", "-1"}) {
        LinkFixture f;
        ScriptedDevice dev(f);
        datecsDevice(dev);
        dev.ok(255, "EcrMode\t\t\t", {mode});
        f.open();
        std::ostringstream console;
        auto info = RetriveDeviceInformation(*f.link, 1, console);
        ASSERT_TRUE(info.ok());
        EXPECT_EQ((*info)->EcrMode.value, 0) << mode;
        EXPECT_EQ((*info)->EcrMode.String(), "Normal");
    }
    EXPECT_EQ(EcrMode{1}.String(), "Testare");
    EXPECT_EQ(EcrMode{2}.String(), "Service");
    // A value built directly skips the fallback of the read, so String() needs its own text for a
    // number it does not know.
    EXPECT_EQ(EcrMode{9}.String(), "Unknown");
}

// ---- Daisy --------------------------------------------------------------------------

void daisyDevice(ScriptedDevice &dev) {
    // A bare P is an accepted command without data. The status bytes matter as well: the same P
    // with the paper-out bit ends the sequence.
    dev.on(74, "", "P");
    // 0 means no receipt is open, so the default sequence has no cancel or close command.
    dev.ok(76, "T", {"0"});
    // The second field is the value of parameter 13. It already begins with 1, so nothing is
    // written back.
    dev.ok(150, "R13", {"13", "10"});
    // The first field holds three words: CompactM01 gives the name and the revision, 12Jan24 the
    // date and 1030 the time. The serial number is the last field, DY123456.
    dev.ok(90, "1", {"CompactM01 12Jan24 1030", "ABCD", "0101", "FN1", "DY123456"});
    dev.ok(97, "", {"19.00", "9.00", "5.00", "0.00"});
    // Units 1 and 2 are the only ones scripted. The reads R3 to R10 are still sent, and UnitList
    // ends up with just these two.
    dev.ok(196, "R1", {"1", "BUC"});
    dev.ok(196, "R2", {"2", "KG"});
    dev.ok(62, "", {"03-07-25 14:05:09"});
    // Refused with error 82, which stands for a Z report that is due. A refused probe opens no
    // receipt, so no clean-up command follows it.
    dev.refuse(48, "1,302917", "82");
}

std::vector<std::string> daisyUnitReads() {
    std::vector<std::string> out;
    // All ten numbers are asked for; a missing unit does not stop the loop early.
    for (int i = 1; i <= 10; ++i)
        out.push_back("196 R" + std::to_string(i));
    return out;
}

// Builds the expected Daisy commands. The first argument goes between the receipt check and
// parameter 13, where an open receipt is dealt with; the second goes after the Z probe, where the
// reads for a blank serial number come.
std::vector<std::string> daisySequence(std::vector<std::string> before,
                                       std::vector<std::string> after) {
    std::vector<std::string> out = {"74 ", "76 T"};
    out.insert(out.end(), before.begin(), before.end());
    out.insert(out.end(), {"150 R13", "90 1", "97 "});
    auto units = daisyUnitReads();
    out.insert(out.end(), units.begin(), units.end());
    out.insert(out.end(), {"62 ", "48 1,302917"});
    out.insert(out.end(), after.begin(), after.end());
    return out;
}

TEST(DaisyInformation, TheSequenceFillsEveryField) {
    LinkFixture f(DeviceFamily::Daisy);
    ScriptedDevice dev(f);
    daisyDevice(dev);
    f.open();
    auto info = RetriveDeviceInformation(*f.link, 2);
    ASSERT_TRUE(info.ok()) << info.error().text();
    const auto &i = **info;
    EXPECT_EQ(dev.sent(), daisySequence({}, {}));
    // The name is derived from the model word CompactM01; the device does not send it in this
    // form.
    EXPECT_EQ(i.Name, "Daisy Compact M");
    EXPECT_EQ(i.FirmwareRevision, "CompactM01");
    EXPECT_EQ(i.FirmwareDate, "12Jan24");
    EXPECT_EQ(i.FirmwareTime, "1030");
    EXPECT_EQ(i.FirmwareChecksum, "ABCD");
    EXPECT_EQ(i.Switch, "0101");
    EXPECT_EQ(i.SerialNumber, "DY123456");
    EXPECT_EQ(i.CurrentDateTime, "03-07-25 14:05:09");
    // This comes from command 48 being refused with 82, not from a status bit. The Z number, the
    // sync status and the firm data have no read in this sequence and keep their defaults.
    EXPECT_TRUE(i.ZReportRequired);
    EXPECT_EQ(i.CurrentZNumber, 0);
    EXPECT_FALSE(i.CoverIsOpen);
    EXPECT_EQ(i.EcrMode.value, 0);
    EXPECT_EQ(i.LogicalNumber, 2);
    EXPECT_EQ(i.VatList().size(), 4u);
    EXPECT_THAT(i.UnitList(), ElementsAre(UnitOfMeasure{1, "BUC"}, UnitOfMeasure{2, "KG"}));
    EXPECT_FALSE(i.SyncStatus);
    EXPECT_FALSE(i.FirmInformation);
}

TEST(DaisyInformation, ModelNames) {
    struct Case {
        const char *word;
        const char *name;
    };
    // The model word is matched without regard to case and may have more text behind it: COMPACTS2
    // gives Compact S and perfectM gives Perfect M. A word that matches no model gives plain
    // Daisy, not an error.
    for (auto c : {Case{"CompactM01", "Daisy Compact M"}, Case{"FP-EXPERT", "Daisy eXpert SX"},
                   Case{"COMPACTS2", "Daisy Compact S"}, Case{"perfectM", "Daisy Perfect M"},
                   Case{"ABC", "Daisy"}}) {
        LinkFixture f(DeviceFamily::Daisy);
        ScriptedDevice dev(f);
        daisyDevice(dev);
        dev.ok(90, "1", {c.word, "ABCD", "0101", "FN1", "DY1"});
        f.open();
        auto info = RetriveDeviceInformation(*f.link, 1);
        ASSERT_TRUE(info.ok());
        EXPECT_EQ((*info)->Name, c.name) << c.word;
        // Fewer than three words: the missing ones are empty.
        EXPECT_EQ((*info)->FirmwareDate, "");
    }
}

// The identity is data without a result code: its first word, the model, may begin with F.
TEST(DaisyInformation, TheIdentityIsJudgedByItsStatusBytesNotItsFirstLetter) {
    // The arguments of statusWith are the number of status bytes and then pairs of byte and bit:
    // (6, 1, 2, 2, 1) sets byte 1 bit 2 and byte 2 bit 1. These two are warnings and leave the
    // answer usable; an error number or byte 0 bit 1 rejects it, although the data is the same in
    // all four cases.
    struct Case {
        const char *name;
        std::string status;
        bool read;
    } cases[] = {
        {"clean", "", true},
        {"Z due and paper low", testing::statusWith(6, 1, 2, 2, 1), true},
        {"an error number", testing::daisyErrorStatus(7), false},
        {"the invalid-command bit", testing::statusWith(6, 0, 1), false},
    };
    for (const auto &c : cases) {
        LinkFixture f(DeviceFamily::Daisy);
        ScriptedDevice dev(f);
        daisyDevice(dev);
        // There is no result code in front, so the answer starts with the F of the model.
        // Elsewhere in the Daisy scripts a leading F is a failure.
        dev.on(90, "1", "FP-EXPERT 1.01 12Jan25,ABCD,0101,FN1,DY7", c.status);
        f.open();
        auto info = RetriveDeviceInformation(*f.link, 1);
        ASSERT_EQ(info.ok(), c.read) << c.name;
        if (!c.read) {
            EXPECT_EQ(info.error().text(), "comanda nu este valida") << c.name;
            continue;
        }
        EXPECT_EQ((*info)->Name, "Daisy eXpert SX") << c.name;
        // The revision is the first word again, not the 1.01 behind it.
        EXPECT_EQ((*info)->FirmwareRevision, "FP-EXPERT") << c.name;
        EXPECT_EQ((*info)->SerialNumber, "DY7") << c.name;
    }
}

TEST(DaisyInformation, OutOfPaperSendsOnlyTheStatusCommand) {
    LinkFixture f(DeviceFamily::Daisy);
    ScriptedDevice dev(f);
    daisyDevice(dev);
    // Byte 2 bit 0 is paper out. The answer is still an accepted P, so the status byte alone has
    // to end the sequence.
    dev.on(74, "", "P", statusWith(6, 2, 0));
    f.open();
    auto info = RetriveDeviceInformation(*f.link, 1);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().text(), "Lipsa hartie! Va rugam schimbati rola! ");
    EXPECT_THAT(dev.sent(), ElementsAre("74 "));
    EXPECT_THAT(f.events.names(), IsEmpty());
}

TEST(DaisyInformation, AReceiptLeftOpenIsCancelledOrClosedFirst) {
    {
        LinkFixture f(DeviceFamily::Daisy);
        ScriptedDevice dev(f);
        daisyDevice(dev);
        // 1 means a receipt is open. Command 130 succeeds, so 39 is not needed and must not be
        // sent.
        dev.ok(76, "T", {"1"}).on(130, "", "P");
        f.open();
        ASSERT_TRUE(RetriveDeviceInformation(*f.link, 1).ok());
        EXPECT_EQ(dev.sent(), daisySequence({"130 "}, {}));
    }
    {
        // A non-fiscal receipt: 130 finds no sale (error 25), 39 closes it.
        LinkFixture f(DeviceFamily::Daisy);
        ScriptedDevice dev(f);
        daisyDevice(dev);
        dev.ok(76, "T", {"1"}).refuse(130, "", "25").on(39, "", "P");
        f.open();
        ASSERT_TRUE(RetriveDeviceInformation(*f.link, 1).ok());
        // Both commands come before parameter 13 is read: the rest of the sequence starts once the
        // receipt is gone.
        EXPECT_EQ(dev.sent(), daisySequence({"130 ", "39 "}, {}));
    }
}

TEST(DaisyInformation, AReceiptThatCannotBeClosedEndsTheSequence) {
    LinkFixture f(DeviceFamily::Daisy);
    ScriptedDevice dev(f);
    daisyDevice(dev);
    // With 130 and then 39 refused, no way to end the receipt is left. The call fails and sends
    // nothing more, unlike the optional parameter 13 step.
    dev.ok(76, "T", {"1"}).refuse(130, "", "25").refuse(39, "", "7");
    f.open();
    auto info = RetriveDeviceInformation(*f.link, 1);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().text(), "bonul fiscal/nefiscal anterior deschis nu s-a putut inchide");
    // The log text starts with a capital and ends with an exclamation mark, the returned error
    // does not, so the two are separate strings.
    EXPECT_TRUE(f.sink->has("Bonul fiscal/nefiscal anterior deschis nu s-a putut inchide!"));
    EXPECT_THAT(dev.sent(), ElementsAre("74 ", "76 T", "130 ", "39 "));
}

TEST(DaisyInformation, ParameterThirteen) {
    struct Case {
        const char *value;
        const char *write; // nullptr: nothing written
    };
    // The first digit decides. 01 becomes 11, because the second digit is kept; 0 has no second
    // digit and becomes 10. 1, 110 and 10 already begin with 1, so they are left alone whatever
    // their length.
    for (auto c : {Case{"01", "150 P13,11"}, Case{"1", nullptr}, Case{"0", "150 P13,10"},
                   Case{"110", nullptr}, Case{"10", nullptr}}) {
        LinkFixture f(DeviceFamily::Daisy);
        ScriptedDevice dev(f);
        daisyDevice(dev);
        // Both possible writes are accepted, so a wrong one would pass unnoticed by the device and
        // has to be caught by the check of the sent commands.
        dev.ok(150, "R13", {"13", c.value}).on(150, "P13,11", "P").on(150, "P13,10", "P");
        f.open();
        ASSERT_TRUE(RetriveDeviceInformation(*f.link, 1).ok());
        auto sent = dev.sent();
        // Entries 0 and 1 are the paper and receipt checks. Entry 3 is therefore either the write
        // or, without one, the identity read that comes next.
        EXPECT_EQ(sent[2], "150 R13") << c.value;
        if (c.write)
            EXPECT_EQ(sent[3], c.write) << c.value;
        else
            EXPECT_EQ(sent[3], "90 1") << c.value;
    }
}

TEST(DaisyInformation, ParameterThirteenFailuresAreLoggedAndTheSequenceGoesOn) {
    const char *kWarning =
        "ATENTIE: Parametrul 13 - resetarea raportului PLU odata cu raportul Z nu este activ. "
        "Pentru a functiona corect este nevoie ca primul parametru din setarea 13 sa fie 1.";
    {
        LinkFixture f(DeviceFamily::Daisy);
        ScriptedDevice dev(f);
        daisyDevice(dev);
        // A real refusal: the parameter cannot be checked, so the warning is logged, but the call
        // still succeeds.
        dev.refuse(150, "R13", "7");
        f.open();
        ASSERT_TRUE(RetriveDeviceInformation(*f.link, 1).ok());
        EXPECT_TRUE(f.sink->has(kWarning));
    }
    {
        // Not allowed in this mode (status byte 1 bit 1): no error at all.
        LinkFixture f(DeviceFamily::Daisy);
        ScriptedDevice dev(f);
        daisyDevice(dev);
        dev.on(150, "R13", "F", statusWith(6, 1, 1));
        f.open();
        ASSERT_TRUE(RetriveDeviceInformation(*f.link, 1).ok());
        EXPECT_FALSE(f.sink->has(kWarning));
    }
}

// A serial number of two spaces counts as blank, and the fiscal number read afterwards takes its
// place.
TEST(DaisyInformation, ABlankSerialNumberIsTheFiscalNumber) {
    LinkFixture f(DeviceFamily::Daisy);
    ScriptedDevice dev(f);
    daisyDevice(dev);
    // This identity does start with a P, unlike the answers that begin with the model at once.
    // Both forms must be split into the same fields.
    dev.on(90, "1", "P,CompactM01 12Jan24 1030,ABCD,0101,FN1,  ");
    dev.on(99, "", "P,RO123").on(149, "R40", "P,H1").on(149, "R41", "P,H2");
    // The value is the second field, and the spaces around it are trimmed before it becomes the
    // serial number.
    dev.on(150, "R10", "P,10, 4000123456 ");
    f.open();
    auto info = RetriveDeviceInformation(*f.link, 1);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ((*info)->SerialNumber, "4000123456");
    // The four extra reads come after the Z probe, at the end of the sequence; with a serial
    // number present none of them is sent.
    EXPECT_EQ(dev.sent(), daisySequence({}, {"99 ", "149 R40", "149 R41", "150 R10"}));
}

// The probe tries to open a receipt with command 48 and reads the outcome. Error 82 or the 24-hour
// status bit means due; another error, such as 81, does not.
TEST(DaisyZProbe, RefusedWithError82MeansDue) {
    struct Case {
        const char *name;
        std::string answer;
        std::string status;
        bool due;
    };
    std::string both = testing::daisyErrorStatus(82);
    // 0x81 is the fixed top bit plus bit 0. A second fault must not hide error 82.
    both[2] = static_cast<char>(0x81);                // paper out besides error 82
    // Bit 10 counts through the status bytes: byte 1 bit 2 is 1 * 8 + 2.
    std::string bit10 = testing::statusWith(6, 1, 2); // 24 hours since the last Z report
    for (const auto &c :
         {Case{"82", "F", testing::daisyErrorStatus(82), true}, Case{"82AndPaper", "F", both, true},
          Case{"81", "F", testing::daisyErrorStatus(81), false},
          Case{"Bit10Alone", "F", bit10, true}}) {
        LinkFixture f(DeviceFamily::Daisy);
        ScriptedDevice dev(f);
        dev.on(48, "1,302917", c.answer, c.status);
        f.open();
        EXPECT_EQ(retriveDaisyZReportRequired(*f.link), c.due) << c.name;
        // A refusal leaves no receipt behind, so the probe sends nothing after it.
        EXPECT_THAT(dev.sent(), ElementsAre("48 1,302917")) << c.name;
    }
}

TEST(DaisyZProbe, StatusBit10OnAnAcceptedProbeMeansDueToo) {
    LinkFixture f(DeviceFamily::Daisy);
    ScriptedDevice dev(f);
    // The command is accepted and the due bit is set at the same time. The result is true, yet a
    // receipt is now open and still has to be cancelled with 130.
    dev.on(48, "1,302917", "P,1,1", testing::statusWith(6, 1, 2)).on(130, "", "P");
    f.open();
    EXPECT_TRUE(retriveDaisyZReportRequired(*f.link));
    EXPECT_THAT(dev.sent(), ElementsAre("48 1,302917", "130 "));
}

TEST(DaisyZProbe, AnAcceptedProbeClosesTheReceiptItOpened) {
    {
        LinkFixture f(DeviceFamily::Daisy);
        ScriptedDevice dev(f);
        dev.on(48, "1,302917", "P,1,1").on(130, "", "P");
        f.open();
        EXPECT_FALSE(retriveDaisyZReportRequired(*f.link));
        EXPECT_THAT(dev.sent(), ElementsAre("48 1,302917", "130 "));
    }
    {
        LinkFixture f(DeviceFamily::Daisy);
        ScriptedDevice dev(f);
        // First the cancel and then the close fail. The probe tries both in that order, logs the
        // failure and still answers false, because its result is about the Z report alone.
        dev.on(48, "1,302917", "P,1,1").refuse(130, "", "25").refuse(39, "", "7");
        f.open();
        EXPECT_FALSE(retriveDaisyZReportRequired(*f.link));
        EXPECT_THAT(dev.sent(), ElementsAre("48 1,302917", "130 ", "39 "));
        EXPECT_TRUE(
            f.sink->has("Bonul fiscal deschis la verificarea raportului Z nu s-a putut inchide!"));
    }
}

TEST(DaisyZProbe, ThePasswordIsInNoLogRecordNorTrace) {
    LinkFixture f(DeviceFamily::Daisy);
    ScriptedDevice dev(f);
    dev.silent(48, "1,302917");
    f.open();
    std::optional<CommandTrace> seen;
    // Takes the trace from inside the device, while the command is under way, and sends no answer
    // itself.
    f.device.script = [&](testing::FakeDevice &, const testing::Request &) {
        seen = f.trace.current();
    };
    EXPECT_FALSE(retriveDaisyZReportRequired(*f.link));
    ASSERT_TRUE(seen);
    // The first parameter stays readable and the second is masked. The mask has four stars for six
    // characters, so it does not give away the length either.
    EXPECT_EQ(seen->Params, "1,****");
    // The message and the error text are searched separately, since a command can be quoted in
    // either of them.
    for (const auto &r : f.sink->records()) {
        EXPECT_EQ(r.msg.find("302917"), std::string::npos) << r.msg;
        EXPECT_EQ(r.error.find("302917"), std::string::npos) << r.error;
    }
}

TEST(Probes, ReceiptOpenAndPaper) {
    {
        LinkFixture f;
        ScriptedDevice dev(f);
        // The first field alone tells whether a receipt is open: 0 means no, although the second
        // field is 1.
        dev.ok(76, "", {"0", "1"});
        f.open();
        EXPECT_FALSE(existaBonNefinalizatInCasa(*f.link));
        EXPECT_THAT(dev.sent(), ElementsAre("76 "));
    }
    {
        LinkFixture f;
        ScriptedDevice dev(f);
        dev.ok(76, "", {"1"});
        // The same paper-out bit as on Daisy, byte 2 bit 0, but among eight status bytes instead
        // of six.
        dev.on(74, "", "0\t", statusWith(8, 2, 0));
        f.open();
        EXPECT_TRUE(existaBonNefinalizatInCasa(*f.link));
        EXPECT_TRUE(retrivePaperIsNeeded(*f.link));
    }
    {
        LinkFixture f;
        ScriptedDevice dev(f);
        // Both probes return a plain bool, so a silent device reads as no open receipt and no
        // paper needed. For the receipt probe the log is where the difference shows.
        dev.silent(76, "").silent(74, "");
        f.open();
        EXPECT_FALSE(existaBonNefinalizatInCasa(*f.link));
        EXPECT_TRUE(f.sink->has(
            "[existaBonNefinalizatInCasa] - Problema intalnita la primirea raspunsului "));
        EXPECT_FALSE(retrivePaperIsNeeded(*f.link));
    }
}

TEST(Probes, ContineErrorStatusCodeIgnoresCase) {
    // The code is the second string of a Message. It must match as a whole, apart from case, and
    // an empty list matches nothing.
    std::vector<Message> msgs{{"a", "Byte1Bit1"}, {"b", "82"}};
    EXPECT_TRUE(ContineErrorStatusCode("byte1Bit1", msgs));
    EXPECT_TRUE(ContineErrorStatusCode("82", msgs));
    EXPECT_FALSE(ContineErrorStatusCode("81", msgs));
    EXPECT_FALSE(ContineErrorStatusCode("82", {}));
}

// ---- the cached VAT list -------------------------------------------------------------

std::vector<Vat> rates(std::initializer_list<double> values) {
    std::vector<Vat> out;
    // Numbers the rates from 1, so {19, 9} becomes Vat{1, 19} and Vat{2, 9}.
    int64_t i = 1;
    for (double v : values)
        out.push_back(Vat{i++, v});
    return out;
}

// A reader keeps the version it last saw and asks VatsChangedSince whether its rates are out of
// date. The first fill must not look like a change, or each start would report one.
TEST(VatCache, TheVersionMovesOnlyWhenAFilledListChanges) {
    DeviceInformation info;
    info.SetVats(rates({19, 9, 5, 100.02, 0, 100.02, 100.02}));
    EXPECT_EQ(info.VatsVersion(), 0u); // an empty list filled
    info.SetVats(rates({19, 9, 5, 100.02, 0, 100.02, 100.02}));
    EXPECT_EQ(info.VatsVersion(), 0u); // the same list
    info.SetVats(rates({21, 9, 5, 100.02, 0, 100.02, 100.02}));
    EXPECT_EQ(info.VatsVersion(), 1u);
    EXPECT_TRUE(info.VatsChangedSince(0));
    EXPECT_FALSE(info.VatsChangedSince(1));
    info.SetVats(rates({21, 9, 5}));
    EXPECT_EQ(info.VatsVersion(), 2u); // a different length
    info.SetVats({});
    EXPECT_EQ(info.VatsVersion(), 3u); // a filled list emptied
    // The list was just emptied, so this fill leaves the version at 3. The next call compares
    // not-a-number with itself, finds a difference and moves it to 4.
    info.SetVats(rates({std::nan("")}));
    info.SetVats(rates({std::nan("")}));
    EXPECT_EQ(info.VatsVersion(), 4u); // not a number differs from everything
    // The free functions accept a null record: version 0 and nothing changed.
    EXPECT_EQ(VatsVersion(nullptr), 0u);
    EXPECT_FALSE(VatsChangedSince(nullptr, 0));
}

TEST(VatCache, ReadersGetCopiesWhileTheListIsReplaced) {
    DeviceInformation info;
    info.SetVats(rates({19, 9, 5, 0}));
    // Declared after info, so it is joined before info is destroyed, also when an ASSERT leaves
    // the test early.
    std::jthread writer([&] {
        for (int i = 0; i < 2000; ++i)
            info.SetVats(rates({i % 2 ? 21.0 : 19.0, 9, 5, 0}));
    });
    for (int i = 0; i < 2000; ++i) {
        auto list = info.VatList();
        ASSERT_EQ(list.size(), 4u);
        // Either rate is fine, since the two threads are not in step. What must hold is that a
        // copy is a complete list of four.
        EXPECT_TRUE(list[0].Value == 19 || list[0].Value == 21);
        (void)info.VatsVersion();
        // Writes the other list from this thread, so both lists change at the same time.
        info.SetUnits({UnitOfMeasure{1, "BUC"}});
        EXPECT_EQ(info.UnitList().size(), 1u);
    }
}

TEST(VatCache, DeviceVatsReadsTheDeviceWhileTheCacheIsEmpty) {
    LinkFixture f;
    ScriptedDevice dev(f);
    dev.refuse(50, "", "-100005");
    // After queue() the answer is put behind the refusal instead of replacing it: the first read
    // of command 50 fails and the second gets the rates.
    dev.queue().ok(50, "",
                   {"1", "19.00", "9.00", "5.00", "100.02", "0.00", "100.02", "100.02", "X"});
    f.open();
    DeviceInformation info;
    // A failed read gives an empty list and is not cached, so the next call asks the device again.
    // Three calls make two commands.
    EXPECT_THAT(deviceVats(info, *f.link), IsEmpty());
    EXPECT_EQ(deviceVats(info, *f.link).size(), 7u);
    EXPECT_EQ(deviceVats(info, *f.link).size(), 7u); // cached now
    EXPECT_THAT(dev.commands(), ElementsAre(50, 50));
    EXPECT_EQ(info.VatsVersion(), 0u);
}

TEST(VatCache, ACopiedRecordKeepsItsOwnLists) {
    DeviceInformation info;
    info.Name = "FP-700";
    info.SetVats(rates({19}));
    info.SetVats(rates({21}));
    // The copy is taken at version 1 with a rate of 21. The later change to 5 moves the original
    // to version 2 and must reach neither the list nor the counter of the copy.
    DeviceInformation copy = info;
    info.SetVats(rates({5}));
    EXPECT_EQ(copy.Name, "FP-700");
    EXPECT_EQ(copy.VatList()[0].Value, 21);
    EXPECT_EQ(copy.VatsVersion(), 1u);
    EXPECT_EQ(info.VatsVersion(), 2u);
}

} // namespace
} // namespace morvane::device
