/*
 * Checks how an XML text is found inside a binary signature container and then read strictly.
 * FindXmlInContainer cuts the text out; ValidateP7bXml does the same and passes the text to the
 * strict reader, giving failures of the two stages different prefixes. The last test also calls
 * ReadStrictXml directly, to see that a refused document reports no element.
 */
#include "morvane/device/xml_validate.h"
#include "morvane/util/xml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/testing/device/fake_anaf.h"

namespace morvane::device {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(XmlValidate, TheTextIsFoundBetweenBinarySignatureData) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AMEF xmlns=\"urn:a\"><Z>1</Z>"
                      "</AMEF>";
    // The lengths 8 and 9 are given because the data holds zero bytes, which would end a plain C
    // string. The stray "<" before the text and the "/AMEF" after it must not move either end of
    // what is found.
    std::string container = std::string("\x30\x82\x02\x00\x06\x09<\x86", 8) + xml +
                            std::string("\x00\xa0\x03/AMEF\x01", 9);
    auto found = FindXmlInContainer(container);
    ASSERT_TRUE(found.ok()) << found.error().text();
    EXPECT_EQ(*found, xml);
    EXPECT_TRUE(ValidateP7bXml(container).ok());
}

TEST(XmlValidate, ARootWithoutAttributesEndsItsNameAtTheBracket) {
    // With no attributes there is no blank after the root's name, so the name must stop at ">";
    // otherwise the search for the matching end tag would fail.
    auto found = FindXmlInContainer("bin<?xml version=\"1.0\"?><AMEF><Z>1</Z></AMEF>bin");
    ASSERT_TRUE(found.ok()) << found.error().text();
    EXPECT_EQ(*found, "<?xml version=\"1.0\"?><AMEF><Z>1</Z></AMEF>");
    // A line break between the declaration and the root is allowed.
    EXPECT_TRUE(ValidateP7bXml("\x30<?xml version=\"1.0\"?>\n<a>x</a>").ok());
}

TEST(XmlValidate, ContainersWithoutAnXmlText) {
    struct Case {
        std::string data;
        std::string error;
    };
    // An empty buffer has its own error. The others share one: no declaration, no root after it,
    // or a root whose end tag never comes.
    const Case cases[] = {
        {"", "empty buffer"},
        {"no declaration <a>x</a>", "parsing failed"},
        {"<?xml version=\"1.0\"?>", "parsing failed"},
        {"<?xml version=\"1.0\"?><root attr=\"1\">never closed", "parsing failed"},
        {"<?xml version=\"1.0\"?>   ", "parsing failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        auto found = FindXmlInContainer(c.data);
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.error().text(), c.error);
        // The same failure seen through ValidateP7bXml must keep its cause behind the prefix of
        // the extraction stage.
        auto checked = ValidateP7bXml(c.data);
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error().text(), "xml ANAF: extragerea din PKCS#7 a esuat: " + c.error);
    }
}

TEST(XmlValidate, OnlyAStrictXml10DocumentWithoutDtdIsReadable) {
    struct Case {
        const char *name;
        std::string xml;
        const char *cause; // empty: readable
    };
    // These are bare documents without signature bytes, which the scan also accepts. Each has a
    // root with a matching end tag, so extraction succeeds and the verdict comes from the reader.
    const Case cases[] = {
        {"plain", "<?xml version=\"1.0\"?><a x=\"1\">t</a>", ""},
        {"utf-8 lower case", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a x=\"1\">ă</a>", ""},
        {"version 1.1", "<?xml version=\"1.1\"?><a x=\"1\">t</a>", "unsupported version"},
        {"latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a x=\"1\">t</a>",
         "encoding \"ISO-8859-1\""},
        {"mismatched tags", "<?xml version=\"1.0\"?><a x=\"1\"><b></c></a>", "XML syntax error"},
        {"invalid utf-8", "<?xml version=\"1.0\"?><a x=\"1\">\xff</a>", "XML syntax error"},
        {"undefined entity", "<?xml version=\"1.0\"?><a x=\"1\">&e;</a>", "XML syntax error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = ValidateP7bXml(c.xml);
        if (std::string(c.cause).empty()) {
            EXPECT_TRUE(checked.ok()) << checked.error().text();
            continue;
        }
        ASSERT_FALSE(checked.ok());
        // This prefix shows that the text was extracted and failed only in the reader.
        EXPECT_THAT(checked.error().text(), StartsWith("xml ANAF: continut invalid: "));
        EXPECT_THAT(checked.error().text(), HasSubstr(c.cause));
    }
}

// A document type declaration is refused by the reader whatever it declares, so no entity is
// ever expanded and nothing outside the text is loaded.
TEST(XmlValidate, DocumentTypesAndEntitiesAreNeverRead) {
    // Counts the start tags reported, so that a document refused too late would show up as a
    // number above 0.
    struct Errors : util::XmlElementHandler {
        void startElement(std::string_view, const util::XmlAttributes &) override { ++elements; }
        void endElement(std::string_view) override {}
        int elements = 0;
    };
    // Here l2 repeats l, so reading &l2; would multiply the text.
    const std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY l \"lol\">"
                               "<!ENTITY l2 \"&l;&l;&l;&l;&l;&l;&l;&l;&l;&l;\">]><a>&l2;</a>";
    // The entity names a local file, whose content would end up in the element if it were
    // resolved.
    const std::string external = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM "
                                 "\"file:///etc/passwd\">]><a>&x;</a>";
    // No entity at all: the declaration only points to a DTD elsewhere, and that alone must be
    // enough for the refusal.
    const std::string externalDtd =
        "<?xml version=\"1.0\"?><!DOCTYPE a SYSTEM \"http://127.0.0.1:1/a.dtd\"><a/>";
    for (const auto &doc : {laughs, external, externalDtd}) {
        Errors handler;
        auto read = util::ReadStrictXml(doc, handler);
        ASSERT_FALSE(read.ok()) << doc;
        EXPECT_EQ(read.error().text(), "document type declarations are not read");
        // The refusal comes before the root element is reported, so a handler never acts on part
        // of such a document.
        EXPECT_EQ(handler.elements, 0);
    }
    // The container scan takes "!DOCTYPE" for the root's name; the end tag it then looks for
    // is planted in a comment, so the text reaches the reader with its DTD.
    auto inContainer = ValidateP7bXml(testing::derSequence(
        "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;<!--/!DOCTYPE>--></a>"));
    ASSERT_FALSE(inContainer.ok());
    // The prefix is that of the reading stage, which proves that the planted end tag got the text
    // past the scan.
    EXPECT_EQ(inContainer.error().text(),
              "xml ANAF: continut invalid: document type declarations are not read");
}

} // namespace
} // namespace morvane::device
