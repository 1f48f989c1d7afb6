// Running receipt files against the scripted fake device: what is sent, in which order, and
// what the result says, for each kind of job and each failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "receipt_fixture.h"

namespace morvane::receipt {
namespace {

using device::DeviceFamily;
using testing::Answer;
using testing::daisyRefusal;
using testing::datecsRefusal;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ReceiptFixture;
using testing::silence;

// The sale lines the tests combine: bread is 2 x 2.50 = 5.00, milk 4.00 and water 3.00. Bread and
// water share VAT rate 1 and milk has rate 2, which decides the departments on Daisy.
const std::string kBread = "S,1,______,_,__;Paine;2.5;2;1;1;1;0;0;;\n";
const std::string kMilk = "S,1,______,_,__;Lapte;4;1;1;1;2;0;0;;\n";
const std::string kWater = "S,1,______,_,__;Apa;3;1;1;1;1;0;0;;\n";
const std::string kCash = "T,1,______,_,__;0;20;\n";

// Just the answer text of each line, in file order.
std::vector<std::string> responses(const InformatiiBonFinalizat &r) {
    std::vector<std::string> out;
    for (const auto &c : r.ListaComenzi)
        out.push_back(c.comandaRaspuns);
    return out;
}

TEST(Execution, OneInvalidLineSendsNothingAndRepeatsTheLine) {
    ReceiptFixture f;
    std::string file;
    // Nine good lines put the bad one at number 10, and the payment makes eleven.
    for (int i = 0; i < 9; ++i)
        file += kBread;
    file += "S,1,______,_,__;Rau;2.5;2;1;1;9;0;0;;\n";
    auto r = f.run(file + kCash);
    EXPECT_TRUE(f.link.device.requests().empty());
    ASSERT_EQ(r.ListaComenzi.size(), 11u);
    // The blanks in the line's header are filled with the device, the line number and Er, and the
    // reason is added at the end.
    EXPECT_EQ(r.ListaComenzi[9].comandaRaspuns,
              "S,1,XY123456,10,Er;Rau;2.5;2;1;1;9;0;0;;TVA_INCORECT");
    EXPECT_EQ(r.Observatii, r.ListaComenzi[9].comandaRaspuns);
    // The other ten lines stay marked valid even though the bad one kept them from being sent.
    EXPECT_EQ(std::count_if(r.ListaComenzi.begin(), r.ListaComenzi.end(),
                            [](const auto &c) { return c.esteComandaValida; }),
              10);
    EXPECT_FALSE(r.BonExecutatCuSucces);
    // The file still counts as a sale when it is refused, since that follows from its lines and
    // not from the outcome.
    EXPECT_TRUE(r.BonVanzare);
}

TEST(Execution, NothingToSendSucceeds) {
    // Empty text, comments, blank lines and the D, F and h lines lead to no command, and a job
    // without commands is a success.
    for (std::string file : {"", "# doar comentarii\n;\n\n", "D,1,______,_,__;;\nF;x\nh"}) {
        ReceiptFixture f;
        auto r = f.run(file);
        EXPECT_TRUE(r.BonExecutatCuSucces) << file;
        EXPECT_TRUE(r.Observatii.empty());
        EXPECT_TRUE(f.link.device.requests().empty());
        // With no receipt closed there are no numbers to report.
        EXPECT_FALSE(r.InformatiiNumarBon.has_value());
    }
}

TEST(Execution, DatecsSaleOpensSendsClosesAndReadsTheNumbers) {
    ReceiptFixture f;
    auto r =
        f.run(kBread + "C,1,______,_,__;1;10;\n" + kMilk + "P,1,______,_,__;Multumim;\n" + kCash);
    EXPECT_TRUE(r.BonExecutatCuSucces) << r.Observatii;
    // 76 asks whether a receipt is open, 48 opens, 49 sells, 54 prints text, 53 pays and 56
    // closes. The C line has no command of its own.
    EXPECT_THAT(f.commands(), ElementsAre(76, 48, 49, 49, 54, 53, 56));
    EXPECT_EQ(f.requests(48)[0].data, "1\t8356\t1\t\t\t");
    // The C line is folded into the sale: its 1;10 is sent as the fields 2 and 10.00. The price
    // gets two decimals and the quantity three.
    EXPECT_EQ(f.requests(49)[0].data, "Paine\t1\t2.50\t2.000\t2\t10.00\t1\tBUC\t");
    ASSERT_TRUE(r.InformatiiNumarBon.has_value());
    EXPECT_EQ(*r.InformatiiNumarBon, (InformatiiNumarBon{"", "17", "42", "5"}));
    // The C line is listed too, although it went out as part of the bread.
    EXPECT_EQ(r.ListaComenzi.size(), 5u);
    for (const auto &line : responses(r))
        EXPECT_THAT(line, HasSubstr(",Ok;"));
    // The lines' commands took their numbers at validation, before the open command.
    auto sale = f.requests(49)[0].seq, open = f.requests(48)[0].seq;
    EXPECT_NE(sale, open);
    // Sequence numbers wrap within 223 values, so 223 is added to keep the difference from going
    // negative: a sale at 220 and an open at 2 give (2 - 220 + 223) % 223 = 5.
    EXPECT_EQ((open - sale + 223) % 223, 5) << "S, S, P, T, then the open-receipt probe";
}

TEST(Execution, DatecsInvoiceCarriesTheCustomerCodeInTheOpenCommand) {
    ReceiptFixture f;
    f.info.EcrMode.value = 1;
    auto r = f.run("K,1,______,_,__;RO123456;\n" + kBread + kCash);
    EXPECT_TRUE(r.BonExecutatCuSucces);
    EXPECT_EQ(f.requests(48)[0].data, "1\t8356\t1\tI\tRO123456\t");
    EXPECT_THAT(f.commands(), ElementsAre(76, 48, 49, 53, 56));
    // Outside mode Normal only the receipt number is read.
    EXPECT_EQ(*r.InformatiiNumarBon, (InformatiiNumarBon{"", "17", "", ""}));
}

TEST(Execution, DaisySaleProgramsDepartmentsAndArticlesFirst) {
    ReceiptFixture f(DeviceFamily::Daisy);
    auto r = f.run("K,1,______,_,__;RO99;\n" + kBread + kWater + kWater + kMilk + kCash);
    EXPECT_TRUE(r.BonExecutatCuSucces) << r.Observatii;
    // Department 131 is programmed twice, not four times: bread and both waters share one and milk
    // needs another. Articles (107) are programmed for each sale line, the repeated water
    // included, and all of this comes before the open (48).
    EXPECT_THAT(f.commands(),
                ElementsAre(76, 152, 131, 107, 107, 107, 131, 107, 48, 57, 58, 58, 58, 58, 53, 56));
    EXPECT_EQ(f.requests(152)[0].data, "PRO99");
    EXPECT_EQ(f.requests(131)[0].data, "P11,Departament 11\r1,0,9,1");
    EXPECT_EQ(f.requests(131)[1].data, "P21,Departament 21\r2,0,9,1");
    EXPECT_EQ(f.requests(48)[0].data, "1,8356");
    std::set<std::string> plus;
    auto articles = f.requests(107);
    auto sales = f.requests(58);
    for (size_t i = 0; i < articles.size(); ++i) {
        // The article number starts after two leading characters and runs to the first comma: with
        // the comma at index 7 it is the five characters from index 2.
        std::string plu = articles[i].data.substr(2, articles[i].data.find(',') - 2);
        plus.insert(plu);
        // The two extra characters are the plus sign before the number and the star after it.
        EXPECT_EQ(sales[i].data.substr(0, plu.size() + 2), "+" + plu + "*");
        // Entry 0 is the K line, so the article of sale i belongs to entry i + 1.
        EXPECT_EQ(r.ListaComenzi[i + 1].produsVandut->id, std::stoll(plu));
    }
    EXPECT_EQ(plus.size(), 4u) << "each article its own number";
    EXPECT_EQ(articles[0].data.substr(articles[0].data.find(',')), ",1,Paine\r,11,1");
    EXPECT_EQ(*r.InformatiiNumarBon, (InformatiiNumarBon{"", "", "", "5"}));
}

TEST(Execution, DaisyArticleRetriedOnError93) {
    ReceiptFixture f(DeviceFamily::Daisy);
    // Queued answers are used up first and the default answer takes over, so the third attempt
    // succeeds.
    f.queued[107] = {daisyRefusal(93), daisyRefusal(93)};
    auto r = f.run(kBread + kCash);
    EXPECT_TRUE(r.BonExecutatCuSucces) << r.Observatii;
    EXPECT_EQ(f.requests(107).size(), 3u);
    auto last = f.requests(107).back().data;
    // The sale must use the number from the accepted attempt, as the earlier ones were refused.
    EXPECT_EQ(f.requests(58)[0].data, "+" + last.substr(2, last.find(',') - 2) + "*2.000@2.50");
}

TEST(Execution, DaisyArticleFailureStopsBeforeOpeningAndListsEveryLine) {
    struct Case {
        std::vector<Answer> answers;
        size_t attempts;
    };
    // Error 93 is tried again up to ten times; any other refusal, here 21, ends the run at the
    // first attempt.
    for (const auto &c : std::vector<Case>{{std::vector<Answer>(10, daisyRefusal(93)), 10},
                                           {{daisyRefusal(21)}, 1}}) {
        ReceiptFixture f(DeviceFamily::Daisy);
        f.queued[107] = c.answers;
        auto r = f.run(kBread + kCash);
        EXPECT_FALSE(r.BonExecutatCuSucces);
        EXPECT_TRUE(r.BonVanzare);
        EXPECT_EQ(f.requests(107).size(), c.attempts);
        // The articles come before the open, so there is no receipt to cancel.
        EXPECT_TRUE(f.requests(48).empty());
        EXPECT_EQ(r.Observatii, c.attempts == 10 ? "Raportul pe articole PLU nu a fost resetat"
                                                 : "Valoarea este in afara limitelor permise");
        // The payment line is listed too, though its turn never came.
        EXPECT_EQ(r.ListaComenzi.size(), 2u);
    }
}

TEST(Execution, DaisyDepartmentFailureIsProgrammedAgainForTheNextArticle) {
    ReceiptFixture f(DeviceFamily::Daisy);
    // Only the first department command is refused. The bread's article is programmed all the
    // same, and the department is not taken as done.
    f.queued[131] = {daisyRefusal(21)};
    auto r = f.run(kBread + kWater + kCash);
    EXPECT_TRUE(r.BonExecutatCuSucces);
    // The water belongs to the same department, so a second 131 here shows that the failed one was
    // tried again.
    EXPECT_THAT(f.commands(), ElementsAre(76, 131, 107, 131, 107, 48, 58, 58, 53, 56));
}

TEST(Execution, TotalLinesMustBePresentAndInOrder) {
    struct Case {
        std::string totals;
        bool accepted;
    };
    for (const auto &c :
         std::vector<Case>{{"", false},
                           {"T,1,______,_,__;0;\nT,1,______,_,__;1;20.00;\n", false},
                           {"T,1,______,_,__;1;20.00;\nT,1,______,_,__;0;\n", true},
                           {"T,1,______,_,__;\n", true}}) {
        ReceiptFixture f;
        auto r = f.run(kBread + kMilk + c.totals);
        EXPECT_EQ(r.BonExecutatCuSucces, c.accepted) << c.totals;
        if (c.accepted)
            continue;
        EXPECT_EQ(r.Observatii,
                  "Totalul de bon nu este trecut ori este trecut in ordine incorecta");
        EXPECT_TRUE(f.link.device.requests().empty());
        // The two sale lines, plus the two totals where the case has them.
        EXPECT_EQ(r.ListaComenzi.size(), 2u + (c.totals.empty() ? 0 : 2)) << "every line listed";
    }
}

TEST(Execution, TotalsCheckRefusesAShortPaymentWhenAsked) {
    ReceiptFixture f;
    f.config.General->PrevalidareValoareBon = true;
    // The goods come to 5.00 + 4.00 = 9.00, and the payment is one hundredth short.
    auto r = f.run(kBread + kMilk + "T,1,______,_,__;0;8.99;\n");
    EXPECT_FALSE(r.BonExecutatCuSucces);
    EXPECT_EQ(r.Observatii,
              "Totalul de incasat al bonului specificat in fisier (8.99) nu coincide cu valoarea "
              "produselor de pe acesta (9.00). Va rugam reincercati sa retrimiteti bonul fara a "
              "specifica totalul in comanda de Total.");
    EXPECT_TRUE(f.link.device.requests().empty());
    EXPECT_EQ(r.ListaComenzi.size(), 3u);

    ReceiptFixture off;
    auto sent = off.run(kBread + kMilk + "T,1,______,_,__;0;8.99;\n");
    EXPECT_TRUE(sent.BonExecutatCuSucces) << "without the check the device decides";
    // The short amount goes out as written in the file.
    EXPECT_EQ(off.requests(53)[0].data, "0\t8.99\t");
}

TEST(Execution, DeviceRefusalCancelsAndLaterLinesAreNotSent) {
    for (bool withNumbers : {false, true}) {
        ReceiptFixture f;
        f.config.General->RaspundeCuNrEroareInFisierRaspuns = withNumbers;
        // Two sales are accepted and the third, the water, is refused.
        f.queued[49] = {Answer{"0\t"}, Answer{"0\t"}, datecsRefusal("-111008")};
        auto r = f.run(kBread + kMilk + kWater + kBread + kMilk + kCash);
        // The third 49 is followed at once by the cancel (60); the two later sales and the payment
        // are missing.
        EXPECT_THAT(f.commands(), ElementsAre(76, 48, 49, 49, 49, 60));
        EXPECT_FALSE(r.BonExecutatCuSucces);
        // The error belongs to one line and is told there, not in the general remark.
        EXPECT_TRUE(r.Observatii.empty());
        EXPECT_FALSE(r.InformatiiNumarBon.has_value());
        auto lines = responses(r);
        ASSERT_EQ(lines.size(), 6u);
        // The setting adds the code to Er; the device's text is added at the end of the line
        // either way.
        EXPECT_EQ(lines[2], std::string("S,1,XY123456,3,") + (withNumbers ? "Er-111008" : "Er") +
                                ";Apa;3;1;1;1;1;0;0;;" +
                                "Eroare in mod Inregistrare -  Plata incompleta");
        for (size_t i : {0, 1, 3, 4, 5})
            EXPECT_THAT(lines[i], HasSubstr(",Ok;")) << i;
    }
}

TEST(Execution, DaisyRefusalCarriesTheAnswerCode) {
    ReceiptFixture f(DeviceFamily::Daisy);
    f.config.General->RaspundeCuNrEroareInFisierRaspuns = true;
    // The payment is refused, so the receipt is already open with the bread on it.
    f.queued[53] = {daisyRefusal(5)};
    auto r = f.run(kBread + kCash);
    EXPECT_FALSE(r.BonExecutatCuSucces);
    EXPECT_EQ(r.ListaComenzi[1].comandaRaspuns, "T,1,XY123456,2,ErF;0;20;");
    // 130 is the cancel on Daisy, where Datecs uses 60.
    EXPECT_EQ(f.commands().back(), 130);
}

// A line the device may have run without answering: nothing after it is sent, the cancel
// neither; the run says its outcome is unknown.
TEST(Execution, MissingAnswerAfterTheOpenStopsWithoutACancel) {
    ReceiptFixture f;
    // One answer is queued, for the first sale. From the second on, each 49 reaches the default
    // below and gets silence, repeats included.
    f.queued[49] = {Answer{"0\t"}};
    f.byDefault = [&f](const device::testing::Request &q) {
        if (q.cmd == 49)
            return silence();
        // Other commands keep their usual answers, so a cancel or a payment would succeed if it
        // were sent.
        return f.defaultAnswer(q);
    };
    auto r = f.run(kBread + kMilk + kWater + kCash);
    EXPECT_FALSE(r.BonExecutatCuSucces);
    EXPECT_TRUE(r.RezultatNecunoscut);
    EXPECT_FALSE(r.Observatii.empty());
    // A cancel (60) would be a guess about a receipt whose last line may have been printed.
    EXPECT_TRUE(f.requests(60).empty());
    EXPECT_TRUE(f.requests(56).empty());
    EXPECT_TRUE(f.requests(53).empty());
}

TEST(Execution, AReceiptLeftOpenIsClosedFirst) {
    ReceiptFixture f;
    // The 1 after the status says that a receipt is open, so the run cancels it before its own
    // open.
    f.queued[76] = {Answer{"0\t1\t"}};
    auto r = f.run(kBread + kCash);
    EXPECT_TRUE(r.BonExecutatCuSucces);
    EXPECT_THAT(f.commands(), ElementsAre(76, 60, 48, 49, 53, 56));

    ReceiptFixture nonFiscal;
    nonFiscal.queued[76] = {Answer{"0\t1\t"}};
    // A refused cancel means the open receipt is not a fiscal one, so the run closes it with 39
    // and then goes on.
    nonFiscal.queued[60] = {datecsRefusal("-111016")};
    nonFiscal.run(kBread + kCash);
    EXPECT_THAT(nonFiscal.commands(), ElementsAre(76, 60, 39, 48, 49, 53, 56));
}

TEST(Execution, DatecsOpenRefusedForAReceiptLeftOpen) {
    ReceiptFixture f;
    // The query said nothing was open, yet the device refuses the open because of an earlier
    // receipt. The run cancels that one and stops, leaving the file to be sent again.
    f.queued[48] = {datecsRefusal("-111015")};
    auto r = f.run(kBread + kCash);
    EXPECT_FALSE(r.BonExecutatCuSucces);
    EXPECT_EQ(r.Observatii,
              "bon anterior deschis, acesta s-a anulat, trebuie retrimis bonul catre casa");
    EXPECT_THAT(f.commands(), ElementsAre(76, 48, 60));
    EXPECT_EQ(r.ListaComenzi.size(), 2u) << "every line listed although none was sent";

    ReceiptFixture other;
    // For another refusal nothing was left open, so no cancel follows and the remark is the
    // device's own text.
    other.queued[48] = {datecsRefusal("-111024")};
    auto refused = other.run(kBread + kCash);
    EXPECT_EQ(refused.Observatii, device::DeviceErrorText("-111024"));
    EXPECT_THAT(other.commands(), ElementsAre(76, 48));
}

TEST(Execution, RefusedCloseCancelsTheReceipt) {
    ReceiptFixture f;
    // Every line was accepted by then, so the error is not tied to a line and goes to the general
    // remark.
    f.queued[56] = {datecsRefusal("-111008")};
    auto r = f.run(kBread + kCash);
    EXPECT_FALSE(r.BonExecutatCuSucces);
    EXPECT_EQ(r.Observatii, "Eroare in mod Inregistrare -  Plata incompleta");
    // A refused close leaves the receipt open, hence the cancel at the end.
    EXPECT_THAT(f.commands(), ElementsAre(76, 48, 49, 53, 56, 60));
    EXPECT_FALSE(r.InformatiiNumarBon.has_value());
}

TEST(Execution, TextAndBarcodeLinesMakeANonFiscalReceipt) {
    ReceiptFixture f;
    auto r = f.run("P,1,______,_,__;Salut;\nW,1,______,_,__;b;Titlu;\n"
                   "Q,1,______,_,__;1;12345670;\n");
    EXPECT_TRUE(r.BonExecutatCuSucces);
    EXPECT_FALSE(r.BonVanzare);
    // Both the P and the W line print with 42 here, whereas text inside a fiscal receipt goes out
    // as 54. 38 and 39 open and close around them.
    EXPECT_THAT(f.commands(), ElementsAre(76, 38, 42, 42, 84, 39));
    // The text is followed by seven empty fields, each ended by its tab.
    EXPECT_EQ(f.requests(42)[0].data, "Salut" + std::string(7, '\t'));

    ReceiptFixture unclosed;
    // The line was printed, but a receipt that cannot be closed still makes the run fail.
    unclosed.queued[39] = {datecsRefusal("-111016")};
    auto failed = unclosed.run("P,1,______,_,__;Salut;\n");
    EXPECT_FALSE(failed.BonExecutatCuSucces);
    EXPECT_EQ(failed.Observatii, "Bonul nefiscal nu a putut fi inchis");
}

TEST(Execution, StandAloneOperationsOpenNothing) {
    ReceiptFixture f;
    // The X line makes this a job outside any receipt: there is no query and no open, and the P
    // line goes as 54 instead of 42.
    auto r = f.run("P,1,______,_,__;Salut;\nX,1,______,_,__;;\n");
    EXPECT_TRUE(r.BonExecutatCuSucces);
    EXPECT_THAT(f.commands(), ElementsAre(54, 69));

    ReceiptFixture refused;
    // The cash deposit is refused first, so the V line is not sent and keeps its Ok.
    refused.queued[70] = {datecsRefusal("-111025")};
    auto cash = refused.run("I,1,______,_,__;1;50;\nV,1,______,_,__;1;Multumim;\n");
    EXPECT_FALSE(cash.BonExecutatCuSucces);
    EXPECT_THAT(refused.commands(), ElementsAre(70)) << "no cancel outside a receipt";
    EXPECT_THAT(cash.ListaComenzi[1].comandaRaspuns, HasSubstr(",Ok;"));
}

} // namespace
} // namespace morvane::receipt
