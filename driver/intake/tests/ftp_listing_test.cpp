/*
 * Checks how FTP directory listings are read, first line by line and then as a whole text.
 * ParseFtpListLine takes one line and a flag that selects the MLSD form or the Unix and DOS forms
 * of LIST, and gives an entry or an error. ParseFtpListing splits a text into lines and sorts the
 * results into entries and unreadable lines, so that one odd line does not cost the others.
 */
#include <gtest/gtest.h>

#include "morvane/intake/ftp_client.h"

namespace morvane::intake {
namespace {

struct ListCase {
    const char *name;
    const char *line;
    bool mlsd;
    FtpEntry expected;
};

TEST(FtpListLine, KnownForms) {
    // The last two cases expect an empty entry and no error: such lines are valid but describe no
    // file. A folder's "sizd" is not taken as a size, so that case expects 0, while the Unix
    // folder keeps its 4096.
    const ListCase cases[] = {
        {"mlsd file",
         "type=file;size=123;modify=20250301101530;perm=r; BON1.INP",
         true,
         {"BON1.INP", FtpEntryType::File, 123}},
        {"mlsd keeps blanks in the name",
         "size=7;type=file; a b .inp",
         true,
         {"a b .inp", FtpEntryType::File, 7}},
        {"mlsd folder",
         "type=dir;sizd=4096;modify=20250301101530; sub.inp",
         true,
         {"sub.inp", FtpEntryType::Folder, 0}},
        {"mlsd current folder",
         "type=cdir;modify=20250301101530; .",
         true,
         {".", FtpEntryType::Folder, 0}},
        {"mlsd link",
         "type=OS.unix=slink:/x;size=3; l.inp",
         true,
         {"l.inp", FtpEntryType::Link, 3}},
        {"unix file",
         "-rw-r--r--   1 shop     shop          512 Mar  1 10:15 bon 1.inp",
         false,
         {"bon 1.inp", FtpEntryType::File, 512}},
        {"unix file without group",
         "-rw-r--r-- 1 shop 9 Mar 01  2024 x.inp",
         false,
         {"x.inp", FtpEntryType::File, 9}},
        {"unix folder",
         "drwxr-xr-x   2 shop     shop         4096 Jan 10 09:00 d.inp",
         false,
         {"d.inp", FtpEntryType::Folder, 4096}},
        {"unix link",
         "lrwxrwxrwx   1 shop     shop            5 Jan 10 09:00 l.inp -> x.inp",
         false,
         {"l.inp", FtpEntryType::Link, 5}},
        {"dos file",
         "03-01-25  10:15AM                  321 BON2.INP",
         false,
         {"BON2.INP", FtpEntryType::File, 321}},
        {"dos folder",
         "03-01-25  10:15AM       <DIR>          arhiva",
         false,
         {"arhiva", FtpEntryType::Folder, 0}},
        {"unix total line", "total 12", false, {}},
        {"blank line", "  ", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto entry = ParseFtpListLine(c.line, c.mlsd);
        ASSERT_TRUE(entry.ok()) << entry.error().text();
        EXPECT_EQ(*entry, c.expected);
    }
}

TEST(FtpListLine, UnknownFormsAreErrors) {
    // A file without a size is refused, as is a line without a name after its facts.
    EXPECT_FALSE(ParseFtpListLine("type=file; nosize.inp", true).ok());
    EXPECT_FALSE(ParseFtpListLine("type=file;size=12", true).ok());
    EXPECT_FALSE(ParseFtpListLine("hello there", false).ok());
    EXPECT_FALSE(ParseFtpListLine("-rw-r--r-- 1 shop shop big Mar 1 10:15 x.inp", false).ok());
}

TEST(FtpListing, LinesOfNoKnownFormAreLeftOutAndTheRestKept) {
    // The last line ends in a bare line feed, which must work like the carriage return pairs above
    // it. Of the five lines two become entries and two are unreadable; "total 2" counts as
    // neither.
    auto listing = ParseFtpListing("total 2\r\n"
                                   "-rw-r--r-- 1 shop shop 5 Mar  1 10:15 a.inp\r\n"
                                   "?? what is this\r\n"
                                   "-rw-r--r-- 1 shop shop big Mar 1 10:15 x.inp\r\n"
                                   "-rw-r--r-- 1 shop shop 7 Mar  1 10:15 b.inp\n",
                                   false);
    EXPECT_EQ(listing.entries, (std::vector<FtpEntry>{{"a.inp", FtpEntryType::File, 5},
                                                      {"b.inp", FtpEntryType::File, 7}}));
    ASSERT_EQ(listing.unreadable.size(), 2u);
    // The error quotes the line, so whoever logs it can show what the server sent.
    EXPECT_NE(listing.unreadable[0].text().find("?? what is this"), std::string::npos);
}

} // namespace
} // namespace morvane::intake
