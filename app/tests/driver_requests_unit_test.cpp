// What the page's device requests and driver commands decide without a process: the operations
// admitted, the request argument's decoding, the compact texts sent to the driver, the answer's
// form, and how an enrollment run's output becomes its answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_testing.h"
#include "morvane/app/driver_api.h"
#include "morvane/app/driver_commands.h"
#include "morvane/app/json_value.h"

namespace morvane::app {
namespace {

using testing::compactText;

// The query stays empty and the body absent, because the cases using this helper vary only the
// method and the path.
DeviceRequest requestOf(std::string method, std::string path) {
    return DeviceRequest{std::move(method), std::move(path), {}, std::nullopt};
}

TEST(DriverOperations, EveryPathOfTheTablePassesWithGetAndPost) {
    // Pins the length of the table, so adding or removing a path fails here until the number is
    // changed too. It also keeps the loop below from passing on an empty table without having
    // checked anything.
    ASSERT_EQ(DRIVER_API_PATHS.size(), 19u);
    for (auto path : DRIVER_API_PATHS)
        for (const char *method : {"GET", "POST"})
            EXPECT_TRUE(check_driver_operation(requestOf(method, std::string(path))).ok())
                << method << " " << path;
}

// PATCH with /nowhere is wrong in both parts and expects the method's refusal, which is what
// proves the order of the two tests. The path rows show that nothing is normalised before the
// lookup: a final slash, a query string, capitals or a leading blank each make a different,
// unknown path.
TEST(DriverOperations, TheMethodIsTestedFirstThenThePathByteForByte) {
    struct Case {
        const char *method;
        const char *path;
        const char *error;
    } cases[] = {
        {"get", "/status", "Operația nu este permisă."},
        {"PUT", "/status", "Operația nu este permisă."},
        {"", "/status", "Operația nu este permisă."},
        {"PATCH", "/nowhere", "Operația nu este permisă."},
        {"Post", "/receipts", "Operația nu este permisă."},
        {"GET", "/status/", "Operația /status/ nu este cunoscută."},
        {"GET", "/status?x=1", "Operația /status?x=1 nu este cunoscută."},
        {"POST", "/receipts", "Operația /receipts nu este cunoscută."},
        {"GET", "/debug/panic", "Operația /debug/panic nu este cunoscută."},
        {"GET", "/STATUS", "Operația /STATUS nu este cunoscută."},
        {"GET", " /status", "Operația  /status nu este cunoscută."},
        {"GET", "", "Operația  nu este cunoscută."},
    };
    for (const auto &c : cases) {
        auto r = check_driver_operation(requestOf(c.method, c.path));
        // Ends the test at the first request wrongly admitted, since error() on the next line is
        // meaningful only for a failed result.
        ASSERT_FALSE(r.ok()) << c.method << " " << c.path;
        // The refusal repeats the path unchanged, so " /status" leaves two blanks after
        // "Operația".
        EXPECT_EQ(r.error().text(), c.error);
    }
}

// Wraps `request`, which must already be JSON text, as the argument "request" of a page command.
// Parsing and decoding failures both come back through the one Result, so a case need not tell
// them apart.
Result<DeviceRequest> decode(const std::string &request) {
    // The command name given here is the one the refusals begin with, "Comanda device_request:
    // ...".
    auto args = PageArgs::Parse("device_request", "{\"request\":" + request + "}");
    if (!args.ok())
        return args.error();
    return DecodeDeviceRequest(*args, "request");
}

TEST(DeviceRequestArgument, MethodPathQueryAndBodyAreReadAndOtherKeysIgnored) {
    auto r = decode(R"({"method":"POST","path":"/reports/detailed/z",)"
                    R"("query":[["from","1"],["to","12"]],"body":{"b":1.50,"a":[]},"extra":5})");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->path, "/reports/detailed/z");
    // The query is a list of pairs, not a map, so this comparison also fixes the order of the
    // parameters.
    EXPECT_EQ(r->query,
              (std::vector<std::pair<std::string, std::string>>{{"from", "1"}, {"to", "12"}}));
    ASSERT_TRUE(r->body);
    // The body is held as a parsed node that keeps each number's spelling: 1.50 would come back as
    // 1.5 if it passed through a double.
    EXPECT_EQ(CompactJson(*r->body, false), R"({"b":1.50,"a":[]})");

    // A missing body and a null body both decode to no body. The query is stricter: it may be
    // missing, but null is refused, as the next test shows.
    for (const char *none : {R"({"method":"GET","path":"/status"})",
                             R"({"method":"GET","path":"/status","body":null})"}) {
        auto n = decode(none);
        ASSERT_TRUE(n.ok()) << none;
        EXPECT_TRUE(n->query.empty());
        EXPECT_FALSE(n->body) << none;
    }
    // The method and path are taken as they are; the operation check judges them.
    auto raw = decode(R"({"method":"get","path":"/status/"})");
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->method, "get");
}

// A missing key and a value of the wrong type get different texts, and an explicit null counts as
// the wrong type. Every bad query shape shares one message: an object, a triple, a number as
// value, or the bare text "ab", which has two characters but is not a pair.
TEST(DeviceRequestArgument, AMalformedRequestIsRefusedNamingTheField) {
    struct Case {
        const char *request;
        const char *error;
    } cases[] = {
        {"null", "Comanda device_request: argumentul request trebuie să fie un obiect."},
        {R"(["GET","/status"])",
         "Comanda device_request: argumentul request trebuie să fie un obiect."},
        {R"({"path":"/status"})", "Comanda device_request: argumentul request.method lipsește."},
        {R"({"method":"GET"})", "Comanda device_request: argumentul request.path lipsește."},
        {R"({"method":1,"path":"/status"})",
         "Comanda device_request: argumentul request.method trebuie să fie un text."},
        {R"({"method":"GET","path":null})",
         "Comanda device_request: argumentul request.path trebuie să fie un text."},
        {R"({"method":"GET","path":"/status","query":null})",
         "Comanda device_request: argumentul request.query trebuie să fie o listă de perechi de "
         "texte."},
        {R"({"method":"GET","path":"/status","query":{"a":"b"}})",
         "Comanda device_request: argumentul request.query trebuie să fie o listă de perechi de "
         "texte."},
        {R"({"method":"GET","path":"/status","query":[["a","b","c"]]})",
         "Comanda device_request: argumentul request.query trebuie să fie o listă de perechi de "
         "texte."},
        {R"({"method":"GET","path":"/status","query":[["a",1]]})",
         "Comanda device_request: argumentul request.query trebuie să fie o listă de perechi de "
         "texte."},
        {R"({"method":"GET","path":"/status","query":["ab"]})",
         "Comanda device_request: argumentul request.query trebuie să fie o listă de perechi de "
         "texte."},
    };
    for (const auto &c : cases) {
        auto r = decode(c.request);
        ASSERT_FALSE(r.ok()) << c.request;
        EXPECT_EQ(r.error().text(), c.error) << c.request;
    }
    // decode() always supplies the "request" key, so the missing argument has to be built
    // directly.
    auto args = PageArgs::Parse("device_request", "{}");
    EXPECT_EQ(DecodeDeviceRequest(*args, "request").error().text(),
              "Comanda device_request: argumentul request lipsește.");
}

TEST(CompactText, NoBlanksNumbersAsWrittenAndTheLastOfARepeatedKey) {
    auto node = ParseJson("{ \"z\": [1e3, -0.10, 1234567890123456789012],\n \"a\": {\"y\": null,"
                          " \"x\": \"<\\u0219>\\n\"}, \"z\": true }")
                    .value();
    // With false the keys keep their written order. The repeated "z" stays at its first position
    // but takes its last value, so true replaces the array and is still printed before "a".
    EXPECT_EQ(CompactJson(node, false), R"({"z":true,"a":{"y":null,"x":"<ș>\n"}})");
    // With true the keys are sorted at every depth, so "x" also moves before "y" inside "a".
    EXPECT_EQ(CompactJson(node, true), R"({"a":{"x":"<ș>\n","y":null},"z":true})");
    // Sorting reaches the objects inside an array but leaves the order of the elements alone.
    auto array = ParseJson(R"([ {"b":1,"a":2}, [ ], {} ])").value();
    EXPECT_EQ(CompactJson(array, true), R"([{"a":2,"b":1},[],{}])");
    EXPECT_EQ(CompactJson(ParseJson("null").value(), true), "null");
    // The numbers under the first "z" above were dropped with it, so their spelling is checked
    // here: 1e3 does not become 1000 and -0.10 keeps its last zero.
    EXPECT_EQ(CompactJson(ParseJson(" [1e3, -0.10] ").value(), false), "[1e3,-0.10]");
}

TEST(CompactText, ParsedAnswersKeepTheirKeyOrder) {
    // 18446744073709551615 is the largest unsigned 64-bit value; a signed integer or a double
    // could not hold it exactly.
    auto node =
        ParseJson(
            R"({"ok":true,"driver_version":"2.0.1","n":-3,"big":18446744073709551615,"f":0.5})")
            .value();
    EXPECT_EQ(compactText(JsonFromNode(node, JsonKeys::AsWritten)),
              R"({"ok":true,"driver_version":"2.0.1","n":-3,"big":18446744073709551615,"f":0.5})");
    EXPECT_EQ(compactText(JsonFromNode(node, JsonKeys::Sorted)),
              R"({"big":18446744073709551615,"driver_version":"2.0.1","f":0.5,"n":-3,"ok":true})");
}

TEST(DeviceAnswer, IsTheStatusThenTheBody) {
    // The comparison is on text, so it fixes the order of the keys as well as their values.
    EXPECT_EQ(compactText(DriverApiResponseJson({405, Json::object({{"success", false}})})),
              R"({"status":405,"body":{"success":false}})");
    EXPECT_EQ(compactText(DriverApiResponseJson({200, Json("")})), R"({"status":200,"body":""})");
}

// Matching depends on case: "inrolarea cloud" gives nothing, and neither does "interrupt",
// although it contains "err". Colour sequences and outer blanks are removed from what is returned.
// A line starting with "@mrv " after any blanks is an event and is skipped even if it mentions
// Cloud, while "@mrvCloud", without the blank, is ordinary text.
TEST(EnrollmentOutput, UsefulLinesAreTheOnesThatNameTheEnrollmentOrTheCloudOrAnError) {
    struct Case {
        const char *line;
        std::optional<std::string> useful;
    } cases[] = {
        {"", std::nullopt},
        {"   \r", std::nullopt},
        {"2026-12-01T10:00:00Z INF Se incearca conectarea la dispozitivul fiscal...", std::nullopt},
        {"  Inrolarea Cloud a esuat: cod invalid \r", "Inrolarea Cloud a esuat: cod invalid"},
        {"\x1b[31mCloud\x1b[0m oprit", "Cloud oprit"},
        {"2026-12-01T10:00:00Z \x1b[31mFTL\x1b[0m Problema la extragerea informatiilor",
         "2026-12-01T10:00:00Z FTL Problema la extragerea informatiilor"},
        {"o eroare mare", "o eroare mare"},
        {"@mrv {\"event\":\"ready\",\"message\":\"Cloud\"}", std::nullopt},
        {"  @mrv {\"event\":\"x\"}", std::nullopt},
        {"@mrvCloud", "@mrvCloud"},
        {"inrolarea cloud", std::nullopt},
        {"interrupt", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(useful_output_line(c.line), c.useful) << c.line;
}

// When the exit code is not zero, or is absent after a signal, the success sentence is itself the
// first useful line and so becomes the error. Standard error is searched before standard output,
// and a general sentence is used when neither has a useful line. On success, the trimmed standard
// error becomes the warning.
TEST(EnrollmentOutput, SuccessNeedsExitCodeZeroAndTheSuccessTextElseTheFirstUsefulLine) {
    const std::string success = "Inrolarea Cloud a fost finalizata cu succes pentru UUID-ul "
                                "0b5e7f9a-3c1d-4e2f-8a9b-1c2d3e4f5a6b.\n";
    struct Case {
        const char *name;
        // Filled in the order standard output, standard error, exit code; nullopt as the code
        // stands for an end by a signal.
        CommandOutput output;
        std::string answer;
    } cases[] = {
        {"success", {success, "", 0}, R"({"ok":true,"warning":""})"},
        {"success with a clock warning",
         {"log\n" + success, "\n Ceasul calculatorului este cu 1h0m0s înainte.\n\n", 0},
         R"({"ok":true,"warning":"Ceasul calculatorului este cu 1h0m0s înainte."})"},
        {"the success text with exit code 2",
         {success, "", 2},
         R"({"ok":false,"error":"Inrolarea Cloud a fost finalizata cu succes pentru UUID-ul 0b5e7f9a-3c1d-4e2f-8a9b-1c2d3e4f5a6b."})"},
        {"killed by a signal",
         {success, "", std::nullopt},
         R"({"ok":false,"error":"Inrolarea Cloud a fost finalizata cu succes pentru UUID-ul 0b5e7f9a-3c1d-4e2f-8a9b-1c2d3e4f5a6b."})"},
        {"the success text in another case",
         {"inrolarea cloud a fost finalizata cu succes\n", "", 0},
         R"({"ok":false,"error":"Înrolarea în Cloud nu a reușit."})"},
        {"an informational line, then the failure line",
         {"",
          "2026-12-01T10:00:00Z INF Morvane versiune 2.0.1\nInrolarea Cloud a esuat: cloud HTTP "
          "400\n",
          2},
         R"({"ok":false,"error":"Inrolarea Cloud a esuat: cloud HTTP 400"})"},
        {"standard error before standard output",
         {"Inrolarea din iesire\n",
          "x\n\x1b[31mERR\x1b[0m Problema la conectarea dispozitivului!\n", 1},
         R"({"ok":false,"error":"ERR Problema la conectarea dispozitivului!"})"},
        {"standard output when standard error has none",
         {"nimic\nCloud: nu\n", "nimic\n", 1},
         R"({"ok":false,"error":"Cloud: nu"})"},
        {"nothing at all",
         {"", "", 1},
         R"({"ok":false,"error":"Înrolarea în Cloud nu a reușit."})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(compactText(EnrollmentAnswer(c.output)), c.answer) << c.name;
}

} // namespace
} // namespace morvane::app
