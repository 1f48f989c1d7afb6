// The template filler: escaping by the place a value lands, the templates it refuses, blocks,
// and the embedded files of the pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane/web/embedded.h"
#include "morvane/web/page_template.h"

namespace {

using morvane::Json;
using morvane::web::PageTemplate;
using ::testing::HasSubstr;
using ::testing::Not;

// One value carries a closing script tag, a new script element, both quote characters and an
// ampersand, so the same string tries to break out of text, of either kind of quoted attribute and
// of a script.
constexpr const char *kHostile = "</script><script>alert(1)</script>\"'&";

// Failures are recorded with EXPECT and an empty string is returned, so a loop over cases goes on
// to the next one; a failed fill then usually shows a second time as a mismatch in the caller.
std::string fill(const std::string &text, const Json &data) {
    auto t = PageTemplate::Parse("t.html", text);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().text());
    // EXPECT_TRUE does not leave the function, so this return is what keeps the failed result from
    // being dereferenced below.
    if (!t.ok())
        return "";
    auto out = t->Execute(data);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().text());
    return out.ok() ? *out : "";
}

// In HTML text and attributes the quotes become numeric entities. In a script the value is written
// as a complete JSON string with its own surrounding quotes, which is why those templates put none
// around {{V}}.
TEST(PageTemplate, AHostileValueStaysTextInEveryContext) {
    Json data = Json::object({{"V", kHostile}});
    struct Case {
        const char *name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"html text", "<p>{{V}}</p>",
         "<p>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39;&amp;</p>"},
        {"double-quoted attribute", "<input value=\"{{V}}\">",
         "<input value=\"&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39;&amp;\">"},
        {"single-quoted attribute", "<div data-x='{{V}}'></div>",
         "<div "
         "data-x='&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39;&amp;'></div>"},
        {"script data", "<script>var v = {{V}};</script>",
         "<script>var v = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e"
         "\\\"\\u0027\\u0026\";</script>"},
        {"script inside a JSON block", "<script type=\"application/json\">{\"v\": {{V}}}</script>",
         "<script type=\"application/json\">{\"v\": \"\\u003c/script\\u003e\\u003cscript\\u003e"
         "alert(1)\\u003c/script\\u003e\\\"\\u0027\\u0026\"}</script>"},
    };
    for (const auto &c : cases) {
        std::string out = fill(c.text, data);
        EXPECT_EQ(out, c.expected) << c.name;
        // Whatever the context, the value never opens a script element of its own.
        EXPECT_THAT(out.substr(out.find('>') + 1), Not(HasSubstr("<script>alert"))) << c.name;
    }
}

TEST(PageTemplate, AfterAScriptTheFillerIsBackInText) {
    // The same value is used twice in one template: the first use must come out as a JSON string,
    // the second as entities, so the context has to be tracked for each placeholder.
    Json data = Json::object({{"V", "<b>"}});
    EXPECT_EQ(fill("<script>x({{V}})</script><p>{{V}}</p>", data),
              "<script>x(\"\\u003cb\\u003e\")</script><p>&lt;b&gt;</p>");
}

// A refused address is replaced by about:invalid#refused and the page is still filled. Neither a
// leading space nor mixed case hides the scheme, and an accepted address still has its & escaped.
TEST(PageTemplate, UrlAttributesKeepOnlyWebAddresses) {
    struct Case {
        const char *url;
        const char *expected;
    } cases[] = {
        {"https://www.morvane.invalid/cloud/reports", "https://www.morvane.invalid/cloud/reports"},
        {"/?from_setup=1&x=2", "/?from_setup=1&amp;x=2"},
        {"javascript:alert(1)", "about:invalid#refused"},
        {" JavaScript:alert(1)", "about:invalid#refused"},
        {"data:text/html,<b>", "about:invalid#refused"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fill("<a href=\"{{U}}\">x</a>", Json::object({{"U", c.url}})),
                  std::string("<a href=\"") + c.expected + "\">x</a>")
            << c.url;
    // Further on in the address a value is only escaped.
    EXPECT_EQ(fill("<a href=\"/x?y={{U}}\">x</a>", Json::object({{"U", "javascript:1"}})),
              "<a href=\"/x?y=javascript:1\">x</a>");
}

// These fail without any data being given. Branches must end in the same context: with <b in one
// and <i> in the other, the text after {{/if}} would be inside a tag or outside it depending on A.
// A loop body must likewise end in the context it started in.
TEST(PageTemplate, ValuesOutsideTheSafeContextsAreRefusedWhenParsed) {
    const char *templates[] = {
        "<{{V}}>",
        "<div {{V}}>",
        "<div class={{V}}>",
        "<div onclick=\"{{V}}\">",
        "<div style=\"{{V}}\">",
        "<style>p { color: {{V}} }</style>",
        "<!-- {{V}} -->",
        "<p>{{#if A}}<b{{else}}<i>{{/if}}</p>",
        "{{#each L}}<div {{/each}}",
        "<p></{{V}}",
        "<p>{{#if A}}x",
        "<p>{{/if}}",
        "<p>{{#each L}}x{{else}}y{{/each}}",
        "<p>{{#if A}}x{{else}}y{{else}}z{{/if}}",
        "<p>{{V V}}</p>",
        "<p>{{#if A == x}}</p>",
        "<script>",
    };
    for (const char *t : templates)
        EXPECT_FALSE(PageTemplate::Parse("t.html", t).ok()) << t;
}

TEST(PageTemplate, BlocksChooseAndRepeat) {
    // An empty string counts as false, and the number 9600 equals the quoted text "9600" in a
    // condition. Inside {{#each}}, a leading dot reads from the current element and {{.}} is the
    // element itself.
    Json data = Json::object({
        {"On", true},
        {"Off", false},
        {"Empty", ""},
        {"Mode", "resident"},
        {"Speed", 9600},
        {"Items", Json::array({Json::object({{"Name", "A"}, {"Selected", false}}),
                               Json::object({{"Name", "B<"}, {"Selected", true}})})},
        {"Texts", Json::array({"x", "y"})},
    });
    struct Case {
        const char *text;
        const char *expected;
    } cases[] = {
        {"{{#if On}}1{{else}}2{{/if}}", "1"},
        {"{{#if Off}}1{{else}}2{{/if}}", "2"},
        {"{{#if !Off}}1{{/if}}", "1"},
        {"{{#if Empty}}1{{else}}0{{/if}}", "0"},
        {"{{#if Mode == \"resident\"}}R{{/if}}{{#if Mode != \"resident\"}}N{{/if}}", "R"},
        {"{{#if Speed == \"9600\"}}S{{/if}}", "S"},
        {"<input {{#if On}}checked{{/if}}>", "<input checked>"},
        {"<input {{#if Off}}checked{{/if}}>", "<input >"},
        {"{{#each Items}}<option {{#if .Selected}}selected{{/if}}>{{.Name}}</option>{{/each}}",
         "<option >A</option><option selected>B&lt;</option>"},
        {"{{#each Texts}}[{{.}}]{{/each}}", "[x][y]"},
        {"{{! a note }}{{Speed}}", "9600"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fill(c.text, data), c.expected) << c.text;
}

// Parsing knows nothing of the data, so these templates parse and fail only when executed: a
// missing field, an object printed as text, a loop over an object, and .B outside a loop, which
// does not reach the B inside A.
TEST(PageTemplate, AMissingOrNonScalarFieldFailsTheWholePage) {
    Json data = Json::object({{"A", Json::object({{"B", 1}})}, {"L", Json::array({})}});
    for (const char *text :
         {"<p>{{A.C}}</p>", "<p>{{A}}</p>", "{{#each A}}x{{/each}}", "<p>{{.B}}</p>"}) {
        auto t = PageTemplate::Parse("t.html", text);
        ASSERT_TRUE(t.ok()) << text;
        EXPECT_FALSE(t->Execute(data).ok()) << text;
    }
}

TEST(EmbeddedFiles, ThePagesAndTheFrameworkAreInTheExecutable) {
    for (const char *name : {"templates/config.html", "templates/setup.html", "assets/config.js",
                             "assets/config-ports.js", "assets/cloud.js", "assets/setup.js",
                             "assets/config.css", "assets/setup.css", "assets/morvane-logo.png",
                             "assets/bootstrap.min.css", "assets/bootstrap.bundle.min.js"}) {
        auto file = morvane::web::FindEmbeddedFile(name);
        // ASSERT ends the test here, before the missing file would be dereferenced.
        ASSERT_TRUE(file.has_value()) << name;
        EXPECT_FALSE(file->empty()) << name;
    }
    // A folder prefix is not a file, so the lookup needs a full name.
    EXPECT_FALSE(morvane::web::FindEmbeddedFile("assets/").has_value());
    // Only the first 200 bytes are searched, which ties the version to the banner at the head of
    // the file; embedding another Bootstrap version means changing this text too.
    EXPECT_THAT(
        std::string(*morvane::web::FindEmbeddedFile("assets/bootstrap.min.css")).substr(0, 200),
        HasSubstr("Bootstrap  v5.3.0"));
    // The eight-byte PNG signature holds a byte above 0x7F and both kinds of line ending, so it
    // would not match if the image had been embedded with text conversion.
    EXPECT_EQ(morvane::web::FindEmbeddedFile("assets/morvane-logo.png")->substr(0, 8),
              "\x89PNG\r\n\x1a\n");
}

// Parsing alone checks the place of each placeholder and the balance of the blocks, so a page edit
// that puts a value in a refused place fails here without any page data.
TEST(EmbeddedFiles, BothPageTemplatesParse) {
    for (const char *name : {"templates/config.html", "templates/setup.html"}) {
        auto t = PageTemplate::Parse(name, *morvane::web::FindEmbeddedFile(name));
        EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().text());
    }
}

} // namespace
