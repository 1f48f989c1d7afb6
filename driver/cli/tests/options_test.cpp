/*
 * Checks how raw argument words become typed option values, and pins the option table that drives
 * this. Most of the work is in one parameterized test: each row of a table supplies the words, the
 * expected error text and a function that inspects the CommandLine afterwards. The rows cover dash
 * forms, where parsing stops, and number formats with their limits. Separate tests cover defaults,
 * the help words and how current values are turned back into text.
 */
#include "morvane/cli/options.h"

#include <gtest/gtest.h>

#include <set>

namespace morvane::cli {
namespace {

// Gives the table rows real strings from literals, and lets an empty list stand for no arguments.
std::vector<std::string> words(std::initializer_list<const char *> list) {
    // The braces pick the vector's iterator-range constructor, since the two pointers cannot
    // themselves be converted to strings.
    return {list.begin(), list.end()};
}

TEST(CommandLineDefaults, TakeTheTableDefaults) {
    CommandLine commandLine;
    EXPECT_EQ(commandLine.values().conexiune, "serial");
    EXPECT_EQ(commandLine.values().portTcp, 3999);
    EXPECT_EQ(commandLine.values().viteza, 0u);
    EXPECT_FALSE(commandLine.values().X);
    // Defaults fill the values without marking any option as given, which is what lets later
    // checks tell -portTcp=3999 from no -portTcp at all.
    EXPECT_TRUE(commandLine.givenNames().empty());
}

TEST(OptionTable, NamesAreUniqueAndTheSetsAreTheDocumentedOnes) {
    std::set<std::string_view> names;
    std::set<std::string_view> hidden;
    std::set<std::string_view> deviceActions;
    for (const auto &option : OptionTable()) {
        // insert reports false in second for a name already present, so a duplicate fails here
        // with its name.
        EXPECT_TRUE(names.insert(option.name).second) << option.name;
        EXPECT_FALSE(option.usage.empty()) << option.name;
        if (option.hidden)
            hidden.insert(option.name);
        if (option.deviceAction)
            deviceActions.insert(option.name);
    }
    // Adding or removing an option in the table means changing this count, and also the sets below
    // if the option is hidden or a device action.
    EXPECT_EQ(names.size(), 47u);
    EXPECT_EQ(hidden, (std::set<std::string_view>{"app-server", "config-get", "config-set",
                                                  "faraSalvare"}));
    // Sets compare by content, so the order of the table does not matter, but a missing or an
    // extra flag fails.
    EXPECT_EQ(deviceActions,
              (std::set<std::string_view>{"X", "Z",  "D",   "p",  "o",          "t",   "c",
                                          "n", "nm", "s",   "sn", "xz",         "xd",  "xm",
                                          "d", "r",  "tva", "ds", "syncstatus", "fmz", "fmd"}));
}

// Each case parses the arguments and looks at one outcome.
struct SyntaxCase {
    // Becomes part of the test name, so it must be unique in the table and made of letters and
    // digits.
    const char *name;
    std::vector<std::string> args;
    std::string error; // empty: accepted
    // Looks at the command line after parsing, for refused rows too. An empty function means there
    // is nothing more to look at.
    std::function<void(const CommandLine &)> check;

    // GoogleTest finds this by argument-dependent lookup and prints the row's name instead of
    // dumping its bytes.
    friend void PrintTo(const SyntaxCase &c, std::ostream *os) { *os << c.name; }
};

class CommandLineSyntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(CommandLineSyntax, Parses) {
    const auto &c = GetParam();
    CommandLine commandLine;
    auto status = commandLine.parse(c.args);
    if (c.error.empty()) {
        ASSERT_TRUE(status.ok()) << status.error().text();
    } else {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().text(), c.error);
    }
    // Calling an empty std::function would throw, hence the test. It stays outside the branches
    // because ValuesBeforeARefusalStay needs its check to run after a failed parse.
    if (c.check)
        c.check(commandLine);
}

const SyntaxCase kSyntaxCases[] = {
    {"SingleDash", words({"-X"}), "",
     [](const CommandLine &l) {
         EXPECT_TRUE(l.values().X);
         EXPECT_TRUE(l.given("X"));
     }},
    {"DoubleDash", words({"--Z", "--nm=a,b"}), "",
     [](const CommandLine &l) {
         EXPECT_TRUE(l.values().Z);
         EXPECT_EQ(l.values().nm, "a,b");
     }},
    {"SwitchSetFalseIsStillGiven", words({"-X=false"}), "",
     [](const CommandLine &l) {
         // Value and presence are stored separately: the switch reads false but remains given.
         EXPECT_FALSE(l.values().X);
         EXPECT_TRUE(l.given("X"));
     }},
    {"SwitchWords", words({"-X=1", "-Z=T", "-n=False"}), "",
     [](const CommandLine &l) {
         EXPECT_TRUE(l.values().X);
         EXPECT_TRUE(l.values().Z);
         EXPECT_FALSE(l.values().n);
     }},
    {"SwitchNeverTakesTheNextArgument", words({"-X", "false", "-Z"}), "",
     [](const CommandLine &l) {
         // A switch takes a value only after an equals sign. The word false is therefore the first
         // positional argument, it ends parsing, and -Z is kept as plain text.
         EXPECT_TRUE(l.values().X);
         EXPECT_FALSE(l.values().Z);
         EXPECT_EQ(l.positional(), words({"false", "-Z"}));
     }},
    {"ValueAsNextArgumentEvenWithADash", words({"-d", "-5", "-r", "5.75"}), "",
     [](const CommandLine &l) {
         // An option that needs a value takes the next word whatever it looks like, so -5 is a
         // number here and not an option.
         EXPECT_EQ(l.values().d, -5);
         EXPECT_EQ(l.values().r, 5.75);
     }},
    {"ValueAfterEquals", words({"-conexiune=tcp", "-portTcp=4000", "-viteza=9600"}), "",
     [](const CommandLine &l) {
         EXPECT_EQ(l.values().conexiune, "tcp");
         EXPECT_EQ(l.values().portTcp, 4000);
         EXPECT_EQ(l.values().viteza, 9600u);
     }},
    {"EqualsInsideTheValue", words({"-verify-device=tcp://a=b"}), "",
     [](const CommandLine &l) { EXPECT_EQ(l.values().verifyDevice, "tcp://a=b"); }},
    {"EmptyTextIsGiven", words({"-nm="}), "",
     [](const CommandLine &l) {
         EXPECT_EQ(l.values().nm, "");
         EXPECT_TRUE(l.given("nm"));
     }},
    {"ReceiptFileStopsParsing", words({"bon.inp", "-X"}), "",
     [](const CommandLine &l) {
         EXPECT_FALSE(l.values().X);
         // The receipt file is reported only when it is the very first argument. With -X in front,
         // or after a bare double dash, the words are still positional but receiptFile is empty.
         EXPECT_EQ(l.receiptFile(), "bon.inp");
         EXPECT_EQ(l.positional(), words({"bon.inp", "-X"}));
     }},
    {"OptionsBeforeAPositional", words({"-X", "bon.inp", "-Z"}), "",
     [](const CommandLine &l) {
         EXPECT_TRUE(l.values().X);
         EXPECT_FALSE(l.values().Z);
         EXPECT_EQ(l.receiptFile(), std::nullopt);
         EXPECT_EQ(l.positional(), words({"bon.inp", "-Z"}));
     }},
    {"BareDoubleDashEndsOptions", words({"--", "-X"}), "",
     [](const CommandLine &l) {
         EXPECT_FALSE(l.values().X);
         // The double dash is consumed and does not appear among the positional arguments, whereas
         // a lone dash is kept as one.
         EXPECT_EQ(l.positional(), words({"-X"}));
         EXPECT_EQ(l.receiptFile(), std::nullopt);
     }},
    {"LoneDashIsPositional", words({"-", "-X"}), "",
     [](const CommandLine &l) {
         EXPECT_FALSE(l.values().X);
         EXPECT_EQ(l.positional(), words({"-", "-X"}));
     }},
    {"NoArguments", words({}), "",
     [](const CommandLine &l) {
         EXPECT_TRUE(l.noArguments());
         EXPECT_EQ(l.receiptFile(), std::nullopt);
     }},
    {"NumberPrefixesAndSeparators", words({"-portTcp=0x10", "-viteza=1_200", "-d=1_000.5"}), "",
     [](const CommandLine &l) {
         // 0x10 is read as hexadecimal, 16. The row after this one shows a leading zero meaning
         // octal, so 010 gives 8. Single underscores between digits are dropped, but 1__2 is
         // refused further down.
         EXPECT_EQ(l.values().portTcp, 16);
         EXPECT_EQ(l.values().viteza, 1200u);
         EXPECT_EQ(l.values().d, 1000.5);
     }},
    {"LeadingZeroIsOctal", words({"-portTcp=010"}), "",
     [](const CommandLine &l) { EXPECT_EQ(l.values().portTcp, 8); }},
    {"NegativeWholeNumber", words({"-portTcp=-9223372036854775808"}), "",
     [](const CommandLine &l) { EXPECT_EQ(l.values().portTcp, INT64_MIN); }},
    {"TinyDecimalBecomesZero", words({"-d=1e-400"}), "",
     [](const CommandLine &l) { EXPECT_EQ(l.values().d, 0); }},
    {"ValuesBeforeARefusalStay", words({"-X", "-bogus", "-Z"}),
     "flag provided but not defined: -bogus",
     [](const CommandLine &l) {
         // Parsing works from left to right and undoes nothing: -X was stored before -bogus
         // failed, and -Z was never reached.
         EXPECT_TRUE(l.values().X);
         EXPECT_FALSE(l.values().Z);
     }},
    {"UndefinedDoubleDash", words({"--config"}), "flag provided but not defined: -config", {}},
    {"UndefinedWithValue", words({"-Q=1"}), "flag provided but not defined: -Q", {}},
    {"TripleDash", words({"---X"}), "bad flag syntax: ---X", {}},
    {"EqualsFirst", words({"-=X"}), "bad flag syntax: -=X", {}},
    {"MissingValue", words({"-nm"}), "flag needs an argument: -nm", {}},
    {"BadSwitchValue",
     words({"-X=maybe"}),
     "invalid boolean value \"maybe\" for -X: parse error",
     {}},
    {"EmptySwitchValue", words({"-X="}), "invalid boolean value \"\" for -X: parse error", {}},
    {"BadWholeNumber",
     words({"-portTcp", "abc"}),
     "invalid value \"abc\" for flag -portTcp: parse error",
     {}},
    {"WholeNumberTooLarge",
     words({"-portTcp=9223372036854775808"}),
     "invalid value \"9223372036854775808\" for flag -portTcp: value out of range",
     {}},
    {"UnsignedRefusesSign",
     words({"-viteza=-1"}),
     "invalid value \"-1\" for flag -viteza: parse error",
     {}},
    {"MisplacedSeparator",
     words({"-viteza=1__2"}),
     "invalid value \"1__2\" for flag -viteza: parse error",
     {}},
    {"DecimalComma", words({"-d=12,45"}), "invalid value \"12,45\" for flag -d: parse error", {}},
    {"DecimalInfinityRefused",
     words({"-d=inf"}),
     "invalid value \"inf\" for flag -d: parse error",
     {}},
    {"DecimalNotANumberRefused",
     words({"-r=NaN"}),
     "invalid value \"NaN\" for flag -r: parse error",
     {}},
    {"DecimalOverflowRefused",
     words({"-d=1e400"}),
     "invalid value \"1e400\" for flag -d: value out of range",
     {}},
};

// Names each test after its row, so one case can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineSyntax, ::testing::ValuesIn(kSyntaxCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CommandLineHelp, HelpWordsAskForTheUsage) {
    for (const char *arg : {"-help", "--help", "-help=1"}) {
        CommandLine commandLine;
        auto status = commandLine.parse({arg});
        ASSERT_FALSE(status.ok()) << arg;
        // Help arrives as a failed parse, so a caller has to look for ErrHelp before treating the
        // failure as a bad argument.
        EXPECT_TRUE(status.error().is(ErrHelp)) << arg;
    }
}

TEST(CommandLineValueText, ShowsCurrentValues) {
    CommandLine commandLine;
    ASSERT_TRUE(commandLine.parse({"-X", "-d=12.45", "-viteza=9600", "-conexiune=tcp"}).ok());
    // Options that were not given show their defaults: -Z is false, -r is 0 and -portTcp is 3999.
    // Decimals come out in short form, 12.45 and 0, without padding zeros.
    EXPECT_EQ(commandLine.valueText(*FindOption("X")), "true");
    EXPECT_EQ(commandLine.valueText(*FindOption("Z")), "false");
    EXPECT_EQ(commandLine.valueText(*FindOption("d")), "12.45");
    EXPECT_EQ(commandLine.valueText(*FindOption("r")), "0");
    EXPECT_EQ(commandLine.valueText(*FindOption("viteza")), "9600");
    EXPECT_EQ(commandLine.valueText(*FindOption("portTcp")), "3999");
    EXPECT_EQ(commandLine.valueText(*FindOption("conexiune")), "tcp");
}

} // namespace
} // namespace morvane::cli
