// Two shops at once, each with its driver against its own device simulator: a resident driver
// (scan directory, FTP, the plain upload of its HTTP server, the application API) and an
// embedded driver (the JSON receipt API, a client that leaves in the middle, the application
// API), fed by every intake together while drivers are killed and started again, the device
// link misbehaves and the response folder's disk fills up. Every request is then reconciled
// against the simulators' ledgers and everything the shop software can see: replies, response
// files, receipt-number files, taken files and what the next start reported.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shop.h"

namespace morvane::intake {
class FakeFtp;
}
namespace morvane::testing {
class FakeCloud;
}

namespace morvane::e2e::soak {

// Where a request enters.
enum class Intake { ScanFile, Ftp, Upload, JsonReceipt, LeavingClient, AppApi, Cloud };
const char *intakeName(Intake intake);

struct Options {
    std::chrono::seconds feed{210}; // how long the intakes are fed
    uint32_t seed = 1;              // the kill moments, the faults and the clients' choices
    bool kills = true;
    int minKills = 20; // the feed goes on until the drivers were killed this often
    bool deviceFaults = true;
    bool diskFull = true; // needs a tmpfs on the response folder (mountResponseTmpfs)
    int baud = 0;         // paces the simulators' wire when above 0
    int connTimeout = 4;
    int uploadClients = 8; // POST "/bonuri" to the resident driver
    int jsonClients = 7;   // POST "/receipts" to the embedded driver, besides the leaving one
    std::set<Intake> intakes = {Intake::ScanFile,    Intake::Ftp,           Intake::Upload,
                                Intake::JsonReceipt, Intake::LeavingClient, Intake::AppApi,
                                Intake::Cloud};
    // The mean pause between two remote commands of the cloud service to one driver. The
    // cloud intake needs the test build of the driver (morvane-cloudtest), whose cloud service
    // is the loopback fake.
    std::chrono::milliseconds cloudEvery{2500};
    // Redeliveries of commands, result uploads lost or refused, claims refused.
    bool cloudFaults = true;
    // More files than this waiting in the scan directory or on the FTP server hold the file
    // intakes back, so that the drain at the end stays short.
    int backlog = 12;
    // Each driver starts once more at the end (to report what the last kill left) and prints
    // one more receipt (to end one a kill left open).
    bool finalStart = true;
};

// How the client of a request was answered.
enum class Answer {
    None,      // no answer yet (a file intake is answered by its files)
    Printed,   // the reply says printed (or, for an upload, stored)
    Failed,    // the reply says it failed (or, for an upload, refused)
    CutByKill, // the connection ended while a kill ended the driver
    NoReply,   // the connection ended without a reply and without a kill
    LeftByClient,
};

struct Request {
    Intake intake;
    std::string station; // "resident" or "embedded"
    std::string id;      // unique; names the files and the items
    ReceiptFile file;    // the receipt's items (cash moves have none)
    std::string amount;  // a cash move's amount
    std::string command; // a remote command's UUID
    std::string type;    // and its type
    Answer answer = Answer::None;
    std::string number; // the receipt number a reply gave
    std::string reply;  // the reply's body
    double seconds = 0; // from the request until its answer (HTTP intakes)
};

// The reconciliation: per intake the count of each outcome, and every violation found.
struct Report {
    std::map<Intake, std::map<std::string, int>> table;
    std::vector<std::string> problems;
    int duplicates = 0, lost = 0, misreported = 0;
    int total = 0;
    // Remote commands reported as started with their result lost: how many of them the
    // device ran.
    int unknownRan = 0, unknownNotRan = 0;
    std::string text() const;
};

// What the run did besides the requests.
struct RunStats {
    int kills = 0;
    int killsWhileStarting = 0;
    int faults = 0;
    int diskFullSpells = 0;
    double feedSeconds = 0;
    double drainSeconds = 0;
    // Per driver: processor seconds used and the highest resident memory seen (MB).
    std::map<std::string, double> cpuSeconds;
    std::map<std::string, double> peakRssMb;
};

class Station;
class Spawner;

class Soak {
public:
    explicit Soak(const Options &options);
    ~Soak();
    Soak(const Soak &) = delete;
    Soak &operator=(const Soak &) = delete;

    // Mounts a small tmpfs on the resident shop's response folder, in a mount namespace of
    // this process's own (so it goes with the process); the reason when that is refused.
    // Must be called before anything else starts a thread.
    static std::string privateMountNamespace();
    std::string mountResponseTmpfs();

    // Starts both drivers, feeds every chosen intake for the feed time under the faults,
    // then lets the drivers finish what they hold, starts each once more and stops them.
    // False (with the reason in `problems`) when a driver could not be brought up.
    bool run();
    Report reconcile();
    const RunStats &stats() const { return stats_; }
    const std::deque<Request> &requests() const { return requests_; }
    // The simulator's frame log of a station ("resident" or "embedded").
    nlohmann::json frameLog(const std::string &station);

private:
    friend class Station;
    // A new request of `intake` at `station`, with its id and items made; its index.
    // A cloud request is a cash move when `cash`.
    size_t add(Intake intake, Station &station, bool fiscal, bool cash = false);
    Request &at(size_t index);
    void feedFiles(Intake intake);
    void feedUploads(int client);
    void feedJson(int client);
    void feedLeaving();
    void feedCash(Station &station);
    // The cloud service's whole queue of remote commands for the feed time, handed out at
    // their moments, with redeliveries and lost result uploads among them.
    void queueCloud(Station &station);
    // How many cloud commands sent have no confirmed result yet.
    size_t cloudUnanswered();
    void killer(Station &station);
    void faulter();
    void filler();
    bool drained();
    bool waitForBacklog();
    std::string fillResponseDisk(bool full);
    void sample();

    Options options_;
    std::unique_ptr<std::mt19937> rng_;
    std::mutex rngMu_;
    std::unique_ptr<Spawner> spawner_;
    std::unique_ptr<Station> resident_, embedded_;
    std::unique_ptr<intake::FakeFtp> ftp_;
    std::string tmpfs_; // the mounted response folder, empty when none
    std::mutex mu_;     // requests_
    // A deque: the feeders keep references to their own requests while others are added.
    std::deque<Request> requests_;
    std::map<Intake, int> nextId_;
    std::atomic<bool> feeding_{false}, faulting_{false};
    std::vector<std::string> problems_;
    RunStats stats_;
    std::mutex statsMu_;
    uint32_t random(uint32_t below);
};

} // namespace morvane::e2e::soak
