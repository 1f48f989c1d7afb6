// The built driver's device routes in embedded mode against the device simulator executable,
// over real loopback HTTP: the reply of every route byte for byte on a Datecs device over TCP
// and a Daisy device over a pseudo-terminal, a device refusal, a link failure, a wrong method,
// a device locked by another process, clients that leave while a receipt waits, prints or
// closes, a bulk request stopped in the middle, the body limits, and twenty clients posting a
// hundred receipts at once.
#include <fcntl.h>
#include <sys/file.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>

#include "http_driver.h"
#include "shop.h"

namespace {

using namespace morvane::e2e::http;
using morvane::e2e::ledgerReceipts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;

const std::string kJson = "application/json";
// Replies of this type end in a newline after the closing brace, those of kJson end at the brace.
// The expected texts below keep that difference, so a route that changes its type needs its text
// changed too.
const std::string kText = "text/plain; charset=utf-8";

// One route's request and its whole reply.
struct RouteCase {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string contentType;
    // The expected body with each "DD-MM-YY hh:mm:ss" standing for a device time, since the
    // comparison is made after such times are replaced.
    std::string reply;
};

// The whole reply of a route that has nothing to return but success: there is no "content" key,
// not an empty one.
const std::string kOk = "{\n \"statusCode\": 200,\n \"success\": true\n}";
// The refusal of a report or table the connected device does not offer. It goes with status 400
// and kText, hence the newline at its end.
const std::string kNotOffered = "{\n \"statusCode\": 400,\n \"success\": false,\n "
                                "\"errorMessages\": [\n  {\n   \"message\": \"Echipamentul nu "
                                "permite acest tip de raport!\"\n  }\n ]\n}\n";

// The simulator's receipt header and footer, the same on both devices.
const std::string kHeaderLines =
    "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": [\n  {\n   \"index\": 0,\n   "
    "\"text\": \"MAGAZIN DEMO SRL\"\n  },\n  {\n   \"index\": 1,\n   \"text\": \"STR. "
    "PRINCIPALA 1\"\n  },\n  {\n   \"index\": 2,\n   \"text\": \"BUCURESTI\"\n  }\n ]\n}";
const std::string kFooterLines =
    "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": [\n  {\n   \"index\": 0,\n   "
    "\"text\": \"VA MULTUMIM\"\n  }\n ]\n}";

class HttpRoutes : public HttpApi {
protected:
    // Sends the cases one after another to the same running driver and device, so their order is
    // part of the test: cash sums and Z numbers depend on the rows before. A mismatch is reported
    // with its method and target, and the remaining rows still run.
    void expectReplies(const std::vector<RouteCase> &cases) {
        for (const auto &c : cases) {
            // Only the pattern of three two-digit groups, a space and a time is replaced. A time
            // written with a "T", such as the last sync date, does not match and is compared as it
            // stands.
            auto reply = request(c.method, c.target, {}, c.body);
            // The device clock moves: its texts are compared by their form.
            std::string body = std::regex_replace(
                reply.body, std::regex("[0-9]{2}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"),
                "DD-MM-YY hh:mm:ss");
            EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
            EXPECT_EQ(reply.header("Content-Type"), c.contentType) << c.method << " " << c.target;
            EXPECT_EQ(body, c.reply) << c.method << " " << c.target;
        }
    }
};

// The simulator keeps its state from row to row. The receipt of 2.50 in cash comes first, so a
// deposit of 12.5 gives a cash sum of 15, and a withdrawal of 2.5 brings it to 12.5. The Z report
// closes day 1, which is why the later status replies show Z number 2 and no receipts since.
TEST_F(HttpRoutes, EveryDatecsRouteAnswersItsEnvelope) {
    auto driver = startDriver({{"embedded", true}});
    // A Z report gives the fiscal memory and the journal something to find.
    ASSERT_EQ(request("POST", "/receipts", {}, saleReceipt({"Paine"})).status, 200);
    // The last rows read back what the first ones made: the fiscal memory and journal queries find
    // Z report 1 with its 2.50, and the query by number finds the one receipt. Their date range is
    // wide on purpose, as the Z report carries the time of the run. Moving the Z report below them
    // would leave them nothing to find.
    expectReplies({
        {"POST", "/reports/x", "", 200, kJson, kOk},
        {"POST", "/reports/z", "", 200, kJson, kOk},
        {"POST", "/reports/ecr", "", 200, kJson, kOk},
        {"POST", "/reports/departments", "", 200, kJson, kOk},
        {"POST", "/reports/items/groups", "", 200, kJson, kOk},
        {"POST", "/reports/plu", "", 400, kText, kNotOffered},
        {"POST", "/reports/operators", "", 400, kText, kNotOffered},
        {"POST", "/reports/detailed/z?from=1&to=1", "", 200, kJson, kOk},
        {"POST", "/reports/summary/z?from=1&to=1", "", 200, kJson, kOk},
        {"POST", "/reports/detailed/date?from=01-03-26&to=02-03-26", "", 200, kJson, kOk},
        {"POST", "/reports/summary/date?from=01-03-26&to=02-03-26", "", 200, kJson, kOk},
        {"POST", "/money/deposit?amount=12.5", "", 200, kJson,
         "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": {\n  \"cashSum\": 15,\n  "
         "\"cashIn\": 12.5,\n  \"cashOut\": 0\n }\n}"},
        {"POST", "/money/withdraw?amount=2.5", "", 200, kJson,
         "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": {\n  \"cashSum\": 12.5,\n  "
         "\"cashIn\": 12.5,\n  \"cashOut\": 2.5\n }\n}"},
        {"GET", "/status", "", 200, kJson,
         "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": {\n  \"name\": \"FP-700\",\n"
         "  \"serialNumber\": \"DT100001\",\n  \"firmwareRevision\": \"1.00RO\",\n  "
         "\"firmwareDate\": \"15Jan25\",\n  \"currentDate\": \"DD-MM-YY hh:mm:ss\",\n  "
         "\"isZReportRequired\": "
         "false,\n  \"isFiscalized\": true,\n  \"isResident\": false,\n  \"isEmbedded\": true,\n  "
         "\"ecrMode\": \"Normal\",\n  \"logicNumber\": 1,\n  \"baudRate\": \"115200\",\n  "
         "\"connInterface\": \"LAN\",\n  \"firm\": {\n   \"serialNumber\": \"DT100001\",\n   "
         "\"fiscalNumber\": \"4000100001\",\n   \"cif\": \"RO12345678\",\n   \"headerLineOne\": "
         "\"MAGAZIN DEMO SRL\",\n   \"headerLineTwo\": \"STR. PRINCIPALA 1\",\n   "
         "\"headerLines\": [\n    {\n     \"index\": 0,\n     \"text\": \"MAGAZIN DEMO SRL\"\n    "
         "},\n    {\n     \"index\": 1,\n     \"text\": \"STR. PRINCIPALA 1\"\n    },\n    {\n     "
         "\"index\": 2,\n     \"text\": \"BUCURESTI\"\n    }\n   ],\n   \"footerLines\": [\n    {\n"
         "     \"index\": 0,\n     \"text\": \"VA MULTUMIM\"\n    }\n   ]\n  },\n  \"vats\": [\n   "
         "{\n    \"index\": 1,\n    \"value\": 21\n   },\n   {\n    \"index\": 2,\n    \"value\": "
         "11\n   },\n   {\n    \"index\": 3,\n    \"value\": 0\n   },\n   {\n    \"index\": 4,\n   "
         " \"value\": 100.02\n   },\n   {\n    \"index\": 5,\n    \"value\": 100.02\n   },\n   {\n "
         "   \"index\": 6,\n    \"value\": 100.02\n   },\n   {\n    \"index\": 7,\n    \"value\": "
         "100.02\n   }\n  ],\n  \"units\": [],\n  \"driverVersion\": \"2.0.1 / 07.11.2026\"\n "
         "}\n}"},
        {"GET", "/status/network", "", 200, kJson,
         "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": {\n  \"macAddress\": "
         "\"00:11:22:33:44:55\",\n  \"dhcpActive\": false,\n  \"ipAddress\": \"192.0.2.10\",\n  "
         "\"netmask\": \"255.255.255.0\",\n  \"gateway\": \"192.0.2.1\",\n  \"primaryDns\": "
         "\"192.0.2.1\",\n  \"secondaryDns\": \"192.0.2.2\",\n  \"lanPort\": \"3999\"\n }\n}"},
        {"GET", "/status/lastsync", "", 200, kJson,
         "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": {\n  \"lastSyncDate\": "
         "\"2025-01-15T10:20:30Z\",\n  \"lastSyncZNum\": 0,\n  \"lastSyncState\": \"TRIMIS\",\n  "
         "\"lastSyncErrorCode\": \"0\"\n }\n}"},
        {"GET", "/receipts/status", "", 200, kJson,
         "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": {\n  "
         "\"currentReceiptNumber\": 9,\n  \"currentZNumber\": 2,\n  \"receiptTotalCount\": 0,\n  "
         "\"zReportBlockDatetime\": \"DD-MM-YY hh:mm:ss\",\n  \"isReceiptIssuedAfterZReport\": "
         "false\n }\n}"},
        {"GET", "/receipts/header", "", 200, kJson, kHeaderLines},
        {"GET", "/receipts/footer", "", 200, kJson, kFooterLines},
        {"GET", "/vats", "", 200, kJson,
         "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": [\n  {\n   \"index\": 1,\n "
         "  \"value\": 21\n  },\n  {\n   \"index\": 2,\n   \"value\": 11\n  },\n  {\n   "
         "\"index\": 3,\n   \"value\": 0\n  },\n  {\n   \"index\": 4,\n   \"value\": 100.02\n  "
         "},\n  {\n   \"index\": 5,\n   \"value\": 100.02\n  },\n  {\n   \"index\": 6,\n   "
         "\"value\": 100.02\n  },\n  {\n   \"index\": 7,\n   \"value\": 100.02\n  }\n ]\n}"},
        {"GET", "/units", "", 400, kText, kNotOffered},
        {"POST", "/drawer/open", "", 200, kJson, kOk},
        {"POST", "/customer/display",
         "[{\"location\":1,\"message\":\"Buna ziua\"},{\"location\":2,\"message\":\"Total\"}]", 200,
         kJson, kOk},
        {"POST", "/reports/fmz?from=01-01-20&to=31-12-68", "", 200, kJson,
         "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": [\n  \"Z 0001\",\n  "
         "\"DD-MM-YY hh:mm:ss\",\n  \"BF 1\",\n  \"A 2.50\",\n  \"B 0.00\",\n  \"C 0.00\",\n  "
         "\"D 0.00\",\n  \"E 0.00\",\n  \"F 0.00\",\n  \"G 0.00\"\n ]\n}"},
        {"POST",
         "/reports/fmd?from=01-01-20T00:00:00&to=31-12-68T23:59:59&tip_actiune=listare&"
         "tip_document=raportz",
         "", 200, kJson,
         "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": [\n  {\n   \"numarZ\": "
         "\"1\",\n   \"numarBonFiscal\": \"1\",\n   \"dataRaportZ\": \"DD-MM-YY hh:mm:ss\",\n   "
         "\"continutDocument\": [\n    \"RAPORT Z\",\n    \"TVA 1 2.50\",\n    \"TVA 2 0.00\",\n "
         "   \"TVA 3 0.00\",\n    \"TVA 4 0.00\",\n    \"TVA 5 0.00\",\n    \"TVA 6 0.00\",\n    "
         "\"TVA 7 0.00\"\n   ]\n  }\n ]\n}"},
        {"POST", "/reports/fmd/bynumber?z=1&bf=1&tip_actiune=listare", "", 200, kJson,
         "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": {\n  \"numarZ\": \"1\",\n"
         "  \"numarBonFiscal\": \"10001\",\n  \"dataRaportZ\": \"DD-MM-YY hh:mm:ss\",\n  "
         "\"continutDocument\": [\n   \"MAGAZIN DEMO SRL\",\n   \"STR. PRINCIPALA 1\",\n   "
         "\"BUCURESTI\",\n   \"Paine 1.000 x 2.50 = 2.50\",\n   \"PLATA 0 2.50\",\n   \"TOTAL "
         "2.50\",\n   \"VA MULTUMIM\"\n  ]\n }\n}"},
    });
    // stop() gives the driver's exit code, or -2 when it has not ended within 60 s, so 0 stands
    // for an orderly exit in time.
    EXPECT_EQ(stop(*driver), 0);
}

TEST_F(HttpRoutes, EveryDaisyRouteAnswersItsEnvelope) {
    // The arguments before the device type repeat startDriver's defaults; they are there only to
    // reach it.
    auto driver = startDriver({{"embedded", true}}, {}, false, 3, "daisy");
    // Unlike kNotOffered, this refusal goes out as JSON, so it has no newline at its end.
    const std::string datecsOnly =
        "{\n \"statusCode\": 400,\n \"success\": false,\n \"errorMessages\": [\n  {\n   "
        "\"message\": \"Acest raport este disponibil doar pe echipamentele Datecs\"\n  }\n ]\n}";
    // The receipt is a row of the table here, and its reply holds only the total count. Two
    // products at 2.5 make 5 in cash, so the deposit of 12.5 gives 17.5 and the withdrawal of 2.5
    // leaves 15. As on the other device, the Z report has to come before the status rows, which
    // expect Z number 2 and a receipt count of 0.
    expectReplies({
        {"POST", "/receipts", saleReceipt({"Paine", "Lapte"}), 200, kJson,
         "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": {\n  "
         "\"numarTotalBonuriZ\": \"1\"\n }\n}"},
        {"POST", "/reports/x", "", 200, kJson, kOk},
        {"POST", "/reports/z", "", 200, kJson, kOk},
        {"POST", "/reports/ecr", "", 400, kText, kNotOffered},
        {"POST", "/reports/departments", "", 200, kJson, kOk},
        {"POST", "/reports/items/groups", "", 400, kText, kNotOffered},
        {"POST", "/reports/plu", "", 200, kJson, kOk},
        {"POST", "/reports/operators", "", 200, kJson, kOk},
        {"POST", "/reports/detailed/z?from=1&to=1", "", 200, kJson, kOk},
        {"POST", "/reports/summary/z?from=1&to=1", "", 200, kJson, kOk},
        {"POST", "/reports/detailed/date?from=01-03-26&to=02-03-26", "", 200, kJson, kOk},
        {"POST", "/reports/summary/date?from=01-03-26&to=02-03-26", "", 200, kJson, kOk},
        {"POST", "/money/deposit?amount=12.5", "", 200, kJson,
         "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": {\n  \"cashSum\": 17.5,\n  "
         "\"cashIn\": 12.5,\n  \"cashOut\": 0\n }\n}"},
        {"POST", "/money/withdraw?amount=2.5", "", 200, kJson,
         "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": {\n  \"cashSum\": 15,\n  "
         "\"cashIn\": 12.5,\n  \"cashOut\": 2.5\n }\n}"},
        {"GET", "/status", "", 200, kJson,
         "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": {\n  \"name\": \"Daisy "
         "eXpert SX\",\n  \"serialNumber\": \"DY200001\",\n  \"firmwareRevision\": "
         "\"ExpertSX01\",\n  \"firmwareDate\": \"15Jan25\",\n  \"currentDate\": \"DD-MM-YY "
         "hh:mm:ss\",\n  \"isZReportRequired\": false,\n  \"isFiscalized\": true,\n  "
         "\"isResident\": false,\n  \"isEmbedded\": true,\n  \"ecrMode\": \"Normal\",\n  "
         "\"logicNumber\": 1,\n  \"baudRate\": \"\",\n  \"connInterface\": \"\",\n  \"firm\": "
         "{\n   \"serialNumber\": \"DY200001\",\n   \"fiscalNumber\": \"4000200001\",\n   "
         "\"cif\": \"RO87654321\",\n   \"headerLineOne\": \"MAGAZIN DEMO SRL\",\n   "
         "\"headerLineTwo\": \"STR. PRINCIPALA 1\",\n   \"headerLines\": [\n    {\n     "
         "\"index\": 0,\n     \"text\": \"MAGAZIN DEMO SRL\"\n    },\n    {\n     \"index\": 1,\n "
         "    \"text\": \"STR. PRINCIPALA 1\"\n    },\n    {\n     \"index\": 2,\n     \"text\": "
         "\"BUCURESTI\"\n    }\n   ],\n   \"footerLines\": [\n    {\n     \"index\": 0,\n     "
         "\"text\": \"VA MULTUMIM\"\n    }\n   ]\n  },\n  \"vats\": [\n   {\n    \"index\": 1,\n "
         "   \"value\": 21\n   },\n   {\n    \"index\": 2,\n    \"value\": 11\n   },\n   {\n    "
         "\"index\": 3,\n    \"value\": 0\n   },\n   {\n    \"index\": 4,\n    \"value\": 100\n  "
         " }\n  ],\n  \"units\": [\n   {\n    \"index\": 1,\n    \"value\": \"BUC\"\n   },\n   "
         "{\n    \"index\": 2,\n    \"value\": \"KG\"\n   },\n   {\n    \"index\": 3,\n    "
         "\"value\": \"L\"\n   },\n   {\n    \"index\": 4,\n    \"value\": \"M\"\n   }\n  ],\n  "
         "\"driverVersion\": \"2.0.1 / 07.11.2026\"\n }\n}"},
        {"GET", "/status/network", "", 400, kText, kNotOffered},
        {"GET", "/status/lastsync", "", 400, kText,
         "{\n \"statusCode\": 400,\n \"success\": false,\n \"errorMessages\": [\n  {\n   "
         "\"message\": \"Functia este disponibila doar pentru casele de marcat Datecs\"\n  }\n "
         "]\n}\n"},
        {"GET", "/receipts/status", "", 200, kJson,
         "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": {\n  "
         "\"currentReceiptNumber\": 1,\n  \"currentZNumber\": 2,\n  \"receiptTotalCount\": 0,\n  "
         "\"zReportBlockDatetime\": null,\n  \"isReceiptIssuedAfterZReport\": null\n }\n}"},
        {"GET", "/receipts/header", "", 200, kJson, kHeaderLines},
        {"GET", "/receipts/footer", "", 200, kJson, kFooterLines},
        {"GET", "/vats", "", 200, kJson,
         "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": [\n  {\n   \"index\": 1,\n "
         "  \"value\": 21\n  },\n  {\n   \"index\": 2,\n   \"value\": 11\n  },\n  {\n   "
         "\"index\": 3,\n   \"value\": 0\n  },\n  {\n   \"index\": 4,\n   \"value\": 100\n  }\n "
         "]\n}"},
        {"GET", "/units", "", 200, kJson,
         "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": [\n  {\n   \"index\": 1,\n "
         "  \"value\": \"BUC\"\n  },\n  {\n   \"index\": 2,\n   \"value\": \"KG\"\n  },\n  {\n   "
         "\"index\": 3,\n   \"value\": \"L\"\n  },\n  {\n   \"index\": 4,\n   \"value\": "
         "\"M\"\n  }\n ]\n}"},
        {"POST", "/drawer/open", "", 200, kJson, kOk},
        {"POST", "/customer/display", "[{\"location\":0}]", 200, kJson, kOk},
        {"POST", "/reports/fmz?from=01-01-20&to=31-12-68", "", 400, kJson, datecsOnly},
        {"POST",
         "/reports/fmd?from=01-01-20T00:00:00&to=31-12-68T23:59:59&tip_actiune=listare&"
         "tip_document=raportz",
         "", 400, kJson, datecsOnly},
        {"POST", "/reports/fmd/bynumber?z=1&tip_actiune=listare", "", 400, kJson, datecsOnly},
    });
    EXPECT_EQ(stop(*driver), 0);
}

// Follows one receipt through the three places it leaves a trace: the request copy in executate/,
// the device's ledger and the response file in raspuns/.
TEST_F(HttpRoutes, ASaleReceiptIsCopiedPrintedAndAnsweredWithItsResponseFile) {
    auto driver = startDriver({{"embedded", true}});
    // Keys in any letter case, a key the format does not name, text after the receipt: the
    // copy is the body as it came, no larger.
    const std::string body =
        "{\"Products\":[{\"name\":\"Paine\",\"quantity\":2,\"price\":3.5,"
        "\"vat\":\"1\"}],\"payments\":[{\"paymentType\":\"Cash\"}],\"extra\":1} tail";
    auto reply = request("POST", "/receipts", {}, body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), kJson);
    EXPECT_EQ(reply.body, "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": {\n  "
                          "\"numarBonCurent\": \"1\",\n  \"numarRaportZ\": \"1\",\n  "
                          "\"numarTotalBonuriZ\": \"1\"\n }\n}");
    auto responses = files("raspuns", "bon_embedded_");
    ASSERT_THAT(responses, SizeIs(1));
    // The response file holds exactly what the client was sent, so shop software that lost the
    // reply can read it there.
    EXPECT_EQ(readFile(responses[0]), reply.body);
    auto copies = files("executate", "bon_embedded_");
    ASSERT_THAT(copies, SizeIs(1));
    // The copy and the response share one file name, which is what ties a request to its answer
    // across the two folders.
    EXPECT_EQ(copies[0].filename(), responses[0].filename());
    EXPECT_EQ(readFile(copies[0]), body);
    EXPECT_THAT(sim_->ledger("receipt_close"), SizeIs(1));
    EXPECT_EQ(stop(*driver), 0);
}

// Shop software that writes its JSON in CP1250 ("\xE3" for "a" with breve) gets its receipt:
// the byte reads as U+FFFD, and that is what the device is sent for the letter.
TEST_F(HttpRoutes, AProductNameInCp1250PrintsWithTheReplacementCharacter) {
    auto driver = startDriver({{"embedded", true}});
    // The space after each \xE3 also ends the escape: a hex escape takes in all hex digits that
    // follow, so a letter from a to f right behind it would become part of the byte's value.
    auto reply = request("POST", "/receipts", {}, saleReceipt({"Ciocolat\xE3 amar\xE3"}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_THAT(reply.body, HasSubstr("\"numarBonCurent\": \"1\""));
    auto sales = sim_->ledger("sale");
    ASSERT_THAT(sales, SizeIs(1));
    // The simulator shows the bytes it received one character each: U+FFFD is EF BF BD.
    EXPECT_EQ(sales[0]["name"], "Ciocolat\u00EF\u00BF\u00BD amar\u00EF\u00BF\u00BD");
    EXPECT_THAT(sim_->ledger("receipt_close"), SizeIs(1));
    // The request copy is the body as the shop sent it, its CP1250 bytes included.
    auto copies = files("executate", "bon_embedded_");
    ASSERT_THAT(copies, SizeIs(1));
    EXPECT_EQ(readFile(copies[0]), saleReceipt({"Ciocolat\xE3 amar\xE3"}));
    EXPECT_EQ(stop(*driver), 0);
}

TEST_F(HttpRoutes, AWrongMethodADeviceRefusalAndALinkFailureAreAnswered) {
    // The device time-out is 1 s, so that the silent device further down is given up on quickly.
    auto driver = startDriver({{"embedded", true}}, {}, false, 1);
    auto wrong = request("GET", "/reports/x");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.header("Content-Type"), kJson);
    EXPECT_EQ(wrong.body, "{\n \"statusCode\": 405,\n \"success\": false,\n \"errorMessages\": "
                          "[\n  {\n   \"message\": \"Metoda nu este permisa\"\n  }\n ]\n}");
    // HEAD is not taken as a GET: the route allows its one method and nothing else.
    EXPECT_EQ(request("HEAD", "/status").status, 405);

    // Command 69 is sent for both the X and the Z report. The device's own code comes back as
    // errorCode, next to the text the driver has for it, so the shop software can act on the code
    // without reading the message.
    fault({{"kind", "refuse"}, {"cmd", 69}, {"code", "-111024"}});
    auto refused = request("POST", "/reports/z");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body,
              "{\n \"statusCode\": 400,\n \"success\": false,\n \"errorMessages\": "
              "[\n  {\n   \"message\": \"Eroare in mod Inregistrare -  Au trecut 24 ore "
              "fara Raport Z!\",\n   \"errorCode\": \"-111024\"\n  }\n ]\n}");

    // The silence covers 20 commands, so a repeat of the report command gets no answer either and
    // the failure reaches the client.
    fault({{"kind", "silence"}, {"cmd", 69}, {"count", 20}});
    auto lost = request("POST", "/reports/x");
    EXPECT_EQ(lost.status, 400);
    // The link's own failure text, as the only message.
    EXPECT_THAT(lost.body,
                MatchesRegex("\\{\n \"statusCode\": 400,\n \"success\": false,\n "
                             "\"errorMessages\": \\[\n  \\{\n   \"message\": \"read tcp "
                             "[0-9.:]+-\\\\u003e[0-9.:]+: i/o timeout\"\n  \\}\n \\]\n\\}"));
    // The failed report must give the lock back, or the next request would find the device busy.
    EXPECT_THAT(logText(), HasSubstr("Receipt file unlocked for the next printing..."));
    EXPECT_EQ(stop(*driver), 0);
}

TEST_F(HttpRoutes, ADeviceLockedByAnotherProcessIsBusyUntilReleased) {
    auto driver = startDriver({{"embedded", true}}, {}, false, 1);
    // The lock belongs to the test process, so to the driver it looks like a second driver at work
    // on the same device.
    ForeignLock held(dir_);
    auto z = request("POST", "/reports/z");
    EXPECT_EQ(z.status, 400);
    EXPECT_EQ(z.body,
              "{\n \"statusCode\": 400,\n \"success\": false,\n \"errorMessages\": [\n "
              " {\n   \"message\": \"Bonul este in executie. Incercati din nou!\"\n  }\n ]\n}");
    // A receipt refused for the lock has its own message and goes out as text, while the report
    // above is answered in JSON. Both leave the device untouched, as the empty ledger and the
    // missing response file show.
    auto receipt = request("POST", "/receipts", {}, saleReceipt({"Paine"}));
    EXPECT_EQ(receipt.status, 400);
    EXPECT_EQ(receipt.header("Content-Type"), kText);
    EXPECT_EQ(receipt.body, "{\n \"statusCode\": 400,\n \"success\": false,\n "
                            "\"errorMessages\": [\n  {\n   \"message\": \"Timeout: Imprimanta este "
                            "ocupata de prea mult timp. Reincercati.\"\n  }\n ]\n}\n");
    // Refused before the lock is waited for, so at once.
    auto amount = request("POST", "/money/deposit?amount=NaN");
    // The amount's own error code, and not the busy message, shows that the check came first.
    EXPECT_EQ(amount.status, 400);
    EXPECT_THAT(amount.body, HasSubstr("\"errorCode\": \"-1011\""));
    EXPECT_TRUE(files("raspuns", "bon_embedded_").empty());
    EXPECT_THAT(sim_->ledger("report"), IsEmpty());
    EXPECT_TRUE(logged("error", "Exista deja un lock si trebuie sa se astepte pana la finalizarea "
                                "bonului de printat"));

    // The same driver works again once the lock is free, without a restart. One close in the
    // ledger means that the receipt refused earlier was dropped and not kept for later: only the
    // one posted now was printed.
    held.release();
    EXPECT_EQ(request("POST", "/reports/z").status, 200);
    EXPECT_EQ(request("POST", "/receipts", {}, saleReceipt({"Paine"})).status, 200);
    EXPECT_THAT(sim_->ledger("receipt_close"), SizeIs(1));
    EXPECT_EQ(stop(*driver), 0);
}

TEST_F(HttpRoutes, AClientThatLeavesWhileTheReceiptWaitsForTheLockOpensNothing) {
    // The long time-out keeps the receipt waiting for the lock until the client has left; a short
    // one could end the wait with the busy reply first.
    auto driver = startDriver({{"embedded", true}}, {}, false, 20);
    ForeignLock held(dir_);
    {
        HttpConnection c(port_);
        c.send(rawRequest(port_, "POST", "/receipts", {}, saleReceipt({"Asteptat"})));
        // The client may leave only after this line is logged. Leaving sooner would test a client
        // that was gone before the wait began.
        ASSERT_TRUE(driver->waitForErr("Trying to lock file for printing...")) << driver->err();
    }
    ASSERT_TRUE(driver->waitForErr("Client cancelled request while waiting for lock."))
        << driver->err();
    // The lock is freed only after the driver has noticed the departure, so the receipt had no
    // chance to start. The X report that follows shows that the driver can still take the lock and
    // use the device.
    held.release();
    EXPECT_EQ(request("POST", "/reports/x").status, 200);
    EXPECT_THAT(sim_->ledger("receipt_open"), IsEmpty());
    EXPECT_TRUE(files("raspuns", "bon_embedded_").empty());
    // The request copy is written before the wait for the lock, so it remains, while there is no
    // response file because nothing was printed.
    EXPECT_THAT(files("executate", "bon_embedded_"), SizeIs(1));
    EXPECT_EQ(stop(*driver), 0);
}

TEST_F(HttpRoutes, AClientThatLeavesBetweenTwoCommandsLeavesTheReceiptCancelled) {
    auto driver = startDriver({{"embedded", true}}, {}, false, 5);
    // Command 49 sells an item. Its answer is held for 1.5 s, within the 5 s time-out, which gives
    // the client time to leave while the driver waits for the first item and makes the delay no
    // link failure.
    fault({{"kind", "delay"}, {"cmd", 49}, {"ms", 1500}});
    {
        HttpConnection c(port_);
        c.send(rawRequest(port_, "POST", "/receipts", {}, saleReceipt({"Unu", "Doi", "Trei"})));
        // The simulator has the first item's frame but has not answered it yet. The connection
        // closes at the end of this block, so the driver learns of it before it sends the second
        // item.
        ASSERT_TRUE(waitForFrame(49));
    }
    ASSERT_TRUE(driver->waitForErr("Client disconnected during printing. Trying to cancel "
                                   "receipt..."))
        << driver->err();
    // The log line announces the attempt to cancel; the ledger shows that the device carried it
    // out, which takes a little longer.
    ASSERT_TRUE(waitFor([&] { return !sim_->ledger("receipt_cancel").empty(); }));
    auto receipts = ledgerReceipts(ledger());
    ASSERT_THAT(receipts, SizeIs(1));
    EXPECT_EQ(receipts[0].end, "cancelled");
    // The item under way when the client left is completed, and "Doi" and "Trei" are never sent.
    EXPECT_THAT(receipts[0].items, ElementsAre("Unu"));
    EXPECT_TRUE(files("raspuns", "bon_embedded_").empty());
    EXPECT_EQ(stop(*driver), 0);
}

TEST_F(HttpRoutes, AClientThatLeavesOnceTheCloseWentOutFindsItsReceiptKept) {
    auto driver = startDriver({{"embedded", true}}, {}, false, 5);
    // Command 56 closes the receipt. With its answer delayed, the client leaves when the close has
    // gone out but its result is not known to the driver yet. From there on a cancel is no longer
    // right, because the device may have printed the receipt.
    fault({{"kind", "delay"}, {"cmd", 56}, {"ms", 1500}});
    {
        HttpConnection c(port_);
        c.send(rawRequest(port_, "POST", "/receipts", {}, saleReceipt({"Inchis"})));
        ASSERT_TRUE(waitForFrame(56));
    }
    // No client is left to read the reply, so the response file is the sign that the driver has
    // finished the receipt.
    ASSERT_TRUE(waitFor([&] { return !files("raspuns", "bon_embedded_").empty(); }));
    auto responses = files("raspuns", "bon_embedded_");
    EXPECT_EQ(readFile(responses[0]),
              "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": {\n  "
              "\"numarBonCurent\": \"1\",\n  \"numarRaportZ\": \"1\",\n  \"numarTotalBonuriZ\": "
              "\"1\"\n }\n}");
    auto receipts = ledgerReceipts(ledger());
    ASSERT_THAT(receipts, SizeIs(1));
    EXPECT_EQ(receipts[0].end, "closed");
    // The shop software learns from the device that the receipt printed.
    auto status = json::parse(request("GET", "/receipts/status").body);
    EXPECT_EQ(status["content"]["receiptTotalCount"], 1);
    EXPECT_EQ(stop(*driver), 0);
}

TEST_F(HttpRoutes, ABulkRequestStopsAtTheReceiptTheDeviceRefuses) {
    auto driver = startDriver({{"embedded", true}});
    // Each receipt has one item, so the second command 49 is the item of the second receipt, and
    // that is the one refused.
    fault({{"kind", "refuse"}, {"cmd", 49}, {"nth", 2}, {"code", "-111008"}});
    std::string body = "[" + saleReceipt({"Unu"}, "a") + "," + saleReceipt({"Doi"}, "b") + "," +
                       saleReceipt({"Trei"}, "c") + "]";
    auto reply = request("POST", "/receipts/bulk", {}, body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.header("Content-Type"), kJson);
    // The first message names the receipt by position and uuid, the next ones give the device's
    // reason and say that the receipt was cancelled. "content" lists what was printed before, so
    // the shop software knows which receipts it must not send again.
    EXPECT_EQ(
        reply.body,
        "{\n \"statusCode\": 400,\n \"success\": false,\n \"errorMessages\": [\n  {\n   "
        "\"message\": \"Bonul 2 din 3 (uuid b) nu a fost tiparit. Bonurile tiparite inainte "
        "sunt in content, iar bonurile urmatoare nu au fost trimise la casa.\"\n  },\n  {\n   "
        "\"message\": \"Eroare in mod Inregistrare -  Plata incompleta\",\n   \"errorCode\": "
        "\"-111008\"\n  },\n  {\n   \"message\": \"Bonul nu s-a putut finaliza din cauza unei "
        "erori si acesta A FOST ANULAT!\"\n  }\n ],\n \"content\": [\n  {\n   \"uuid\": "
        "\"a\",\n   \"numarBonCurent\": \"1\",\n   \"numarRaportZ\": \"1\",\n   "
        "\"numarTotalBonuriZ\": \"1\"\n  }\n ]\n}");
    auto receipts = ledgerReceipts(ledger());
    // Two receipts on the device and not three: the first closed, the refused one cancelled, the
    // third never opened. Both that were tried have a response file.
    ASSERT_THAT(receipts, SizeIs(2));
    EXPECT_EQ(receipts[0].end, "closed");
    EXPECT_EQ(receipts[1].end, "cancelled");
    EXPECT_THAT(files("raspuns", "bon_embedded_"), SizeIs(2));

    // The numbers go on at 2 and 3, so the cancelled receipt used up none. A receipt sent without
    // a uuid has no "uuid" key in its entry.
    auto all = request("POST", "/receipts/bulk", {},
                       "[" + saleReceipt({"Patru"}, "d") + "," + saleReceipt({"Cinci"}) + "]");
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(all.body,
              "{\n \"statusCode\": 200,\n \"success\": true,\n \"content\": [\n  {\n   "
              "\"uuid\": \"d\",\n   \"numarBonCurent\": \"2\",\n   \"numarRaportZ\": \"1\",\n   "
              "\"numarTotalBonuriZ\": \"2\"\n  },\n  {\n   \"numarBonCurent\": \"3\",\n   "
              "\"numarRaportZ\": \"1\",\n   \"numarTotalBonuriZ\": \"3\"\n  }\n ]\n}");
    EXPECT_EQ(stop(*driver), 0);
}

TEST_F(HttpRoutes, BodiesOverTheirLimitAreRefusedAndSendNothing) {
    // The connection time-out is also the server's read limit: 12 MB bodies get 20 s.
    auto driver = startDriver({{"embedded", true}}, {}, false, 20);
    // 12.5 * 1024 * 1024 bytes, although the messages speak of 12 MB. A body of exactly this size
    // is accepted and one byte more is refused.
    constexpr size_t kLimit = 13107200;
    // Puts spaces in front of the last bracket, so the text stays valid JSON and its size is
    // exact. The wanted size must not be below the text's own, as the unsigned difference would
    // wrap around to a huge count.
    auto padded = [](std::string json, size_t size) {
        json.insert(json.size() - 1, size - json.size(), ' ');
        return json;
    };
    std::string list = "[" + saleReceipt({"Limita"}) + "]";
    auto fits = request("POST", "/receipts/bulk", {}, padded(list, kLimit));
    EXPECT_EQ(fits.status, 200) << fits.body;
    struct Case {
        std::string target, body, message;
    } cases[] = {
        {"/receipts/bulk", padded(list, kLimit + 1),
         "Cererea depaseste 12 MB. Trimiteti mai putine bonuri intr-o cerere."},
        {"/receipts", padded(saleReceipt({"Prea mare"}), kLimit + 1), "Cererea depaseste 12 MB."},
        {"/customer/display", padded("[{\"location\":0}]", kLimit + 1), "Cererea depaseste 12 MB."},
    };
    // Valid JSON one byte too long, so size is the only reason to refuse it. The bulk route adds
    // the advice to send fewer receipts.
    for (const auto &c : cases) {
        auto reply = request("POST", c.target, {}, c.body);
        EXPECT_EQ(reply.status, 413) << c.target;
        EXPECT_EQ(reply.header("Content-Type"), kText) << c.target;
        EXPECT_EQ(reply.body, "{\n \"statusCode\": 413,\n \"success\": false,\n "
                              "\"errorMessages\": [\n  {\n   \"message\": \"" +
                                  c.message + "\"\n  }\n ]\n}\n")
            << c.target;
    }
    // The one receipt and the one request copy are those of the body that fitted. The oversized
    // ones reached neither the device nor executate/.
    EXPECT_THAT(sim_->ledger("receipt_open"), SizeIs(1));
    EXPECT_THAT(sim_->ledger("display"), IsEmpty());
    EXPECT_THAT(files("executate", "bon_embedded_"), SizeIs(1));
    EXPECT_EQ(stop(*driver), 0);
}

// A hundred receipts cost the device a minute.
class SlowHttpRoutes : public HttpRoutes {};

// The device closed the receipt and dropped the connection with the answer, within the
// reconnect gate and with a time-out shorter than it: the close goes out again once the gate
// opens, the device answers it from its cache, and the reply says printed. Waits out the gate.
TEST_F(SlowHttpRoutes, AReceiptWhoseCloseAnswerWentWithTheConnectionIsRepliedPrinted) {
    auto driver = startDriver({{"embedded", true}}, {}, false, 2);
    // With "after" the device carries out the close first and drops the connection then, so the
    // receipt is printed but the driver has no answer. Treating that as a failure would lead the
    // shop to sell the same goods twice.
    fault({{"kind", "drop"}, {"cmd", 56}, {"mode", "fin"}, {"when", "after"}});
    auto reply = request("POST", "/receipts", {}, saleReceipt({"Pierdut"}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_THAT(reply.body, HasSubstr("\"numarBonCurent\": \"1\""));
    auto receipts = ledgerReceipts(ledger());
    ASSERT_THAT(receipts, SizeIs(1));
    EXPECT_EQ(receipts[0].end, "closed");
    // The close went out twice but was carried out once: the repeat was answered from the device's
    // cache and added nothing to the ledger.
    EXPECT_THAT(sim_->ledger("receipt_close"), SizeIs(1));
    EXPECT_EQ(stop(*driver), 0);
}

// The same for a deposit and for the X and Z reports: the device ran each, so the reply says
// done and each is held once.
TEST_F(SlowHttpRoutes, AOneShotCommandWhoseAnswerWentWithTheConnectionIsRepliedDone) {
    auto driver = startDriver({{"embedded", true}}, {}, false, 2);
    // The X and Z reports share command 69 and the ledger's "report" entries, so they are told
    // apart by kind. The empty kind of the deposit accepts each cash_in entry.
    const struct {
        std::string target;
        int command;
        std::string op, kind;
    } cases[] = {
        {"/money/deposit?amount=12.5", 70, "cash_in", ""},
        {"/reports/x", 69, "report", "X"},
        {"/reports/z", 69, "report", "Z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        // Set anew for each case, so that each command loses its own answer and connection.
        fault({{"kind", "drop"}, {"cmd", c.command}, {"mode", "fin"}, {"when", "after"}});
        auto reply = request("POST", c.target);
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_THAT(reply.body, HasSubstr("\"success\": true"));
        // When the Z report is checked, the ledger also holds the X report of the case before.
        // Counting by kind gives 1 for each, where the plain number of entries would be 2.
        int done = 0;
        for (const auto &entry : sim_->ledger(c.op))
            done += c.kind.empty() || entry.value("kind", "") == c.kind;
        EXPECT_EQ(done, 1);
    }
    EXPECT_EQ(stop(*driver), 0);
}

TEST_F(SlowHttpRoutes, TwentyClientsPostingAHundredReceiptsGetEachPrintedOnce) {
    // All clients compete for one device, so most of them wait in line. The 120 s time-out is
    // meant to outlast that queue, and the clients' own limit of 240 s is longer still, so the
    // driver's answer comes before a client gives up.
    auto driver = startDriver({{"embedded", true}}, {}, false, 120);
    constexpr int kClients = 20, kEach = 5;
    struct Reply {
        std::string item;
        int status = 0;
        std::string body;
    };
    // Sized in full before the threads start and not resized after, so each thread can write its
    // own elements without a lock.
    std::vector<Reply> replies(kClients * kEach);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < kEach; ++i) {
                // Client 3's request 2 goes to element 3 * 5 + 2 = 17, a place no other request
                // uses. Its item "C3R2" is just as unique, and serves as the key that matches the
                // reply to the ledger.
                Reply &r = replies[c * kEach + i];
                r.item = "C" + std::to_string(c) + "R" + std::to_string(i);
                // A client that waits as long as the driver may make it wait.
                HttpConnection conn(port_);
                conn.send(rawRequest(port_, "POST", "/receipts", {}, saleReceipt({r.item}), true));
                // With no reply in time the status stays 0, which the check for 400 below reports
                // as a failure.
                if (auto reply = conn.read(240s)) {
                    r.status = reply->status;
                    r.body = reply->body;
                }
            }
        });
    for (auto &t : clients)
        t.join();

    // Counts the closed receipts of each item. Reading an item that was not printed gives 0, since
    // the map adds a missing key with that value. Each receipt must hold exactly one item, or two
    // clients' sales would have been mixed.
    std::map<std::string, int> closed;
    for (const auto &receipt : ledgerReceipts(ledger())) {
        EXPECT_THAT(receipt.items, SizeIs(1));
        if (receipt.end == "closed")
            for (const auto &item : receipt.items)
                ++closed[item];
    }
    int printed = 0;
    // The reply and the device must agree both ways: a 200 stands for exactly one closed receipt,
    // a refusal for none. So a client may send a refused receipt again without printing it twice.
    for (const auto &r : replies) {
        if (r.status == 200) {
            ++printed;
            EXPECT_EQ(closed[r.item], 1) << r.item;
            EXPECT_THAT(r.body, HasSubstr("\"numarBonCurent\"")) << r.item;
        } else {
            // Refused with its reason, and not printed.
            EXPECT_EQ(r.status, 400) << r.item << ": " << r.body;
            EXPECT_THAT(r.body, HasSubstr("\"message\"")) << r.item;
            EXPECT_EQ(closed[r.item], 0) << r.item;
        }
    }
    // Compares the totals as well, so a close that belongs to none of the replies would also be
    // noticed.
    EXPECT_EQ(static_cast<int>(sim_->ledger("receipt_close").size()), printed);
    // A response file exists for each of the hundred requests, whether printed or refused.
    EXPECT_THAT(files("raspuns", "bon_embedded_"), SizeIs(replies.size()));
    EXPECT_EQ(stop(*driver), 0);
}

} // namespace
