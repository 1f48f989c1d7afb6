/*
 * Checks how a list of XML files, and one file by name, are fetched over a link from a fake cash
 * register. A fetch sends a "0" request with the selection or the name, then repeats "1\t": the
 * first answer describes what was selected and its size, the next ones bring base64 text until the
 * data ends. The text is then decoded, checked and parsed as a list or cut to its DER object.
 * Tests set up the fake device before the call and read the requests it saw afterwards. The later
 * tests call the entry, list, DER and base64 functions directly, with no link.
 */
#include "morvane/core/encoding.h"
#include "morvane/device/anaf_xml.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/testing/device/fake_anaf.h"
#include "morvane/testing/device/link_fixture.h"

namespace morvane::device {
namespace {

using testing::DatecsAnafDevice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LinkFixture;

// The fake is attached to the inherited device in the member initialiser, before the constructor
// body opens the link. A test can therefore use link at once and still set files, sizes or answers
// before its first request.
struct DatecsAnafFixture : LinkFixture {
    DatecsAnafFixture() : anaf(device) { open(); }
    Result<std::vector<XmlFile>> list(XmlSelection sel = {}) {
        return ReadXmlFileList(Context::Background(), *link, sel);
    }
    // The selection argument stays empty, and the first request then carries the name alone, as in
    // "0\tF1\t".
    Result<std::string> file(const std::string &name, size_t limit = kXmlExportFileLimit) {
        return ReadXmlFile(Context::Background(), *link, {}, name, limit);
    }
    DatecsAnafDevice anaf;
};

ZonedTime utcDate(int y, int m, int d) { return FromCivil(CivilTime{y, m, d}, Zone::Utc); }

TEST(AnafXml, SelectionsAsTheDeviceReadsThem) {
    // Both days are taken whole: the first starts at 00:00:00 and the last runs to 23:59:59,
    // although both arguments are midnights.
    EXPECT_EQ(XmlSelectionByDate(utcDate(2025, 2, 28), utcDate(2025, 3, 3)).text,
              "28-02-25 00:00:00\t03-03-25 23:59:59");
    EXPECT_EQ(XmlSelectionByZ(5, 10).text, "5\t10");
}

TEST(AnafXml, ListIsSelectedDescribedAndReadInChunks) {
    DatecsAnafFixture f;
    // One entry has a Z number and closing time in its device name, one is recognised as a period
    // by its save-as name, and one has neither.
    f.anaf.list = testing::listXml({{"FM/0225/Z12_1740000000.p7b", "Z12.p7b"},
                                    {"FM/0225/P.p7b", "Perioada_raportare.p7b"},
                                    {"FM/other.p7b", "other.xml"}});
    auto files = f.list(XmlSelectionByZ(5, 10));
    ASSERT_TRUE(files.ok()) << files.error().text();
    // Number and time come from the device name: Z12_1740000000 gives 12 and 1740000000. An entry
    // without them keeps zeros and is still listed.
    EXPECT_THAT(*files,
                ElementsAre(XmlFile{"FM/0225/Z12_1740000000.p7b", "Z12.p7b", 12, 1740000000, false},
                            XmlFile{"FM/0225/P.p7b", "Perioada_raportare.p7b", 0, 0, true},
                            XmlFile{"FM/other.p7b", "other.xml", 0, 0, false}));
    // Four is the least a fetch with data can take: selection, description, one chunk and the
    // request that finds the end.
    ASSERT_GE(f.anaf.seen.size(), 4u);
    EXPECT_EQ(f.anaf.seen[0], "0\t5\t10\t");
    EXPECT_EQ(f.anaf.seen[1], "1\t");
    EXPECT_EQ(f.anaf.seen.back(), "1\t");
    // Selection, description and chunks share command 128, so only the first field of the data
    // tells them apart.
    for (const auto &r : f.device.requests())
        EXPECT_EQ(r.cmd, 128);
}

TEST(AnafXml, ListDescriptionFieldCounts) {
    DatecsAnafFixture none;
    // The script gives the same answer to the selection and to the description. A status with no
    // fields after it means that nothing was selected, which is an empty list and not an error.
    none.device.script = [](testing::FakeDevice &d, const testing::Request &r) {
        d.answer(r, "0\t");
    };
    auto empty = none.list();
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    DatecsAnafFixture three;
    three.device.script = [](testing::FakeDevice &d, const testing::Request &r) {
        // The status is not counted, so "list", "12" and "extra" make the 3 fields named in the
        // error, where a name and a size are expected.
        d.answer(r, "0\tlist\t12\textra\t");
    };
    auto refused = three.list();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(),
              "xml ANAF: casa a trimis 3 campuri in loc de numele si marimea listei");
}

TEST(AnafXml, DeclaredSizesAreCheckedBeforeAnyChunk) {
    struct Case {
        const char *declared;
        size_t limit;
        std::string error;
        bool tooLarge;
    };
    // The first two sizes are not plain non-negative numbers. 101 is one above its limit of 100,
    // and 1572865 is 1536 * 1024 + 1, refused under the default limit.
    const Case cases[] = {
        {"-1", 100, "xml ANAF: marime invalida \"-1\"", false},
        {"12a", 100, "xml ANAF: marime invalida \"12a\"", false},
        {"101", 100, "xml ANAF: fisierul depaseste limita de marime (101 octeti)", true},
        {"1572865", kXmlExportFileLimit,
         "xml ANAF: fisierul depaseste limita de marime (1572865 octeti)", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.declared);
        DatecsAnafFixture f;
        // The stored file is the same in each case, so the declared size alone decides the
        // outcome.
        f.anaf.files["F1"] = testing::signedXml("<a/>");
        f.anaf.declaredSizes = {c.declared};
        auto got = f.file("F1", c.limit);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().text(), c.error);
        // A malformed size must not pass for a file that is too large, so callers can tell the two
        // apart by the error kind.
        EXPECT_EQ(got.error().is(ErrXmlFileTooLarge), c.tooLarge);
        // The "1\t" here is the description. No second one follows, so the refusal comes before
        // any data is asked for.
        EXPECT_THAT(f.anaf.seen, ElementsAre("0\tF1\t", "1\t"));
    }
}

TEST(AnafXml, FileIsReadWholeAndCutAfterItsDerObject) {
    DatecsAnafFixture f;
    std::string content = testing::signedXml("<Z nr=\"12\">suma</Z>");
    // The five extra bytes arrive with the file but lie beyond the length given in the DER header,
    // so the result must end exactly where content does.
    f.anaf.files["FM/0225/Z12_1.p7b"] = content + "EXTRA";
    auto got = f.file("FM/0225/Z12_1.p7b");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, content);
    EXPECT_EQ(f.anaf.seen.front(), "0\tFM/0225/Z12_1.p7b\t");
}

TEST(AnafXml, EmptyChunksUpToFourInARowAreTolerated) {
    DatecsAnafFixture ok;
    ok.anaf.files["F"] = "abcdef";
    // The four answers cover an empty field, a blank field and a status with no field at all. Each
    // counts as empty, and the real data follows them. The result is returned uncut because
    // "abcdef" does not start like a DER object.
    ok.anaf.chunkOverrides = {"0\t\t", "0\t  \t", "0", "0\t\t"};
    auto got = ok.file("F", 100);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, "abcdef");

    DatecsAnafFixture stopped;
    stopped.anaf.files["F"] = "abcdef";
    // "YWJj" is real data, "abc" in base64, and five empty answers follow it. The fifth in a row
    // ends the read, and the error counts the 4 base64 characters received, not the 3 decoded
    // bytes.
    stopped.anaf.chunkOverrides = {"0\tYWJj\t", "0\t\t", "0\t\t", "0\t\t", "0\t\t", "0\t\t"};
    auto failed = stopped.file("F", 100);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is(ErrXmlDeviceStopped));
    EXPECT_EQ(failed.error().text(), "xml ANAF: casa nu mai trimite date: 5 raspunsuri goale la "
                                     "rand dupa 4 caractere base64");
}

TEST(AnafXml, ReceivedDataMustMatchTheDeclaredSizeAndTheLimit) {
    DatecsAnafFixture mismatch;
    // 10 and 11 bytes both take 16 base64 characters, so the mismatch shows only in the decoded
    // length.
    mismatch.anaf.files["F"] = "12345678901"; // 11 bytes
    mismatch.anaf.declaredSizes = {"10"};
    auto got = mismatch.file("F", 100);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "xml ANAF: am primit 11 octeti, casa a anuntat 10");

    DatecsAnafFixture over;
    // The declared 30 passes the limit, so the received text has to be bounded as well. A limit of
    // 30 bytes allows 30 / 3 * 4 = 40 base64 characters, while 40 bytes need 56.
    over.anaf.files["F"] = std::string(40, 'a');
    over.anaf.declaredSizes = {"30"};
    auto big = over.file("F", 30);
    ASSERT_FALSE(big.ok());
    EXPECT_TRUE(big.error().is(ErrXmlFileTooLarge));
    EXPECT_EQ(big.error().text(),
              "xml ANAF: fisierul depaseste limita de marime (peste 40 octeti base64)");

    DatecsAnafFixture garbled;
    garbled.anaf.files["F"] = "abc";
    // The asterisk is outside the base64 alphabet, and the error must come from the decoder and
    // not from the size comparison.
    garbled.anaf.chunkOverrides = {"0\tYW*j\t"};
    auto bad = garbled.file("F", 100);
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(bad.error().text(), HasSubstr("xml ANAF: base64 invalid: "));
}

TEST(AnafXml, RefusalsAreStatusErrorsAndAccessDeniedIsRecognisedThroughWrapping) {
    DatecsAnafFixture f;
    // The refusal answers the selection, so the status error names the step "selectia" and keeps
    // the code as text.
    f.anaf.selectionCodes = {"-101014"};
    auto refused = f.list(XmlSelectionByZ(1, 2));
    ASSERT_FALSE(refused.ok());
    const auto *status = refused.error().as<XmlStatusError>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->Step, "selectia");
    EXPECT_EQ(status->Code, "-101014");
    EXPECT_TRUE(IsXmlAccessDenied(refused.error()));
    // The check follows the chain of causes through both wrappers to the typed status error. The
    // next line shows that the same code as plain message text is not enough.
    EXPECT_TRUE(IsXmlAccessDenied(Error::wrap(Error::wrap(refused.error(), "cloud"), "arhiva")));
    EXPECT_FALSE(IsXmlAccessDenied(Error("-101014")));

    DatecsAnafFixture mid;
    mid.anaf.files["F"] = "abcdef";
    // This refusal arrives in place of a chunk, after a good selection, so the step is "citirea".
    // Its code is not the one for denied access.
    mid.anaf.chunkOverrides = {"-111111\t"};
    auto stopped = mid.file("F", 100);
    ASSERT_FALSE(stopped.ok());
    ASSERT_NE(stopped.error().as<XmlStatusError>(), nullptr);
    EXPECT_EQ(stopped.error().as<XmlStatusError>()->Step, "citirea");
    EXPECT_EQ(stopped.error().text(), "xml ANAF: citirea refuzat de casa (-111111)");
    EXPECT_FALSE(IsXmlAccessDenied(stopped.error()));
}

TEST(AnafXml, ALinkFailureIsATransportErrorAroundItsCause) {
    DatecsAnafFixture f;
    f.device.writeFailure = Error("write: broken pipe");
    auto got = f.list(XmlSelectionByZ(1, 2));
    ASSERT_FALSE(got.ok());
    ASSERT_NE(got.error().as<XmlTransportError>(), nullptr);
    EXPECT_THAT(got.error().text(),
                HasSubstr("xml ANAF: problema la executarea comenzii: write: broken pipe"));
    // The original error stays reachable as the cause, besides being quoted in the message.
    ASSERT_NE(got.error().cause(), nullptr);
    EXPECT_EQ(got.error().cause()->text(), "write: broken pipe");
}

TEST(AnafXml, StepsRunThroughTheRunnerAndStopWithTheContext) {
    DatecsAnafFixture f;
    f.anaf.files["F"] = std::string(100, 'z');
    int steps = 0;
    // The runner gets each step as a callable and decides whether to run it; passing on the step's
    // own status lets the read continue.
    XmlStepRunner runner = [&](const XmlStep &step) {
        ++steps;
        return step();
    };
    auto got = ReadXmlFile(Context::Background(), *f.link, {}, "F", 1000, runner);
    ASSERT_TRUE(got.ok());
    // One step for select and describe, one per chunk (100 bytes: 136 base64 characters in
    // chunks of 40), one for the end of data.
    EXPECT_EQ(steps, 1 + 4 + 1);

    // This runner never calls the step. Its error comes back unchanged, without the "xml ANAF"
    // prefix.
    XmlStepRunner busy = [](const XmlStep &) -> Status { return Error("casa este ocupata"); };
    auto refused = ReadXmlFile(Context::Background(), *f.link, {}, "F", 1000, busy);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "casa este ocupata");

    auto ctx = Context::WithCancel(Context::Background());
    ctx.cancel();
    // The fixture has already served a read, so the count is compared with its earlier value and
    // not with zero. A context cancelled beforehand must send nothing.
    size_t before = f.device.requests().size();
    auto cancelled = ReadXmlFileList(ctx, *f.link, XmlSelectionByZ(1, 2));
    ASSERT_FALSE(cancelled.ok());
    EXPECT_TRUE(cancelled.error().is(ErrCanceled));
    EXPECT_EQ(f.device.requests().size(), before);
}

TEST(AnafXml, EntriesOfTheList) {
    // Rows that expect a refusal leave out the last three members, which are then zero or false
    // and are not compared.
    struct Case {
        const char *name;
        const char *saveas;
        bool ok;
        uint64_t z;
        int64_t closedAt;
        bool period;
    };
    // A number or time with too many digits does not refuse the entry, it only leaves both at
    // zero, and so does a period name even beside a valid Z12_1. Refusals come from an empty
    // device name or a bad save-as name: reserved Windows names in any letter case, path parts, a
    // double dot, blanks, a wrong extension or a bad first character.
    const Case cases[] = {
        {"FM/0225/Z12_1740787200.p7b", "Z12.p7b", true, 12, 1740787200, false},
        {"FM/0225/Z12_1740787200.p7b/", "z.XML", true, 12, 1740787200, false},
        {"Z7_5.xml", "a-b_c.d.p7b", true, 7, 5, false},
        {"FM/z12_1.p7b", "a.p7b", true, 0, 0, false},         // the Z must be a capital
        {"FM/Z1234567890_1.p7b", "a.p7b", true, 0, 0, false}, // ten digits
        {"FM/Z12_1234567890123.p7b", "a.p7b", true, 0, 0, false},
        {"FM/Z12_1.p7b", "Perioada_raportare.p7b", true, 0, 0, true},
        {"", "a.p7b", false},
        {"x", "COM1.p7b", false},
        {"x", "lpt9", false},
        {"x", "con.xml", false},
        {"x", "nul.p7b", false},
        {"x", "a..b.p7b", false},
        {"x", "x.txt", false},
        {"x", "../a.p7b", false},
        {"x", "a/b.p7b", false},
        {"x", "_a.p7b", false},
        {"x", ".p7b", false},
        {"x", "a b.p7b", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.saveas);
        auto file = xmlFileFromEntry(c.name, c.saveas);
        ASSERT_EQ(file.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(file.error().text(), fmt::format("xml ANAF: intrare invalida in lista "
                                                       "(\"{}\", \"{}\")",
                                                       c.name, c.saveas));
            continue;
        }
        EXPECT_EQ(file->ZNumber, c.z);
        EXPECT_EQ(file->ClosedAt, c.closedAt);
        EXPECT_EQ(file->Period, c.period);
    }
    // "comx" only begins like a reserved name. The next two lines fix the length bound at 100
    // characters before ".p7b".
    EXPECT_TRUE(isSafeXmlSaveAs("comx.p7b"));
    EXPECT_TRUE(isSafeXmlSaveAs(std::string(100, 'a') + ".p7b"));
    EXPECT_FALSE(isSafeXmlSaveAs(std::string(101, 'a') + ".p7b"));
}

TEST(AnafXml, ListDocuments) {
    // Both <entry> and <extra> are unknown here, and the error names the one directly under the
    // root, although <entry> comes first.
    auto onlyUnknown = parseXmlFileList("<list><dir><entry name=\"a\"/></dir><extra/></list>");
    ASSERT_FALSE(onlyUnknown.ok());
    EXPECT_EQ(onlyUnknown.error().text(),
              "xml ANAF: lista casei are elementul necunoscut <extra> si niciun fisier recunoscut");

    auto inDir = parseXmlFileList("<list><dir><entry name=\"a\"/></dir></list>");
    ASSERT_FALSE(inDir.ok());
    EXPECT_THAT(inDir.error().text(), HasSubstr("<entry>"));

    // One recognised file is enough for the unknown elements around it to be ignored.
    auto withFile = parseXmlFileList(
        "<list><dir><entry/><file name=\"A\" saveas=\"a.p7b\"/></dir><extra/></list>");
    ASSERT_TRUE(withFile.ok());
    EXPECT_EQ(withFile->size(), 1u);

    // Elements and attributes are matched by local name, so a namespace prefix on either makes no
    // difference.
    auto prefixed = parseXmlFileList("<l:list xmlns:l=\"urn:l\"><l:dir><l:file l:name=\"A\" "
                                     "saveas=\"a.p7b\"/></l:dir></l:list>");
    ASSERT_TRUE(prefixed.ok()) << prefixed.error().text();
    EXPECT_EQ(prefixed->at(0).DeviceName, "A");

    // A root with no children is an empty list, unlike a list holding only unknown elements.
    EXPECT_TRUE(parseXmlFileList("<list/>")->empty());

    // The three documents have a wrong root, an unclosed element and a DOCTYPE, and each is
    // refused as unreadable.
    for (const char *bad : {"<lista><dir/></lista>", "<list><dir></list>",
                            "<!DOCTYPE list [<!ENTITY e \"x\">]><list/>"}) {
        auto refused = parseXmlFileList(bad);
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_THAT(refused.error().text(),
                    HasSubstr("xml ANAF: lista de fisiere nu se poate citi: "));
    }

    // One bad save-as name fails the whole list, even though the entry before it is good.
    auto unsafe = parseXmlFileList(
        "<list><dir><file name=\"A\" saveas=\"a.p7b\"/><file name=\"B\" saveas=\"../b.p7b\"/>"
        "</dir></list>");
    ASSERT_FALSE(unsafe.ok());
    EXPECT_THAT(unsafe.error().text(), HasSubstr("intrare invalida"));
}

TEST(AnafXml, DerCut) {
    // 0x82 announces two length bytes, 0x0100 = 256, so the object takes 4 + 256 = 260 bytes. The
    // explicit size 4 keeps the zero byte in the string.
    std::string object = std::string("\x30\x82\x01\x00", 4) + std::string(256, 'd');
    EXPECT_EQ(cutAfterDerObject(object + "extra").size(), 260u);
    EXPECT_EQ(cutAfterDerObject(object), object);
    // With tag 0x31 in place of 0x30 nothing is cut, although the length byte 3 would end the
    // object after 5 bytes.
    std::string notDer = "\x31\x03" + std::string(10, 'x');
    EXPECT_EQ(cutAfterDerObject(notDer), notDer);
    std::string shortForm = std::string("\x30\x02", 2) + "ab" + "cd";
    EXPECT_EQ(cutAfterDerObject(shortForm), std::string("\x30\x02", 2) + "ab");
    // These come back whole: a lone tag, the indefinite length 0x80, a length of five bytes, a
    // length cut short, and an empty object that already ends at its second byte.
    for (const std::string &kept : {std::string("\x30", 1), std::string("\x30\x80", 2) + "abc",
                                    std::string("\x30\x85\x01\x02\x03\x04\x05", 7) + "a",
                                    std::string("\x30\x82\x01", 3), std::string("\x30\x00", 2)}) {
        EXPECT_EQ(cutAfterDerObject(kept), kept);
    }
}

TEST(AnafXml, Base64) {
    EXPECT_EQ(*Base64Decode(""), "");
    EXPECT_EQ(*Base64Decode("YQ=="), "a");
    EXPECT_EQ(*Base64Decode("YWI="), "ab");
    EXPECT_EQ(*Base64Decode("YWJj"), "abc");
    EXPECT_EQ(*Base64Decode("+/+/"), "\xfb\xff\xbf");
    // Decoding is strict: missing, surplus or misplaced padding, the URL-safe "-", blanks and line
    // breaks are all refused, not skipped.
    for (const char *bad :
         {"YQ", "YQ=", "Y===", "YQ==YWJj", "YW=j", "YW-j", "YWJj=", "YW J", "YWJj\r\nZA=="})
        EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
}

} // namespace
} // namespace morvane::device
