// The commands of the local API that are built without the device, and the readers of
// answers that need no exchange.
#include <gtest/gtest.h>

#include "morvane/receipt/sale_validate.h"
#include "morvane/util/dates.h"
#include "sale_test_support.h"

namespace morvane::receipt {
namespace {

using testing::saleConfig;

// The parts of a command these tests compare, as one value, so that a single EXPECT_EQ covers
// number, payload and the internal flag.
struct Built {
    int cmd;
    std::string data;
    bool internal = false;
    bool operator==(const Built &) const = default;
};
// Found by gtest when a comparison fails; PrintToString shows the tabs of a payload as escapes.
void PrintTo(const Built &s, std::ostream *os) {
    *os << s.cmd << " " << ::testing::PrintToString(s.data) << (s.internal ? " internal" : "");
}
Built sent(const device::Command &c) { return {c.cmdID, c.data.value_or("<none>"), c.isInternal}; }

struct Devices {
    // The configs stand before the receipts because members are built in declaration order and the
    // receipts are given their addresses. The receipts get null for their first two arguments, so
    // these tests can use just the calls that need neither.
    Config datecsCfg = saleConfig(true), daisyCfg = saleConfig(false);
    WebReceipt datecs{nullptr, nullptr, &datecsCfg};
    WebReceipt daisy{nullptr, nullptr, &daisyCfg};
};

TEST(ReportCommands, FiscalMemoryByZNumbers) {
    Devices d;
    // On Datecs the detailed flag is the first field, 1 or 0, and each field ends with a tab.
    EXPECT_EQ(sent(d.datecs.generateDetailedZReportCommand(3, 7, true)), (Built{95, "1\t3\t7\t"}));
    // Both 0 and -1 leave their field empty on Datecs.
    EXPECT_EQ(sent(d.datecs.generateDetailedZReportCommand(0, -1, false)), (Built{95, "0\t\t\t"}));
    // Daisy has no flag field: the command number tells detailed (73) from short (95), and a zero
    // is written out as 0.
    EXPECT_EQ(sent(d.daisy.generateDetailedZReportCommand(3, 7, true)), (Built{73, "3,7"}));
    EXPECT_EQ(sent(d.daisy.generateDetailedZReportCommand(0, 0, false)), (Built{95, "0,0"}));
}

TEST(ReportCommands, FiscalMemoryByDates) {
    Devices d;
    EXPECT_EQ(sent(d.datecs.generateDetailedDateReportCommand("01-03-25", "15-03-25", true)),
              (Built{94, "1\t01-03-25\t15-03-25\t"}));
    // Daisy takes the dates without dashes, 15-03-25 becoming 150325, and again the command number
    // carries the flag: 79 short, 94 detailed.
    EXPECT_EQ(sent(d.daisy.generateDetailedDateReportCommand("01-03-25", "15-03-25", false)),
              (Built{79, "010325,150325"}));
    EXPECT_EQ(d.daisy.generateDetailedDateReportCommand("1-3-25", "15-03-25", true).cmdID, 94);
    // An empty or unreadable date is today.
    auto today = d.daisy.generateDetailedDateReportCommand("", "15-03-25", true).data.value();
    CivilTime now = ToCivil(ZonedTime{RealClock().systemNow(), Zone::Local});
    // Six digits and the terminator fit in eight bytes; 5 March 2025 would read 050325.
    char expected[8];
    std::snprintf(expected, sizeof expected, "%02d%02d%02d", now.day, now.month, now.year % 100);
    EXPECT_EQ(today, std::string(expected) + ",150325");
    // The arguments come out in upper case, and the flag picks 11 or 10 as the first field.
    EXPECT_EQ(sent(d.datecs.generateFiscalMemoryReportByDateCommand("a", "b", true)),
              (Built{94, "11\tA\tB\t"}));
    EXPECT_EQ(sent(d.datecs.generateFiscalMemoryReportByDateCommand("a", "b", false)),
              (Built{94, "10\tA\tB\t"}));
    EXPECT_EQ(sent(d.datecs.generateFMDocumentSearchCommand("x", "y", "z")),
              (Built{124, "X\tY\tZ\t", true}));
}

TEST(CashCommands, AmountsAndRange) {
    Devices d;
    // The largest amount accepted; 10000000 and -0.01 below are refused on either side of the
    // range.
    EXPECT_EQ(sent(d.datecs.generateDepositWithdrawCommand(true, false, 9999999.99).value()),
              (Built{70, "0\t9999999.99\t"}));
    EXPECT_EQ(sent(d.datecs.generateDepositWithdrawCommand(false, true, 5).value()),
              (Built{70, "1\t5.00\t"}));
    // Daisy has no field for the direction, so a withdrawal of 5 is sent as -5.00.
    EXPECT_EQ(sent(d.daisy.generateDepositWithdrawCommand(false, true, 5).value()),
              (Built{70, "-5.00"}));
    EXPECT_EQ(sent(d.daisy.generateDepositWithdrawCommand(true, false, 0.5).value()),
              (Built{70, "0.50"}));
    // With neither flag set the command is still built, with an empty payload.
    EXPECT_EQ(sent(d.daisy.generateDepositWithdrawCommand(false, false, 1).value()),
              (Built{70, ""}));
    // The refusal carries a code and no text, which shows that the entry itself comes back out of
    // the error.
    EXPECT_EQ(
        MessageFromError(d.datecs.generateDepositWithdrawCommand(true, false, 10000000).error()),
        (ErrorMessage{"", "-1011"}));
    EXPECT_EQ(MessageFromError(d.datecs.generateDepositWithdrawCommand(true, false, -0.01).error()),
              (ErrorMessage{"", "-1011"}));
}

// Makes an answer without an exchange. An accepted one has status "0" on Datecs and "P" on Daisy;
// a refused one gets "F" for both.
device::Response answer(device::DeviceFamily family, std::string data, bool valid = true) {
    device::ResponseFields f;
    f.family = family;
    f.data = std::move(data);
    f.validCommand = valid;
    f.statusCode = valid ? (family == device::DeviceFamily::Datecs ? "0" : "P") : "F";
    return device::Response(f);
}

TEST(CashAnswer, FieldsAndTheDaisySign) {
    Devices d;
    // The first field is the status; the sum, cash in and cash out follow it.
    CommandResponse datecs{{}, answer(device::DeviceFamily::Datecs, "0\t100.00\t20.00\t12.50\t")};
    auto m = d.datecs.processCashInOutResponse(datecs);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->CashSum, 100);
    EXPECT_EQ(m->CashIn, 20);
    EXPECT_EQ(m->CashOut, 12.5);
    CommandResponse daisy{{}, answer(device::DeviceFamily::Daisy, "P,100.00,20.00,12.50")};
    m = d.daisy.processCashInOutResponse(daisy);
    ASSERT_TRUE(m);
    // The same 12.50 that stays positive on Datecs is read as a negative cash out on Daisy.
    EXPECT_EQ(m->CashOut, -12.5);
    // One amount short gives no result rather than a partly filled one.
    CommandResponse two{{}, answer(device::DeviceFamily::Datecs, "0\t1\t2\t")};
    EXPECT_FALSE(d.datecs.processCashInOutResponse(two));
    // Three amounts are present here, so it is the refusal that makes the reader give nothing.
    CommandResponse refused{{}, answer(device::DeviceFamily::Datecs, "-111025\t1\t2\t3\t", false)};
    EXPECT_FALSE(d.datecs.processCashInOutResponse(refused));
    EXPECT_FALSE(d.datecs.processCashInOutResponse(CommandResponse{}));
}

TEST(VatAnswer, FieldCountsPerDevice) {
    Devices d;
    // Datecs needs nine fields: the first and last are dropped and the seven between them are the
    // rates, numbered from 1. The eight fields further down give an empty list.
    auto vats = d.datecs.getVatListFromResponse(
        {"x", "19.00", "9.00", "5.00", " 0.00 ", "bad", "100.02", "100.02", "y"});
    ASSERT_EQ(vats.size(), 7u);
    EXPECT_EQ(vats[0].Index, 1);
    EXPECT_EQ(vats[0].Value, 19);
    EXPECT_EQ(vats[3].Value, 0);
    EXPECT_EQ(vats[4].Value, 0) << "a value that does not read";
    EXPECT_EQ(vats[6].Index, 7);
    EXPECT_EQ(vats[6].Value, 100.02);
    EXPECT_TRUE(d.datecs.getVatListFromResponse({"1", "2", "3", "4", "5", "6", "7", "8"}).empty());
    // On Daisy there is nothing around the rates, so the first field is already rate 1.
    auto daisy = d.daisy.getVatListFromResponse({"21.00", "11.00", "0.00", "100.00"});
    ASSERT_EQ(daisy.size(), 4u);
    EXPECT_EQ(daisy[0].Index, 1);
    EXPECT_EQ(daisy[0].Value, 21);
    EXPECT_EQ(daisy[3].Index, 4);
    EXPECT_EQ(daisy[3].Value, 100);
}

TEST(DisplayCommand, PerLocation) {
    Devices d;
    CustomerDisplayMessage clear{0, "ignored"}, upper{1, "Bun venit"},
        lower{2, "1234567890123456789012345"}, other{3, "x"};
    // Location 0 clears the display and its text is left out.
    EXPECT_EQ(sent(*d.datecs.generateCustomerDisplayCommand(clear)), (Built{33, ""}));
    EXPECT_EQ(sent(*d.datecs.generateCustomerDisplayCommand(upper)), (Built{47, "Bun venit\t"}));
    EXPECT_EQ(sent(*d.daisy.generateCustomerDisplayCommand(upper)), (Built{47, "Bun venit"}));
    // The 25 characters are cut to the first 20.
    EXPECT_EQ(sent(*d.daisy.generateCustomerDisplayCommand(lower)),
              (Built{35, "12345678901234567890"}));
    // An unknown location gives no command at all, not an empty one.
    EXPECT_FALSE(d.datecs.generateCustomerDisplayCommand(other));
}

TEST(CommandResponse, OutcomeOfAnExchange) {
    // With no response, the message becomes the one error entry and has no code.
    auto failed =
        NewCommandExecutionResponseWithMessage(std::nullopt, "timeout waiting for response");
    ASSERT_EQ(failed.ErrorMessages.size(), 1u);
    EXPECT_EQ(failed.ErrorMessages[0], (ErrorMessage{"timeout waiting for response", ""}));
    EXPECT_FALSE(failed.IsSuccess());

    device::ResponseFields f;
    f.family = device::DeviceFamily::Datecs;
    f.data = "-111016\t";
    f.statusCode = "-111016";
    // With a response its errors are taken over in order, and a refused answer has no content to
    // read.
    f.errors = {{"Eroare in mod Inregistrare -  Bon inchis", "-111016"}, {"second", "-1"}};
    auto refused = NewCommandExecutionResponseWithMessage(device::Response(f), "");
    EXPECT_EQ(refused.ErrorMessages,
              (std::vector<ErrorMessage>{{"Eroare in mod Inregistrare -  Bon inchis", "-111016"},
                                         {"second", "-1"}}));
    EXPECT_TRUE(refused.ResponseContent().empty());

    // A message of blanks adds no error. The content leaves out the status and the empty field, so
    // "0\t17\t\t3\t" gives 17 and 3.
    auto accepted = NewCommandExecutionResponseWithMessage(
        answer(device::DeviceFamily::Datecs, "0\t17\t\t3\t"), "  ");
    EXPECT_TRUE(accepted.ErrorMessages.empty());
    EXPECT_TRUE(accepted.responseContentIsPresent());
    EXPECT_EQ(accepted.ResponseContent(), (std::vector<std::string>{"17", "3"}));
}

} // namespace
} // namespace morvane::receipt
