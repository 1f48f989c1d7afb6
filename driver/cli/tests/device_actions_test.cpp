/*
 * Checks how the options of one command line become a sequence of device operations, without a
 * device. FakeOperations fills the DeviceOperations table with functions that record a short text
 * for each call, and the fixture hands that table to HandleCommandsFromCommandLine along with a
 * silent link, a fake clock and a string stream. Tests then compare three things: the calls in
 * order, the printed text and the exit code, which is 0 for success, 1 for a failed or stopped
 * action and 2 for refused arguments. The last tests cover the naming of missing parts and the
 * reading of date-times.
 */
#include "morvane/cli/device_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "run_support.h"

namespace morvane::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Operations that record their calls (with their arguments) and answer as told.
struct FakeOperations {
    std::vector<std::string> calls;
    // The call names that fail with "boom".
    std::set<std::string> failing;
    // The answer of the VAT change, which does not go through answer(), so failing has no effect
    // on it.
    ActionOutcome vat = ActionOutcome::Done;
    // What the device clock read returns; a test empties it to get a success without a result.
    std::string clock = "15-03-26 10:20:30";

    Status answer(const std::string &call) {
        calls.push_back(call);
        // The name ends at the first space, so "xz 23 10" is looked up as "xz". Without a space
        // find() returns npos and the whole text is the name.
        std::string name = call.substr(0, call.find(' '));
        if (failing.count(name))
            return Error("boom");
        return okStatus();
    }

    // Builds a new table whose functions point back to this object, so it must not outlive it. A
    // test can replace single entries before using the table.
    DeviceOperations table() {
        DeviceOperations ops;
        ops.printReportDocumentsFromMemory = [this](Link &, const MemoryDocumentsRequest &r,
                                                    std::ostream &) {
            // Writes only the flags that are set. With -toate neither kind is set, so the record
            // is just "fmd list print".
            return answer(std::string("fmd") + (r.list ? " list" : "") + (r.print ? " print" : "") +
                          (r.fiscalReceipts ? " fiscal" : "") + (r.zReports ? " z" : ""));
        };
        ops.printReportFromMemory = [this](Link &, std::string_view from, std::string_view to,
                                           std::ostream &) {
            return answer("fmz " + std::string(from) + " " + std::string(to));
        };
        ops.getReportZSyncStatus = [this](Link &) -> Result<device::ZReportSyncStatus> {
            auto r = answer("syncstatus");
            if (!r.ok())
                return r.error();
            return device::ZReportSyncStatus{};
        };
        ops.printXReport = [this](Link &, const DeviceInformation &) { return answer("X"); };
        ops.printZReport = [this](Link &, const DeviceInformation &, const Config &) {
            return answer("Z");
        };
        ops.printXDepartmentReport = [this](Link &) { return answer("D"); };
        ops.printPluZReport = [this](Link &) { return answer("p"); };
        ops.printXOperatorsReport = [this](Link &) { return answer("o"); };
        // The return type is spelled out because the two return statements give an error and a
        // string.
        ops.getDatetime = [this](Link &) -> Result<std::string> {
            auto r = answer("t");
            if (!r.ok())
                return r.error();
            return clock;
        };
        ops.setDatetime = [this](Link &) { return answer("c"); };
        ops.printBonNefiscal = [this](Link &) { return answer("n"); };
        // The count and the | separators keep empty lines visible: "a,,b" is recorded as "nm 3
        // [a||b]".
        ops.printBonNefiscalMesajeClient = [this](Link &, const std::vector<std::string> &lines) {
            return answer("nm " + std::to_string(lines.size()) + " [" + joinText(lines, "|") + "]");
        };
        ops.depunereNumerar = [this](Link &, std::string_view a) {
            return answer("d " + std::string(a));
        };
        ops.retragereNumerar = [this](Link &, std::string_view a) {
            return answer("r " + std::string(a));
        };
        ops.getXMLReportByZNumber = [this](Link &, const DeviceInformation &, const Config &,
                                           std::string_view from, std::string_view to) {
            return answer("xz " + std::string(from) + " " + std::string(to));
        };
        ops.getXMLReportByDate = [this](Link &, const DeviceInformation &, const Config &,
                                        std::string_view from, std::string_view to) {
            return answer("xd " + std::string(from) + " " + std::string(to));
        };
        ops.getXMLReportByPreviousMonth = [this](Link &, const DeviceInformation &,
                                                 const Config &) { return answer("xm"); };
        ops.deschidereSertar = [this](Link &) { return answer("ds"); };
        ops.changeVatRates = [this](Link &, std::string_view rates, std::ostream &) {
            calls.push_back("tva " + std::string(rates));
            return vat;
        };
        return ops;
    }
};

class DeviceActionDispatch : public ::testing::Test {
protected:
    // Clears the printed text but not ops.calls, so the calls of several dispatches in one test
    // add up unless the test clears them.
    DeviceActionsResult dispatch(const OptionValues &v) {
        auto table = ops.table();
        out.str("");
        return HandleCommandsFromCommandLine(*link, info, cfg, v, table, out, clock);
    }

    std::shared_ptr<Link> link = testing::silentLink();
    DeviceInformation info;
    Config cfg = DefaultConfig();
    FakeOperations ops;
    std::ostringstream out;
    FakeClock clock;
};

// Requests all the actions the dispatch knows, each with valid arguments. A new action should be
// added here and in the expected order below.
OptionValues everyAction() {
    OptionValues v;
    v.fmd = "01-11-23T23:59:59,01-12-23T23:59:59";
    v.listare = true;
    v.tiparire = true;
    v.toate = true;
    v.fmz = "01-11-23,01-12-23";
    v.syncstatus = v.X = v.Z = v.D = v.p = v.o = v.t = v.c = v.n = true;
    v.nm = "a,,b";
    // Three decimals on purpose: the operation receives the amount rounded to two, "12.46".
    v.d = 12.456;
    v.r = 5.75;
    v.xz = "23,10";
    v.xd = "01-11-18,01-12-18";
    v.xm = v.ds = true;
    v.tva = "21,11,0";
    return v;
}

TEST_F(DeviceActionDispatch, EveryActionRunsOnceInItsFixedOrder) {
    auto result = dispatch(everyAction());
    // The order belongs to the dispatcher, not to the order in which options are given or set. The
    // VAT change comes last, after the reports and exports have run.
    EXPECT_THAT(ops.calls,
                ElementsAre("fmd list print", "fmz 01-11-23 01-12-23", "syncstatus", "X", "Z", "D",
                            "p", "o", "t", "c", "n", "nm 3 [a||b]", "d 12.46", "r 5.75", "xz 23 10",
                            "xd 01-11-18 01-12-18", "xm", "ds", "tva 21,11,0"));
    EXPECT_TRUE(result.carriedOut);
    EXPECT_EQ(result.exitCode(), 0);
    std::string text = out.str();
    EXPECT_TRUE(text.starts_with(
        "zrep: [01-11-23T23:59:59 01-12-23T23:59:59]\n"
        "Raportul de afisare/tiparire rapoarte din memoria fiscala a fost lansat cu succes!\n"
        "Raportul din memoria fiscala a fost lansat cu succes!\n"))
        << text;
    // Only this stretch of the middle is checked, which ties each success message to the order of
    // the calls.
    EXPECT_NE(text.find("Raportul X a fost lansat cu succes!\nRaportul Z a fost lansat cu "
                        "succes!\nRaportul X pe departamente a fost lansat cu succes!\nRaportul "
                        "Z pe articole a fost lansat cu succes!\nRaportul X de operatori a fost "
                        "lansat cu succes!\nData echipament:  15-03-26 10:20:30\n"),
              std::string::npos)
        << text;
}

TEST_F(DeviceActionDispatch, AStopRequestEndsTheDispatchBeforeTheNextAction) {
    Context stop = Context::WithCancel(Context::Background());
    // The dispatch learns of the stop through the link, so the context has to be set there before
    // the actions start.
    link->SetStopContext(stop);
    auto table = ops.table();
    // The stop comes while the X report runs: the Z report and what follows do not run.
    table.printXReport = [&](Link &, const DeviceInformation &) -> Status {
        ops.calls.push_back("X");
        stop.cancel();
        return okStatus();
    };
    OptionValues v;
    v.X = v.Z = v.ds = true;
    v.tva = "21,11,0";
    auto result = HandleCommandsFromCommandLine(*link, info, cfg, v, table, out, clock);
    // X completed, but Z, the drawer and the VAT change did not start. An unfinished run gives
    // code 1 even though no action failed.
    EXPECT_THAT(ops.calls, ElementsAre("X"));
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.exitCode(), 1);

    ops.calls.clear();
    // The link still carries the cancelled context, so the check must also come before the first
    // action.
    auto before = dispatch(everyAction()); // already stopped: nothing runs
    EXPECT_THAT(ops.calls, IsEmpty());
    EXPECT_TRUE(before.stopped);
    EXPECT_EQ(before.exitCode(), 1);
}

TEST_F(DeviceActionDispatch, NothingRequestedSendsNothing) {
    OptionValues v;
    // An amount counts as a request only when it is above zero, so neither 0 nor -3 reaches the
    // device.
    v.d = 0;
    v.r = -3;
    v.listare = v.tiparire = v.bonfiscal = true; // modifiers alone request nothing
    EXPECT_FALSE(deviceActionRequested(v));
    auto result = dispatch(v);
    EXPECT_FALSE(result.carriedOut);
    EXPECT_EQ(result.exitCode(), 0);
    EXPECT_THAT(ops.calls, IsEmpty());
    EXPECT_EQ(out.str(), "");
}

TEST_F(DeviceActionDispatch, RefusedArgumentsEndTheDispatchWithExitCodeTwo) {
    // The -fmd action prints its parts before it checks them, so this line comes first even when
    // the arguments are refused.
    const std::string zrep = "zrep: [01-11-23T23:59:59 01-12-23T23:59:59]\n";
    // Each case gives one bad request and its exact text. The -fmd checks run in a fixed order:
    // the two parts, the dates, the action, then the document kind. FmdBadEnd sets no action
    // either, yet only the date is reported.
    struct Case {
        std::string name;
        std::function<void(OptionValues &)> set;
        std::string out;
        // The operations expected to have run before the refusal, usually none.
        std::vector<std::string> calls;
    } cases[] = {
        {"FmdWithoutAction",
         [](OptionValues &v) { v.fmd = "01-11-23T23:59:59,01-12-23T23:59:59"; },
         zrep + "Trebuie specificat tipul de actiune -listare sau -tiparire pentru acest "
                "raport.\n",
         {}},
        {"FmdWithoutKind",
         [](OptionValues &v) {
             v.fmd = "01-11-23T23:59:59,01-12-23T23:59:59";
             v.listare = true;
         },
         zrep + "Trebuie specificat tipul de document -bonfiscal, -raportz sau -toate pentru "
                "acest raport.\n",
         {}},
        {"FmdWithTwoKinds",
         [](OptionValues &v) {
             v.fmd = "01-11-23T23:59:59,01-12-23T23:59:59";
             // Two kinds are refused even though -toate would include the other one.
             v.tiparire = v.bonfiscal = v.toate = true;
         },
         zrep + "Specificati un singur tip de document: -bonfiscal, -raportz sau -toate.\n",
         {}},
        {"FmdOnePart",
         [](OptionValues &v) { v.fmd = "01-11-23T23:59:59"; },
         "zrep: [01-11-23T23:59:59]\nDatele nu au fost introduse corect. Ele trebuie sa fie de "
         "forma data_inceput, data_sfarsit\n",
         {}},
        {"FmdBadEnd",
         [](OptionValues &v) { v.fmd = "01-11-23T23:59:59,01-12-23"; },
         "zrep: [01-11-23T23:59:59 01-12-23]\nData de oprire nu este corecta! Ea trebuie sa fie "
         "in formatul ZI-LUNA-AN_SCURT, Ex: 31-12-18 pentru 31 decembrie 2018!\n",
         {}},
        {"FmzOneDate",
         [](OptionValues &v) {
             v.fmz = "01-11-23";
             v.X = true; // later actions do not run
         },
         "Datele nu au fost introduse corect. Ele trebuie sa fie de forma data_inceput, "
         "data_sfarsit\n",
         {}},
        {"FmzBadStart",
         [](OptionValues &v) { v.fmz = "31-02-23,01-03-23"; },
         "Data de pornire nu este corecta! Ea trebuie sa fie in formatul ZI-LUNA-AN_SCURT, Ex: "
         "31-12-18 pentru 31 decembrie 2018!\n",
         {}},
        {"XdEmptyPart",
         [](OptionValues &v) {
             v.X = true; // earlier actions ran
             // The comma gives two parts, the second one empty. That is reported as a wrong form,
             // not as a wrong date.
             v.xd = "01-11-18,";
         },
         "Raportul X a fost lansat cu succes!\nDatele nu au fost introduse corect. Ele trebuie "
         "sa fie de forma data_inceput, data_sfarsit\n",
         {"X"}},
        {"XzZero",
         [](OptionValues &v) { v.xz = "0,5"; },
         "Numarul de pornire nu este corect! El trebuie sa fie mai mare ca 0!\n",
         {}},
        {"XzNotANumber",
         [](OptionValues &v) { v.xz = "10,abc"; },
         "Numarul de oprire nu este corect! El trebuie sa fie mai mare ca 0!\n",
         {}},
        {"XzThreeParts",
         [](OptionValues &v) { v.xz = "1,2,3"; },
         "Numerele de Z nu au fost introduse corect. Ele trebuie sa fie de forma "
         "numar_z_inceput, numar_z_sfarsit\n",
         {}},
    };
    for (const auto &c : cases) {
        OptionValues v;
        c.set(v);
        ops.calls.clear();
        auto result = dispatch(v);
        EXPECT_EQ(out.str(), c.out) << c.name;
        EXPECT_THAT(ops.calls, ElementsAreArray(c.calls)) << c.name;
        // carriedOut stays true after a refusal: it says that an action was requested, not that it
        // succeeded.
        EXPECT_TRUE(result.carriedOut) << c.name;
        EXPECT_EQ(result.exitCode(), 2) << c.name;
    }
}

TEST_F(DeviceActionDispatch, AFailedActionLetsTheNextRunAndEndsWithExitCodeOne) {
    // A failed report does not hold back the next one. The later success of Z does not hide the
    // failure either, so the code stays 1.
    ops.failing = {"X"};
    OptionValues v;
    v.X = v.Z = true;
    auto result = dispatch(v);
    EXPECT_EQ(out.str(), "problema intalnita:  boom\nRaportul Z a fost lansat cu succes!\n");
    EXPECT_THAT(ops.calls, ElementsAre("X", "Z"));
    EXPECT_EQ(result.exitCode(), 1);
}

TEST_F(DeviceActionDispatch, AFailedExportEndsTheDispatch) {
    // The previous month is worked out from this clock: 15 March 2026 gives 01.02.2026 -
    // 28.02.2026. Without a fixed time the expected text would change with the date.
    clock.setSystemTime(std::chrono::sys_days{std::chrono::March / 15 / 2026} +
                        std::chrono::hours(12));
    ops.failing = {"xm"};
    OptionValues v;
    v.xm = v.ds = true;
    v.tva = "19";
    auto result = dispatch(v);
    EXPECT_EQ(out.str(), "S-a pornit extragerea fisierelor xml din echipamentul fiscal pentru "
                         "perioada 01.02.2026 - 28.02.2026. Va rugam asteptati!\n"
                         "problema intalnita:  boom\n");
    // Unlike a failed report, a failed export ends the dispatch, so the drawer stays closed and
    // the VAT rates are not changed.
    EXPECT_THAT(ops.calls, ElementsAre("xm"));
    EXPECT_EQ(result.exitCode(), 1);
}

TEST_F(DeviceActionDispatch, AnActionWithoutResultCountsAsFailedForTheExitCode) {
    // The operation succeeds but returns an empty text. Nothing is printed, and the exit code is
    // the only sign that no date was read.
    ops.clock = "";
    OptionValues v;
    v.t = true;
    auto result = dispatch(v);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(result.carriedOut);
    EXPECT_EQ(result.exitCode(), 1);
}

TEST_F(DeviceActionDispatch, TheVatChangeGivesItsOwnOutcome) {
    OptionValues v;
    v.tva = "21";
    // The VAT operation reports more than success or error, so a refusal by the operation itself
    // can give 2 and a failure 1.
    for (auto [outcome, code] :
         {std::pair{ActionOutcome::Done, 0}, std::pair{ActionOutcome::Failed, 1},
          std::pair{ActionOutcome::Refused, 2}}) {
        ops.vat = outcome;
        EXPECT_EQ(dispatch(v).exitCode(), code);
    }
}

TEST_F(DeviceActionDispatch, TheKindsOfJournalDocumentsArePassedOn) {
    OptionValues v;
    v.fmd = "01-11-23T23:59:59,01-12-23T23:59:59";
    v.listare = v.raportz = true;
    (void)dispatch(v);
    // Only the flags change, and the dates stay from the first dispatch. The calls of both add up,
    // so one list checks them together.
    v.listare = v.raportz = false;
    v.tiparire = v.bonfiscal = true;
    (void)dispatch(v);
    EXPECT_THAT(ops.calls, ElementsAre("fmd list z", "fmd print fiscal"));
}

TEST(DeviceActionParts, ARequestedActionWithoutItsOperationNamesThePart) {
    // A table with no operations set. Only requested actions are looked at, so with nothing
    // requested nothing is missing.
    DeviceOperations none;
    OptionValues v;
    EXPECT_EQ(missingDeviceActionPart(v, none), std::nullopt);
    v.d = 0; // not requested
    EXPECT_EQ(missingDeviceActionPart(v, none), std::nullopt);
    v.X = true;
    EXPECT_EQ(missingDeviceActionPart(v, none), "rapoartele casei de marcat");
    // X is cleared so that the XML export is the only request left and its own part is named.
    v.X = false;
    v.xm = true;
    EXPECT_EQ(missingDeviceActionPart(v, none), "exportul fisierelor XML ANAF");
}

TEST(MemoryDocumentTime, OnlyTheFullFormIsRead) {
    auto t = parseMemoryDocumentTime("01-12-23T23:59:59");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(*t, std::chrono::sys_days{std::chrono::December / 1 / 2023} + std::chrono::hours(23) +
                      std::chrono::minutes(59) + std::chrono::seconds(59));
    // Year 69 means 1969 while 23 above means 2023, as in the POSIX rule for two-digit years,
    // where 69 is the first one placed in the 1900s.
    EXPECT_EQ(*parseMemoryDocumentTime("01-01-69T00:00:00"),
              SysTime(std::chrono::sys_days{std::chrono::January / 1 / 1969}));
    // Each text breaks one rule: no time, a space for the T, 31 November, hour 24, minute 60, a
    // one-digit day, a sign in the hour, and a trailing Z. A lenient number parser would let some
    // of them through.
    for (const char *bad :
         {"01-12-23", "01-12-23 23:59:59", "31-11-23T00:00:00", "01-12-23T24:00:00",
          "01-12-23T23:60:00", "1-12-23T23:59:59", "01-12-23T+1:00:00", "01-12-23T23:59:59Z"})
        EXPECT_FALSE(parseMemoryDocumentTime(bad).ok()) << bad;
}

} // namespace
} // namespace morvane::cli
