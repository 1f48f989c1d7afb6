// The folders of a resident driver (scan, executed, response, the lock file), a receipt run that
// answers as the test says, the event lines on a pipe and a captured log.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "intake_test_support.h"
#include "loopback_fakes.h"
#include "morvane/events/events.h"
#include "morvane/intake/result_files.h"
#include "morvane/intake/scan_loop.h"
#include "morvane/testing/pipes.h"

namespace morvane::intake::testing {

using morvane::testing::LogRecorder;
using morvane::testing::NamesIn;
using morvane::testing::readFile;
using morvane::testing::writeFile;
namespace fs = std::filesystem;

// A file dropped by the cloud service: its name holds the command's identifier.
inline const std::string kCloudName = "cloud_0f8fad5b-d9cb-469f-a165-70867728950e.inp";

// A run that printed a non-fiscal job of one line.
inline ReceiptRunResult Printed(std::vector<std::string> lines = {"P,1,XY123456,1,Ok;text;"}) {
    ReceiptRunResult r;
    r.ListaComenzi = std::move(lines);
    r.BonExecutatCuSucces = true;
    return r;
}

// A printed sale receipt with its numbers.
inline ReceiptRunResult PrintedSale(std::string z = "12", std::string nr = "345") {
    ReceiptRunResult r =
        Printed({"S,1,XY123456,1,Ok;Paine;2.50;1;1;1;1;0;0;BUC;", "T,1,XY123456,2,Ok;"});
    r.BonVanzare = true;
    r.InformatiiNumarBon = ReceiptNumbers{nr, z, "7"};
    return r;
}

inline ReceiptRunResult Failed(std::vector<std::string> lines, std::string remarks = {}) {
    ReceiptRunResult r;
    r.ListaComenzi = std::move(lines);
    r.Observatii = std::move(remarks);
    return r;
}

class IntakeFixture : public ::testing::Test {
protected:
    IntakeFixture() {
        fs::create_directories(scan());
        fs::create_directories(executed());
        fs::create_directories(response());
    }

    fs::path scan() const { return base_.path() / "bonuri"; }
    fs::path executed() const { return base_.path() / "executate"; }
    fs::path response() const { return base_.path() / "raspuns"; }
    // The folder of the receipts' records.
    fs::path records() const { return base_.path() / "bonuri-in-curs"; }
    std::string lockPath() const { return (base_.path() / "morvane.lock").string(); }
    // The scan loop's folders and lock file, with the extension ".inp".
    ScanSettings scanSettings() const {
        ScanSettings s;
        s.scanDir = scan().string();
        s.executedDir = executed().string();
        s.responseDir = response().string();
        s.extensions = {".inp"};
        s.lockPath = lockPath();
        return s;
    }

    ReceiptProcessing processing(bool nrb = false) {
        ReceiptProcessing p;
        p.execute = [this](const std::string &text, const Logger &,
                           receipt::ReceiptOutcomeRecorder *) {
            texts.push_back(text);
            return answer(text);
        };
        p.generareFisierCuNrBonFiscal = nrb;
        p.clock = &clock_;
        p.events = &events_;
        return p;
    }

    // The event lines written so far.
    std::vector<std::string> eventLines() {
        events_.flush(std::chrono::seconds(5));
        eventText_ += pipe_.readAvailable(std::chrono::milliseconds(20));
        return morvane::testing::SplitLines(eventText_);
    }

    // What the run answers for each text; it records the texts it was given.
    std::function<ReceiptRunResult(const std::string &)> answer = [](const std::string &) {
        return Printed();
    };
    std::vector<std::string> texts;

    morvane::testing::TempDir base_;
    FakeClock clock_;
    std::shared_ptr<LogRecorder> log_ = LogRecorder::Make();
    Logger logger_ = morvane::testing::CaptureLogger(log_, &clock_);
    morvane::testing::TestPipe pipe_;
    events::EventLines events_{events::EventLines::Options{true, pipe_.writeFd, &clock_}};
    std::string eventText_;
};

} // namespace morvane::intake::testing
