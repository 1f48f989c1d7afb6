#include "morvane/cli/usage.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace morvane::cli {
namespace {

using testing::RecordingConsole;

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

TEST(UsageListing, AtTheDefaultsMatchesTheReferenceByteForByte) {
    CommandLine commandLine;
    EXPECT_EQ(visibleDefaults(commandLine), testing::defaultListing());
}

TEST(UsageListing, ShowsEachOptionsValueAtTheMomentOfPrinting) {
    CommandLine commandLine;
    ASSERT_TRUE(commandLine.parse({"-h", "-X", "-conexiune=tcp", "-d=12.45", "-tip=daisy"}).ok());
    std::string expected = testing::listingWithHelpOn();
    expected =
        testing::showDefault(expected, "  -X\tTipareste raportul X\n    \t", " (default true)");
    expected = testing::showDefault(expected, "12.45 lei\n    \t", " (default 12.45)");
    expected =
        testing::showDefault(expected, "cel din config.json\n    \t", " (default \"daisy\")");
    expected = replaced(expected, "(retea)\n    \t (default \"serial\")\n",
                        "(retea)\n    \t (default \"tcp\")\n");
    EXPECT_EQ(visibleDefaults(commandLine), expected);
}

TEST(UsageListing, EmptyZeroOrFalseValuesShowNoDefault) {
    CommandLine commandLine;
    // A decimal minus zero is zero too.
    ASSERT_TRUE(
        commandLine.parse({"-conexiune=", "-portTcp=-0", "-X=false", "-d=-0", "-r=-0.0"}).ok());
    std::string expected = replaced(testing::defaultListing(),
                                    "(retea)\n    \t (default \"serial\")\n", "(retea)\n    \t\n");
    expected =
        replaced(expected, "-conexiune=tcp\n    \t (default 3999)\n", "-conexiune=tcp\n    \t\n");
    EXPECT_EQ(visibleDefaults(commandLine), expected);
}

TEST(UsageListing, NeverShowsTheHiddenOptions) {
    CommandLine commandLine;
    ASSERT_TRUE(commandLine.parse({"-app-server", "-config-get", "-faraSalvare"}).ok());
    const std::string listing = visibleDefaults(commandLine);
    for (const char *name : {"-app-server", "-config-get", "-config-set", "-faraSalvare"})
        EXPECT_EQ(listing.find(std::string("  ") + name + "\n"), std::string::npos) << name;
}

TEST(Usage, HeaderOnStandardOutputListingOnStandardErrorThenTwoLineFeeds) {
    CommandLine commandLine;
    RecordingConsole console;
    printUsage(commandLine, console);
    ASSERT_EQ(console.writes.size(), 3u);
    EXPECT_EQ(console.writes[0].first, RecordingConsole::Out);
    EXPECT_EQ(console.writes[0].second + "\n\n", testing::usageStdout());
    EXPECT_EQ(console.writes[1].first, RecordingConsole::Err);
    EXPECT_EQ(console.writes[1].second, testing::defaultListing());
    EXPECT_EQ(console.writes[2], std::make_pair(RecordingConsole::Out, std::string("\n\n")));
}

} // namespace
} // namespace morvane::cli
