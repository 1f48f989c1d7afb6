/*
 * Compares the usage text with stored reference files and checks that it does not depend on
 * options parsed earlier. The listing comes from visibleDefaults, and printUsage writes it through
 * a recording console that keeps the stream and order of each write.
 */
#include "morvane/cli/usage.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace morvane::cli {
namespace {

using testing::RecordingConsole;

TEST(UsageListing, AtTheDefaultsMatchesTheReferenceByteForByte) {
    EXPECT_EQ(visibleDefaults(), testing::defaultListing());
}

// A usage printed after a refused option must not show what the command line gave as the
// options' defaults: only "serial" for -conexiune and 3999 for -portTcp are defaults.
TEST(UsageListing, ShowsOnlyTheDefaultsWhateverTheCommandLineGave) {
    const std::vector<std::string> lines[] = {
        {"-tip", "daisy", "-conexiune", "tcp"},
        {"-h", "-X", "-conexiune=tcp", "-d=12.45", "-tip=daisy", "-portTcp=4000"},
        {"-conexiune=", "-portTcp=-0", "-X=false", "-d=-0", "-r=-0.0"},
        {"-app-server", "-config-get", "-faraSalvare"},
    };
    for (const auto &args : lines) {
        CommandLine commandLine;
        ASSERT_TRUE(commandLine.parse(args).ok()) << args.front();
        EXPECT_EQ(visibleDefaults(), testing::defaultListing()) << args.front();
    }
}

TEST(UsageListing, NeverShowsTheHiddenOptions) {
    const std::string listing = visibleDefaults();
    // The searched text is two spaces, the name and a line feed, so it matches a name standing
    // alone on its line, not a mention inside a description.
    for (const char *name : {"-app-server", "-config-get", "-config-set", "-faraSalvare"})
        EXPECT_EQ(listing.find(std::string("  ") + name + "\n"), std::string::npos) << name;
}

TEST(Usage, HeaderOnStandardOutputListingOnStandardErrorThenTwoLineFeeds) {
    RecordingConsole console;
    printUsage(console);
    ASSERT_EQ(console.writes.size(), 3u);
    EXPECT_EQ(console.writes[0].first, RecordingConsole::Out);
    // The reference already ends with the two line feeds that printUsage sends as a separate last
    // write, so they are added here.
    EXPECT_EQ(console.writes[0].second + "\n\n", testing::usageStdout());
    EXPECT_EQ(console.writes[1].first, RecordingConsole::Err);
    EXPECT_EQ(console.writes[1].second, testing::defaultListing());
    EXPECT_EQ(console.writes[2], std::make_pair(RecordingConsole::Out, std::string("\n\n")));
}

} // namespace
} // namespace morvane::cli
