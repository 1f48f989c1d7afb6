// A shop in a temporary folder: the device simulator executable, config.json pointing at it,
// resident morvane drivers started and stopped as a shop runs them, receipt files dropped into
// the scan directory, and the checks that every receipt file was printed exactly once or
// cancelled and reported as failed, from the simulator's ledger and the response files.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/testing/child_process.h"
#include "morvane/testing/devsim_process.h"
#include "morvane/testing/programs.h"
#include "morvane/testing/temp_dir.h"

namespace morvane::e2e {

using morvane::testing::Child;
using morvane::testing::Simulator;
using morvane::testing::Wire;
using nlohmann::json;
using namespace std::chrono_literals;

// The executables under test, from the command line.
using morvane::testing::Programs;
using morvane::testing::programs;

// One receipt file: fiscal (a sale per item, then the total) or non-fiscal (a text line per
// item). Every item text is unique in a test, so the ledger tells which file printed it.
struct ReceiptFile {
    std::string name;
    bool fiscal = true;
    std::vector<std::string> items;
    std::string text() const;
};

// `count` files named <prefix>NNN.inp, fiscal and non-fiscal in turn (fiscal first), each with
// `items` items.
std::vector<ReceiptFile> receiptStream(const std::string &prefix, int count, int items = 2);

// How the shop reaches its device.
struct ShopSetup {
    std::string type = "datecs";
    Wire wire = Wire::Usual;
    int connTimeout = 2;
    json script = nullptr; // applied by the simulator before the first client
    int baud = 0;          // paces the simulator's wire when above 0
    // The drivers' environment; with `stdinPipe` their standard input stays open (a driver in
    // application mode stops when it ends).
    std::vector<std::string> env = {};
    bool stdinPipe = false;
    // The driver's executable; empty for the one the test program was given.
    std::string program = "";
};

// What the response file says about one receipt file.
struct Outcome {
    int responses = 0;    // response files found for it
    bool printed = false; // every line "Ok" and no remark
    std::string text;     // the response file's text
};

class Shop {
public:
    explicit Shop(const ShopSetup &setup);
    ~Shop();
    Shop(const Shop &) = delete;
    Shop &operator=(const Shop &) = delete;

    // A resident driver in the shop's folder, once it scans; nullptr when it did not start.
    // `wrapper` comes before the driver on the command line (a program that runs it).
    std::unique_ptr<Child> startDriver(const std::vector<std::string> &wrapper = {});
    // A resident driver in the shop's folder, just started, with `args` after the driver.
    std::unique_ptr<Child> spawnDriver(const std::vector<std::string> &wrapper = {},
                                       const std::vector<std::string> &args = {});
    // A driver just started (spawnDriver), once it is ready: with `httpPort` above 0 its HTTP
    // server listens there, else its scan has begun. A driver that is not ready by `limit` is a
    // failure of the test, and is given back all the same.
    std::unique_ptr<Child> startReady(int httpPort, std::chrono::milliseconds limit = 60s);
    // config.json as the driver reads it, and written back.
    json config() const;
    void setConfig(const json &cfg);
    // SIGTERM, then the exit code (nullopt when it did not end within the limit).
    static std::optional<int> stopDriver(Child &driver, std::chrono::milliseconds limit = 90s);

    // Writes each file under a hidden name and renames it in, oldest first.
    void drop(const std::vector<ReceiptFile> &files);
    // Waits until every file has a response file; false after `limit`.
    bool waitForResponses(const std::vector<ReceiptFile> &files, std::chrono::milliseconds limit);
    std::map<std::string, Outcome> outcomes(const std::vector<ReceiptFile> &files) const;

    Simulator &sim() { return *sim_; }
    json fault(const json &f) { return sim_->control({{"op", "fault"}, {"fault", f}}); }
    json ledger() { return sim_->control({{"op", "ledger"}})["ledger"]; }
    json deviceState() { return sim_->control({{"op", "state"}})["state"]; }
    const std::filesystem::path &dir() const { return dir_; }
    std::filesystem::path scanDir() const { return dir_ / "bonuri"; }
    std::string driverLog() const;
    const ShopSetup &setup() const { return setup_; }

private:
    ShopSetup setup_;
    morvane::testing::TempDir temp_{"morvane-faults"};
    std::filesystem::path dir_ = temp_.path();
    std::unique_ptr<Simulator> sim_;
    int64_t nextStamp_ = 1700000000;
};

// Makes `cfg` an embedded driver's, whose HTTP server (POST /receipts) listens on a free
// loopback port; gives the port.
int serveJsonReceipts(json &cfg);

// Polls `done` every `period` until it holds (true) or `limit` has passed (false).
bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit,
             std::chrono::milliseconds period = 20ms);

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::filesystem::path &dir);
// The files of a folder whose names start with `prefix` and end with `suffix`.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path &dir,
                                           const std::string &prefix, const std::string &suffix);
// A file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path &path);

// One receipt on the device as the ledger shows it, from its open to its close or cancel.
struct LedgerReceipt {
    bool fiscal = true;
    int number = 0;
    std::string end; // "closed", "cancelled" or "" while open
    std::vector<std::string> items;
};
std::vector<LedgerReceipt> ledgerReceipts(const json &ledger);

// Every way the ledger and the response files break "printed exactly once, or cancelled and
// reported as failed, never printed twice, never lost"; empty when none.
std::vector<std::string> exactlyOnceViolations(const std::vector<ReceiptFile> &files,
                                               const std::map<std::string, Outcome> &outcomes,
                                               const json &ledger);

// What one response file (of the receipt file `f`, or of the file published for it) says.
Outcome outcomeOf(const ReceiptFile &f, const std::vector<std::filesystem::path> &responseFiles);

// The names of the files the response files report as failed.
std::vector<std::string> failedFiles(const std::map<std::string, Outcome> &outcomes);

} // namespace morvane::e2e
