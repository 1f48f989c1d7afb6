/*
 * Pins the exact text the JSON writer gives and what the reader accepts, refuses and keeps. The
 * writer takes Json values, while the reader builds a separate tree of JsonNode. ParseJson wants
 * one value and nothing but whitespace around it; ParseFirstJson stops after the first value and
 * hands back the rest. Numbers stay as text in the tree until the JsonTo conversions check their
 * form and range, so a document can parse and still fail at conversion.
 */
#include "morvane/core/json.h"
#include "morvane/core/json_reader.h"

#include <cmath>

#include <gtest/gtest.h>

namespace morvane {
namespace {

// Takes value() without checking, so it suits only values the writer accepts; the NaN and infinity
// cases call WriteJson directly.
std::string compact(const Json &v) { return WriteJson(v).value(); }

TEST(JsonWriter, Numbers) {
    // The rows sit on both sides of the change to exponent form: 1e20 is written out in full and
    // 1e21 is not, 0.000001 stays decimal and 1e-7 does not.
    struct Case {
        double in;
        const char *out;
    } cases[] = {
        {19.0, "19"},       {100.01, "100.01"},
        {1e21, "1e+21"},    {1e20, "100000000000000000000"},
        {1e-7, "1e-7"},     {0.000001, "0.000001"},
        {-2.5, "-2.5"},     {0.0, "0"},
        {1e-300, "1e-300"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(compact(Json(c.in)), c.out) << c.in;
    EXPECT_EQ(compact(Json(-7)), "-7");
    // This is the largest 64-bit unsigned value. A double cannot hold it exactly and a signed
    // 64-bit integer cannot hold it at all, so the digits come out right only if it stays
    // unsigned.
    EXPECT_EQ(compact(Json(18446744073709551615ULL)), "18446744073709551615");
    EXPECT_FALSE(WriteJson(Json(std::nan(""))).ok());
    // JSON has no form for infinity, and one such member fails the whole document instead of being
    // left out.
    EXPECT_FALSE(WriteJson(Json::object({{"a", Json(HUGE_VAL)}})).ok());
}

TEST(JsonWriter, Strings) {
    EXPECT_EQ(compact(Json("<a&b>")), "\"\\u003ca\\u0026b\\u003e\"");
    // The literal is split because a hex escape takes every hex digit that follows it; unsplit,
    // the "b" would become part of the escape.
    EXPECT_EQ(compact(Json("a\xff"
                           "b")),
              "\"a\\ufffdb\"");
    EXPECT_EQ(compact(Json("\xe2\x80\xa8\xe2\x80\xa9")), "\"\\u2028\\u2029\"");
    EXPECT_EQ(compact(Json("q\"\\\n\x01")), "\"q\\\"\\\\\\n\\u0001\"");
    EXPECT_EQ(compact(Json("\xc8\x99")), "\"\xc8\x99\"");
    JsonWriteOptions noHtml;
    noHtml.escapeHtml = false;
    EXPECT_EQ(WriteJson(Json("<a&b>"), noHtml).value(), "\"<a&b>\"");
}

TEST(JsonWriter, OrderAndIndentation) {
    // The keys are deliberately out of alphabetical order, so the plain output shows that
    // insertion order is kept and the sortKeys output shows a real reordering. The empty object
    // and array stay on one line even when indenting.
    Json v = Json::object({{"z", 1},
                           {"a", Json::array({true, nullptr})},
                           {"e", Json::object()},
                           {"l", Json::array()}});
    EXPECT_EQ(compact(v), R"({"z":1,"a":[true,null],"e":{},"l":[]})");
    JsonWriteOptions two;
    two.indent = "  ";
    EXPECT_EQ(
        WriteJson(v, two).value(),
        "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null\n  ],\n  \"e\": {},\n  \"l\": []\n}");
    JsonWriteOptions one;
    one.indent = " ";
    EXPECT_EQ(WriteJson(Json::object({{"a", Json::object({{"b", 2}})}}), one).value(),
              "{\n \"a\": {\n  \"b\": 2\n }\n}");
    JsonWriteOptions sorted;
    sorted.sortKeys = true;
    EXPECT_EQ(WriteJson(v, sorted).value(), R"({"a":[true,null],"e":{},"l":[],"z":1})");
}

TEST(JsonWriter, SetReplacesInPlace) {
    Json v = Json::object();
    v.set("a", 1);
    v.set("b", 2);
    v.set("a", 3);
    EXPECT_EQ(compact(v), R"({"a":3,"b":2})");
}

TEST(JsonReader, FirstValueOnlyAndRest) {
    auto r = ParseFirstJson("  {\"a\": \"}\"} trailing {");
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The brace inside the string must not end the object. The rest begins right after the real
    // closing brace, with its leading space kept.
    EXPECT_EQ(r->value.member("a")->text, "}");
    EXPECT_EQ(r->rest, " trailing {");
    EXPECT_FALSE(ParseFirstJson("{\"a\": ").ok());
    EXPECT_FALSE(ParseFirstJson("").ok());
    EXPECT_FALSE(ParseJson("{} {}").ok());
    EXPECT_TRUE(ParseJson(" {} \n").ok());
}

// Shop software often writes CP1250: read for the HTTP API, a byte that is not UTF-8 inside a
// string reads as U+FFFD (one per byte); outside a string it stays a syntax error. Every other
// reader refuses the text, as before.
TEST(JsonReader, BytesThatAreNotUtf8InsideStringsReadAsReplacementsWhenAsked) {
    // An empty expected value marks a refusal, so a text that correctly reads as an empty string
    // cannot be a row here.
    struct Case {
        std::string text;
        std::string value; // empty: refused
    } cases[] = {
        {"\"Ciocolat\xE3\"", "Ciocolat\uFFFD"},
        {"\"\xE3\xA2 x\"", "\uFFFD\uFFFD x"},       // a lead byte cut short, then its follower
        {"\"\xC3\xA2\xFF\"", "\u00E2\uFFFD"},       // valid, then not
        {"\"\xED\xA0\x80\"", "\uFFFD\uFFFD\uFFFD"}, // an encoded surrogate
        {"\"\xC0\xAF\"", "\uFFFD\uFFFD"},           // an overlong form
        {"\"a\\\"\xE3\"", "a\"\uFFFD"},             // after an escaped quote, still inside
        {"\"\xE3", ""},                             // the string never ends
        {"\xE3", ""},                               // outside any string
        {"{\"a\": 1}\xE3", ""},
    };
    for (const auto &c : cases) {
        // Without the Replace option every row is refused, including those that the second parse
        // accepts.
        EXPECT_FALSE(ParseJson(c.text).ok()) << c.text;
        auto r = ParseJson(c.text, InvalidUtf8::Replace);
        if (c.value.empty()) {
            EXPECT_FALSE(r.ok()) << c.text;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
        EXPECT_EQ(r->text, c.value) << c.text;
    }
    // Keys too, and what follows the first value is left as it came.
    auto first = ParseFirstJson("{\"n\xE3me\": \"P\xE2ine\"} \xE3rest", InvalidUtf8::Replace);
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(first->value.members.at(0).first, "n\uFFFDme");
    EXPECT_EQ(first->value.members.at(0).second.text, "P\uFFFDine");
    EXPECT_EQ(first->rest, " \xE3rest");
}

TEST(JsonReader, CaseInsensitiveMembersLastWinsAndDuplicates) {
    auto r = ParseJson(R"({"TipEchipament": "datecs", "port": 1, "PORT": 2})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->member("tipEchipament")->text, "datecs");
    // member ignores case and the last match wins, so "port" gives the 2 of "PORT"; exactMember
    // compares letter by letter and gives 1.
    EXPECT_EQ(r->member("port")->text, "2");
    EXPECT_EQ(r->exactMember("port")->text, "1");
    EXPECT_EQ(r->member("absent"), nullptr);
    // Duplicates are judged by exact spelling, so "port" and "PORT" do not count, while the
    // repeated "b" below is found inside a nested object.
    EXPECT_FALSE(r->hasDuplicateKeys());
    EXPECT_TRUE(ParseJson(R"({"a": {"b": 1, "b": 2}})")->hasDuplicateKeys());
}

// Repeats `open` and `close` `depth` times around `inner`; an empty `close` gives a text that
// never closes.
std::string nested(size_t depth, const std::string &open, const std::string &inner,
                   const std::string &close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i)
        s += open;
    s += inner;
    for (size_t i = 0; i < depth; ++i)
        s += close;
    return s;
}

TEST(JsonReader, NestingDeeperThanTheLimitIsRefused) {
    const std::string refused = "json: exceeded max depth of 512 nested arrays and objects";
    // Objects and arrays count together towards the limit. 511 objects around an inner {} make
    // exactly 512 and pass, while one object around 512 arrays makes 513 and is refused. The
    // 500000-level rows would exhaust the stack of a parser that recursed without a limit.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {nested(kJsonMaxDepth, "[", "", "]"), true},
        {nested(kJsonMaxDepth - 1, "{\"k\":", "{}", "}"), true},
        {nested(kJsonMaxDepth + 1, "[", "", "]"), false},
        {"{\"x\":" + nested(kJsonMaxDepth, "[", "", "]") + "}", false},
        {"{\"x\":" + nested(500000, "[", "", "]") + "}", false},
        {nested(500000, "{\"a\":", "1", "}"), false},
        // Unclosed: the depth is refused before the missing end is noticed.
        {nested(600, "[", "", ""), false},
    };
    for (const auto &c : cases) {
        auto whole = ParseJson(c.text);
        auto first = ParseFirstJson(c.text + " rest");
        EXPECT_EQ(whole.ok(), c.ok) << c.text.size();
        EXPECT_EQ(first.ok(), c.ok) << c.text.size();
        if (!c.ok) {
            EXPECT_EQ(whole.error().text(), refused);
            EXPECT_EQ(first.error().text(), refused);
        }
    }
}

TEST(JsonReader, ADeepTreeBuiltInCodeIsFreedWithoutRecursion) {
    JsonNode root(JsonKind::Array);
    // `at` follows the deepest node. Each vector on the way gets a single element, so no later
    // growth moves a node that `at` points to.
    JsonNode *at = &root;
    for (int i = 0; i < 100000; ++i) {
        at->items.emplace_back(i % 2 ? JsonKind::Array : JsonKind::Object);
        at = &at->items.back();
        // Even rounds add two levels, an object and the array under its "k"; odd rounds add one
        // array. The 100000 rounds therefore nest 150000 levels through both `items` and
        // `members`.
        if (i % 2 == 0) {
            at->members.emplace_back("k", JsonNode(JsonKind::Array));
            at = &at->members.back().second;
        }
    }
    // The real check comes at the end of the scope, when the tree is destroyed: freeing it with
    // one nested call per level could overflow the stack.
    JsonNode moved = std::move(root);
    EXPECT_EQ(moved.items.size(), 1u);
}

TEST(JsonReader, StrictNumbers) {
    auto num = [](const char *text) { return ParseJson(text).value(); };
    EXPECT_EQ(JsonToInt(num("42"), INT32_MIN, INT32_MAX, "int").value(), 42);
    EXPECT_EQ(JsonToInt(num("-3"), INT32_MIN, INT32_MAX, "int").value(), -3);
    auto frac = JsonToInt(num("1.5"), INT32_MIN, INT32_MAX, "int");
    ASSERT_FALSE(frac.ok());
    EXPECT_EQ(frac.error().text(), "json: cannot unmarshal number 1.5 into Go value of type int");
    // 1.0 and 1e2 are whole in value but still refused, because an integer must be written as
    // plain digits with an optional minus.
    EXPECT_FALSE(JsonToInt(num("1.0"), INT32_MIN, INT32_MAX, "int").ok());
    EXPECT_FALSE(JsonToInt(num("1e2"), INT32_MIN, INT32_MAX, "int").ok());
    // One above INT32_MAX. The next row does not fit 64 bits at all, so it must be refused rather
    // than wrapped round.
    EXPECT_FALSE(JsonToInt(num("2147483648"), INT32_MIN, INT32_MAX, "int").ok());
    EXPECT_FALSE(JsonToInt(num("99999999999999999999"), INT64_MIN, INT64_MAX, "int64").ok());
    EXPECT_FALSE(JsonToUint(num("-1"), UINT32_MAX, "uint").ok());
    // The limit is inclusive: 65535 passes and 65536 does not.
    EXPECT_EQ(JsonToUint(num("65535"), 65535, "uint16").value(), 65535u);
    EXPECT_FALSE(JsonToUint(num("65536"), 65535, "uint16").ok());
    EXPECT_DOUBLE_EQ(JsonToDouble(num("1e2")).value(), 100);
    auto wrong = JsonToInt(num("\"5\""), INT32_MIN, INT32_MAX, "int");
    EXPECT_EQ(wrong.error().text(), "json: cannot unmarshal string into Go value of type int");
    EXPECT_FALSE(JsonToBool(num("1")).ok());
    EXPECT_EQ(JsonToString(num("\"\\u0219\"")).value(), "\xc8\x99");
}

} // namespace
} // namespace morvane

namespace morvane {
namespace {
TEST(JsonValue, Equality) {
    EXPECT_EQ(Json::object({{"a", nullptr}}), Json::object({{"a", nullptr}}));
    EXPECT_NE(Json(1), Json(1u)) << "signed and unsigned stay apart";
    EXPECT_NE(Json("1"), Json(1));
}
} // namespace
} // namespace morvane
