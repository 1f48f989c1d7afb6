/*
 * Runs the programming of VAT rates against a scripted device and checks the data sent, the
 * messages and the outcome. The table of cases goes through the command line entry, which reads
 * the current rates, checks the typed ones and only then programs. The later tests call the lower
 * functions directly to pin the data format, the kinds of error and the trace. Where a test
 * scripts answers through ScriptedDevice, it does so before opening the link.
 */
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/device/vat_programming.h"
#include "morvane/testing/device/device_script.h"

namespace morvane::device {
namespace {

using ::testing::ElementsAre;
using testing::LinkFixture;
using testing::ScriptedDevice;

// Answers to the Datecs rate query. In the second list the four fields after the leading "1" are
// 100.02, the disabled mark, and the next is 0.00, which is the pattern FirmIsNotVatRegistered
// looks for. The first list has real rates there, so its cases get past that check.
const std::vector<std::string> kPayerRates = {"1",    "19.00",  "9.00",   "5.00", "100.02",
                                              "0.00", "100.02", "100.02", "X"};
const std::vector<std::string> kNonPayerRates = {"1",    "100.02", "100.02", "100.02", "100.02",
                                                 "0.00", "100.02", "100.02", "X"};

struct CliCase {
    const char *name;
    DeviceFamily family;
    // The rates as typed, separated by commas, in group order.
    const char *option;
    // What the device has and answers to the programming command (Datecs 83, Daisy 96).
    std::vector<std::string> rates;
    const char *programmed; // the data expected, nullptr: nothing programmed
    std::string answer;     // answer to the programming command
    // Set only for the Daisy refusal, whose reason comes from the status; a Datecs refusal carries
    // its code in the answer itself.
    std::string answerStatus;
    const char *output;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the bytes of the struct.
void PrintTo(const CliCase &c, std::ostream *os) { *os << c.name; }

// An empty entry becomes 0.00, while a dash or a missing entry becomes 100.02: "21,,-" is sent as
// 21.00, 0.00 and three times 100.02. In a Datecs answer the first field is 0 or a negative error
// code and the second is the number of changes left, so "0\t3\t" reports 3, and an absent or
// non-numeric count reports "necunoscut". Blanks, NaN, inf, hexadecimal and exponents are refused
// as invalid, but -1, 99.991 and 100 as out of range; 99.99 still passes.
std::vector<CliCase> cliCases() {
    const auto datecs = DeviceFamily::Datecs;
    const auto daisy = DeviceFamily::Daisy;
    return {
        {"ThreeRatesFillTheRestDisabled", datecs, "21,11,0", kPayerRates,
         "21.00\t11.00\t0.00\t100.02\t100.02\t", "0\t3\t", "",
         "Comanda a fost lansata cu succes! Schimbari de cote TVA ramase pe casa: 3\n"},
        {"EmptyAndDashEntries", datecs, "21,,-", kPayerRates,
         "21.00\t0.00\t100.02\t100.02\t100.02\t", "0\t", "",
         "Comanda a fost lansata cu succes! Schimbari de cote TVA ramase pe casa: necunoscut\n"},
        {"RemainingChangesThatIsNoNumber", datecs, "19", kPayerRates,
         "19.00\t100.02\t100.02\t100.02\t100.02\t", "0\tabc\t", "",
         "Comanda a fost lansata cu succes! Schimbari de cote TVA ramase pe casa: necunoscut\n"},
        {"SixEntries", datecs, "1,2,3,4,5,6", kPayerRates, nullptr, "", "",
         "Numarul maxim de cote tva ce pot fi modificate este de 5!\n"},
        {"NotVatRegistered", datecs, "19", kNonPayerRates, nullptr, "", "",
         "Comanda nu este permisa doar pentru firmele inregistrate in scopuri de TVA\n"},
        {"BlankBeforeTheNumber", datecs, "19, 21", kPayerRates, nullptr, "", "",
         "Cota de tva  21 nu este valida!\n"},
        {"NaN", datecs, "NaN", kPayerRates, nullptr, "", "", "Cota de tva NaN nu este valida!\n"},
        {"Infinity", datecs, "19,inf", kPayerRates, nullptr, "", "",
         "Cota de tva inf nu este valida!\n"},
        {"Hexadecimal", datecs, "0x13", kPayerRates, nullptr, "", "",
         "Cota de tva 0x13 nu este valida!\n"},
        {"Exponent", datecs, "1e1", kPayerRates, nullptr, "", "",
         "Cota de tva 1e1 nu este valida!\n"},
        {"AboveTheRange", datecs, "99.991", kPayerRates, nullptr, "", "",
         "Cota de tva 99.991 este incorecta! Intervalul permis este 0.00 - 99.9!\n"},
        {"Hundred", datecs, "100", kPayerRates, nullptr, "", "",
         "Cota de tva 100 este incorecta! Intervalul permis este 0.00 - 99.9!\n"},
        {"Negative", datecs, "-1", kPayerRates, nullptr, "", "",
         "Cota de tva -1 este incorecta! Intervalul permis este 0.00 - 99.9!\n"},
        {"TopOfTheRange", datecs, "99.99", kPayerRates, "99.99\t100.02\t100.02\t100.02\t100.02\t",
         "0\t12\t", "",
         "Comanda a fost lansata cu succes! Schimbari de cote TVA ramase pe casa: 12\n"},
        {"DatecsRefusal", datecs, "19", kPayerRates, "19.00\t100.02\t100.02\t100.02\t100.02\t",
         "-104000\t", "",
         "problema intalnita:  Eroare operare service -  Rulati Raport Z inaintea acestei "
         "operatiuni\n"},
        {"DatecsRefusalWithoutText", datecs, "19", kPayerRates,
         "19.00\t100.02\t100.02\t100.02\t100.02\t", "-199999\t", "",
         "problema intalnita:  cod -199999\n"},
        {"Daisy",
         daisy,
         "19,9",
         {"19.00", "9.00", "5.00", "0.00"},
         "9463,19.00,9.00,100.02,100.02,100.02",
         "P",
         "",
         "Comanda a fost lansata cu succes!\n"},
        {"DaisyRefusal",
         daisy,
         "19",
         {"19.00", "9.00", "5.00", "0.00"},
         "9463,19.00,100.02,100.02,100.02,100.02",
         "F",
         testing::daisyErrorStatus(81),
         "problema intalnita:  modificarea cotelor de TVA nu a fost executata: Faceti raportul "
         "fiscal zilnic\n"},
    };
}

class CommandLineVat : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLineVat, Messages) {
    const auto &c = GetParam();
    LinkFixture f(c.family);
    ScriptedDevice dev(f);
    bool datecs = c.family == DeviceFamily::Datecs;
    // The current rates are asked for first, with command 50 on Datecs and 97 on Daisy.
    dev.ok(datecs ? 50 : 97, "", c.rates);
    if (c.programmed)
        dev.on(datecs ? 83 : 96, c.programmed, c.answer, c.answerStatus);
    f.open();
    std::ostringstream out;
    ActionOutcome outcome = ChangeVatRatesFromCommandLine(*f.link, c.option, out);
    EXPECT_EQ(out.str(), c.output);
    // Success, a refusal of the device or of the firm, or a refusal of the typed rates.
    std::string text = out.str();
    // The outcome is derived from the printed text, so a message and a return value that disagree
    // fail the test. A text such as "Cota de tva NaN nu este valida!" matches none of the prefixes
    // and so means Refused.
    ActionOutcome expected =
        text.starts_with("Comanda a fost lansata") ? ActionOutcome::Done
        : text.starts_with("problema intalnita") || text.starts_with("Comanda nu este permisa")
            ? ActionOutcome::Failed
            : ActionOutcome::Refused;
    EXPECT_EQ(outcome, expected);
    // Too many entries are refused before anything is sent. The other refusals without programming
    // come after the rates were read, so exactly that one command is seen. Otherwise the last
    // thing sent is the command number, a blank and the data, such as "83 19.00\t100.02\t..." for
    // "19".
    auto commands = dev.commands();
    if (std::string(c.name) == "SixEntries")
        EXPECT_TRUE(commands.empty());
    else if (!c.programmed)
        EXPECT_THAT(commands, ElementsAre(datecs ? 50 : 97));
    else
        EXPECT_EQ(dev.sent().back(), std::to_string(datecs ? 83 : 96) + " " + c.programmed);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Device, CommandLineVat, ::testing::ValuesIn(cliCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(VatProgramming, DatecsParamsHaveTwoDecimalsAndATabEach) {
    EXPECT_EQ(datecsVatParams({21, 11, 0, 100.02, 100.02}), "21.00\t11.00\t0.00\t100.02\t100.02\t");
    // The second decimal is rounded, not cut: 19.999 goes out as 20.00.
    EXPECT_EQ(datecsVatParams({9.005, 19.999}), "9.01\t20.00\t");
}

TEST(VatProgramming, ExactlyFiveRatesOrNothingIsSent) {
    LinkFixture f;
    ScriptedDevice dev(f);
    f.open();
    // One count below five and one above. Each rate is a valid 19, so only the count can cause the
    // refusal, and it must come before any traffic.
    for (size_t n : {4u, 7u}) {
        auto r = programDatecsVatRates(*f.link, std::vector<double>(n, 19));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "sunt necesare exact 5 cote");
    }
    EXPECT_TRUE(dev.sent().empty());
}

TEST(VatProgramming, ALostConfirmationIsCommandNotConfirmedWithTheLinkError) {
    LinkFixture f;
    ScriptedDevice dev(f);
    // The device gets the command but never answers, so the caller cannot know whether the rates
    // were changed.
    dev.silent(83, "19.00\t9.00\t5.00\t0.00\t100.02\t");
    f.open();
    auto r = programDatecsVatRates(*f.link, {19, 9, 5, 0, 100.02});
    ASSERT_FALSE(r.ok());
    // The error answers to both kinds: the general one for the unconfirmed command and the link
    // error that caused it. Its text puts the general part first.
    EXPECT_TRUE(r.error().is(ErrCommandNotConfirmed));
    EXPECT_TRUE(r.error().is(ErrNoByteFromDevice));
    EXPECT_EQ(r.error().text(),
              "casa nu a confirmat comanda: casa nu a trimis niciun octet in timpul asteptat");

    // SaveVatRates puts its own text in front but must keep the kind, or its callers could not
    // tell a lost confirmation from a refusal.
    auto saved = SaveVatRates(*f.link, {19, 9, 5, 0, 100.02});
    ASSERT_FALSE(saved.ok());
    EXPECT_TRUE(saved.error().is(ErrCommandNotConfirmed));
    EXPECT_EQ(saved.error().text(),
              "modificarea cotelor de TVA nu a fost executata: casa nu a confirmat comanda: casa "
              "nu a trimis niciun octet in timpul asteptat");
}

TEST(VatProgramming, ARefusalIsNotCommandNotConfirmed) {
    LinkFixture f;
    ScriptedDevice dev(f);
    dev.refuse(83, "19.00\t9.00\t5.00\t0.00\t100.02\t", "-104000");
    f.open();
    auto r = programDatecsVatRates(*f.link, {19, 9, 5, 0, 100.02});
    ASSERT_FALSE(r.ok());
    // The device did answer, with -104000, so the error carries the text for that code and not the
    // mark of a missing answer.
    EXPECT_FALSE(r.error().is(ErrCommandNotConfirmed));
    EXPECT_EQ(r.error().text(),
              "Eroare operare service -  Rulati Raport Z inaintea acestei operatiuni");
}

TEST(VatProgramming, TheWarningsOfAnAcceptedAnswerWithoutACount) {
    LinkFixture f;
    ScriptedDevice dev(f);
    dev.on(83, "19.00\t9.00\t5.00\t0.00\t100.02\t", "0\t");
    // A second answer for the same command and data: the first call gets no count, the second gets
    // one that is not a number.
    dev.queue().on(83, "19.00\t9.00\t5.00\t0.00\t100.02\t", "0\tx\"y\t");
    f.open();
    auto none = programDatecsVatRates(*f.link, {19, 9, 5, 0, 100.02});
    ASSERT_TRUE(none.ok());
    // The result is ok but the optional inside is empty: the rates are programmed, only the count
    // is unknown. Treating this as a failure would misreport an accepted change.
    EXPECT_FALSE(none->has_value());
    auto bad = programDatecsVatRates(*f.link, {19, 9, 5, 0, 100.02});
    ASSERT_TRUE(bad.ok());
    EXPECT_FALSE(bad->has_value());
    // The bad field is quoted with its inner quote escaped, so x"y is logged as "x\"y".
    EXPECT_THAT(f.sink->messages(LogLevel::Warn),
                ElementsAre("Cotele TVA sunt programate, dar casa nu a intors numarul de "
                            "schimbari ramase",
                            "Cotele TVA sunt programate, dar numarul de schimbari ramase "
                            "\"x\\\"y\" nu e valid"));
}

TEST(VatProgramming, TheDaisyFieldIsInNoTrace) {
    LinkFixture f(DeviceFamily::Daisy);
    ScriptedDevice dev(f);
    f.open();
    std::optional<CommandTrace> seen;
    // The trace is copied while the device serves the request; seen stays empty if no request
    // arrives.
    f.device.script = [&](testing::FakeDevice &d, const testing::Request &r) {
        seen = f.trace.current();
        d.answer(r, "P");
    };
    auto saved = SaveVatRates(*f.link, {19, 9, 5, 0, 100.02});
    ASSERT_TRUE(saved.ok());
    ASSERT_TRUE(seen);
    // The first field is masked in the trace, while the device must still receive its real value,
    // as the next check shows.
    EXPECT_EQ(seen->Params, "****,19.00,9.00,5.00,0.00,100.02");
    EXPECT_EQ(f.device.requests()[0].data, "9463,19.00,9.00,5.00,0.00,100.02");
}

TEST(VatProgramming, NotVatRegistered) {
    // Numbers the groups from 1 in the order given.
    auto v = [](std::initializer_list<double> values) {
        std::vector<Vat> out;
        int64_t i = 1;
        for (double x : values)
            out.push_back(Vat{i++, x});
        return out;
    };
    // The rule needs the first four groups at 100.02 and the fifth at 0; later groups do not
    // matter, so 19 and 9 there change nothing. A fifth group of 5, only four groups, or a first
    // group of 19 each break it.
    EXPECT_TRUE(FirmIsNotVatRegistered(v({100.02, 100.02, 100.02, 100.02, 0})));
    EXPECT_TRUE(FirmIsNotVatRegistered(v({100.02, 100.02, 100.02, 100.02, 0, 19, 9})));
    EXPECT_FALSE(FirmIsNotVatRegistered(v({100.02, 100.02, 100.02, 100.02, 5})));
    EXPECT_FALSE(FirmIsNotVatRegistered(v({100.02, 100.02, 100.02, 0})));
    EXPECT_FALSE(FirmIsNotVatRegistered(v({19, 9, 5, 100.02, 0, 100.02, 100.02})));
}

} // namespace
} // namespace morvane::device
