/*
 * Sets up one shop for the end-to-end tests and judges what came of it: a folder with the driver's
 * config, a device simulator, and driver processes run in that folder. The simulator starts first,
 * since its port goes into config.json; a test may then change the config, start a driver, drop
 * receipt files and wait for the answers in "raspuns". The last part folds the simulator's ledger
 * into receipts and holds them against those answers. Receipts and files are matched by item name
 * alone, so no two files of one check may share an item.
 */
#include "shop.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "morvane/config/config.h"
#include "morvane/testing/http_client.h"

namespace morvane::e2e {

namespace fs = std::filesystem;

// A file that can't be opened reads as empty text, without an error; a caller that parses the
// result as JSON gets the exception there.
std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

// The stream is a temporary, so the file is flushed and closed when the statement ends. drop()
// relies on this: a later write would undo the times it sets.
void writeFile(const fs::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Blank lines and the CR of CRLF ends are dropped, so the number of lines equals the number of
// answers and outcomeOf() can compare it with the commands sent.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            out.push_back(line);
    }
    return out;
}

// The status word of a response line: "S,1,DT100001,1,Ok;..." gives "Ok"; "" for a remark.
std::string statusOf(const std::string &line) {
    std::string head = line.substr(0, line.find(';'));
    std::vector<std::string> fields;
    std::istringstream in(head);
    for (std::string f; std::getline(in, f, ',');)
        fields.push_back(f);
    // "S,1,DT100001,1,Ok" splits into five fields, the status last; a line that splits into
    // another number of fields counts as a remark.
    return fields.size() == 5 ? fields[4] : "";
}

// The response files of `name`: "<name>_<23-character stamp>.txt".
// The response files in `dir` by the name of the receipt file each answers ("<name>_" and 23
// characters then ".txt"), from one listing: a wait for hundreds of files lists the folder
// ten times a second.
std::map<std::string, std::vector<fs::path>> responseFilesIn(const fs::path &dir) {
    // 28 characters: for "lost.inp_<stamp>.txt", 36 long, the underscore is at index 8 and the key
    // is "lost.inp".
    constexpr size_t kSuffix = 1 + 23 + 4;
    std::map<std::string, std::vector<fs::path>> found;
    // With the error code, a folder that does not exist yet gives an empty map instead of an
    // exception, so a wait may begin before the first answer.
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        std::string f = e.path().filename().string();
        if (f.size() > kSuffix && f[f.size() - kSuffix] == '_' && f.ends_with(".txt"))
            found[f.substr(0, f.size() - kSuffix)].push_back(e.path());
    }
    return found;
}

} // namespace

// One line for each item, and for a fiscal receipt a closing T line: two items give three lines,
// or two when non-fiscal. outcomeOf() counts on exactly this, so the two must change together.
std::string ReceiptFile::text() const {
    std::string out;
    for (const auto &item : items)
        out += fiscal ? "S,1,______,_,__;" + item + ";1.00;1;1;1;1;0;0;;\r\n"
                      : "P,1,______,_,__;" + item + ";\r\n";
    if (fiscal)
        out += "T,1,______,_,__;\r\n";
    return out;
}

// Fiscal and non-fiscal files alternate, starting with a fiscal one, and each item carries its
// file's number. With prefix "A" and two items, file 1 is "A001.inp", non-fiscal, holding
// "A001TXTA" and "A001TXTB".
std::vector<ReceiptFile> receiptStream(const std::string &prefix, int count, int items) {
    std::vector<ReceiptFile> files;
    for (int i = 0; i < count; ++i) {
        std::string number = std::to_string(i);
        // The guard matters from 1000 files on: for four digits, the unsigned 3 - size() would
        // wrap to a huge count.
        if (number.size() < 3)
            number.insert(0, 3 - number.size(), '0');
        ReceiptFile f;
        f.name = prefix + number + ".inp";
        f.fiscal = i % 2 == 0;
        for (int k = 0; k < items; ++k)
            f.items.push_back(prefix + number + (f.fiscal ? "ART" : "TXT") +
                              static_cast<char>('A' + k));
        files.push_back(f);
    }
    return files;
}

Shop::Shop(const ShopSetup &setup) : setup_(setup) {
    sim_ = std::make_unique<Simulator>(programs().devsim, setup.type, dir_, setup.script,
                                       setup.wire, "127.0.0.1:0", setup.baud);
    json cfg = json::parse(*GenerateDefaultConfig());
    cfg.erase("initialSetup");
    cfg["echipament"]["tipEchipament"] = setup.type;
    cfg["echipament"]["port"] = sim_->port();
    cfg["echipament"]["connTimeout"] = setup.connTimeout;
    cfg["rulare"]["rezident"] = true;
    writeFile(dir_ / "config.json", cfg.dump(2));
    fs::create_directories(scanDir());
}

// The simulator is stopped while its folder still exists; the folder then outlives the test only
// if the test failed.
Shop::~Shop() {
    sim_.reset();
    if (::testing::Test::HasFailure()) {
        temp_.keep();
        std::cerr << "the shop's folder is kept for a look: " << dir_ << "\n";
    }
}

// The wrapper's words go before the program, so the wrapper is what gets started and the driver's
// path is its argument. Returns at once, without waiting for the driver to be ready.
std::unique_ptr<Child> Shop::spawnDriver(const std::vector<std::string> &wrapper,
                                         const std::vector<std::string> &args) {
    std::vector<std::string> line = wrapper;
    line.push_back(setup_.program.empty() ? programs().morvane : setup_.program);
    line.insert(line.end(), args.begin(), args.end());
    return std::make_unique<Child>(Child::Options{line, setup_.env, dir_, setup_.stdinPipe});
}

std::unique_ptr<Child> Shop::startDriver(const std::vector<std::string> &wrapper) {
    auto driver = spawnDriver(wrapper);
    if (!driver->waitForErr("A fost pornita scanarea", 30s)) {
        ADD_FAILURE() << "the driver did not start scanning:\n" << driver->err();
        return nullptr;
    }
    return driver;
}

// Unlike startDriver(), it returns the process even when it did not become ready; the failure is
// only recorded. With a port it waits for the web server's message and then for the port itself,
// because serveJsonReceipts() turns off the resident mode.
std::unique_ptr<Child> Shop::startReady(int httpPort, std::chrono::milliseconds limit) {
    auto driver = spawnDriver();
    const char *ready = httpPort > 0 ? "Serverul web pornit pe" : "A fost pornita scanarea";
    EXPECT_TRUE(driver->waitForErr(ready, limit)) << driver->err();
    if (httpPort > 0) {
        EXPECT_TRUE(morvane::testing::waitUntilListening(httpPort)) << driver->err();
    }
    return driver;
}

// Changes only the JSON passed in: the caller still has to write it with setConfig() before
// starting the driver, and to give the port to startReady().
int serveJsonReceipts(json &cfg) {
    int port = morvane::testing::freePort();
    cfg["rulare"]["rezident"] = false;
    cfg["rulare"]["embedded"] = true;
    cfg["rulare"]["httpPort"] = port;
    return port;
}

json Shop::config() const { return json::parse(readFile(dir_ / "config.json")); }

void Shop::setConfig(const json &cfg) { writeFile(dir_ / "config.json", cfg.dump(2)); }

std::optional<int> Shop::stopDriver(Child &driver, std::chrono::milliseconds limit) {
    driver.signal(SIGTERM);
    return driver.wait(limit);
}

void Shop::drop(const std::vector<ReceiptFile> &files) {
    for (const auto &f : files) {
        fs::path hidden = scanDir() / ("." + f.name + ".part");
        writeFile(hidden, f.text());
        // Distinct times a second apart keep "oldest first" the order of the list.
        timespec times[2] = {{nextStamp_, 0}, {nextStamp_, 0}};
        // The counter goes on across calls, so files of a later drop() are also younger than those
        // of an earlier one.
        ++nextStamp_;
        ::utimensat(AT_FDCWD, hidden.c_str(), times, 0);
        // The rename comes last: within one folder it is atomic and keeps the times, so the file
        // appears under its real name already whole and dated.
        fs::rename(hidden, scanDir() / f.name);
    }
}

// Waits for at least one response per file; a second one shows up only in outcomes(). The folder
// is listed before the clock is checked, so even a zero limit gets one look.
bool Shop::waitForResponses(const std::vector<ReceiptFile> &files,
                            std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto found = responseFilesIn(dir_ / "raspuns");
        if (std::all_of(files.begin(), files.end(),
                        [&](const ReceiptFile &f) { return found.count(f.name) > 0; }))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(100ms);
    }
}

Outcome outcomeOf(const ReceiptFile &f, const std::vector<fs::path> &responseFiles) {
    Outcome o;
    o.responses = static_cast<int>(responseFiles.size());
    if (!responseFiles.empty()) {
        o.text = readFile(responseFiles.front());
        auto answer = lines(o.text);
        // Printed means one "Ok" line per command sent: a fiscal file with two items needs three.
        // A remark in the answer fails the status check even if the count fits.
        size_t kept = f.items.size() + (f.fiscal ? 1 : 0);
        o.printed = answer.size() == kept &&
                    std::all_of(answer.begin(), answer.end(),
                                [](const std::string &l) { return statusOf(l) == "Ok"; });
    }
    return o;
}

std::map<std::string, Outcome> Shop::outcomes(const std::vector<ReceiptFile> &files) const {
    std::map<std::string, Outcome> out;
    auto found = responseFilesIn(dir_ / "raspuns");
    // A file without a response still gets an entry, with zero responses, so
    // exactlyOnceViolations() can look up each file it is given.
    for (const auto &f : files)
        out[f.name] = outcomeOf(f, found[f.name]);
    return out;
}

// The condition is tested before the clock, so one that already holds returns without a sleep, and
// one last test follows the final sleep. A slow condition can overrun the limit.
bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit,
             std::chrono::milliseconds period) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(period);
    }
    return true;
}

std::vector<std::string> namesIn(const fs::path &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The order is the directory's, unlike the sorted namesIn(), so callers that need the oldest or
// first file must sort. A missing folder gives an empty list.
std::vector<fs::path> filesIn(const fs::path &dir, const std::string &prefix,
                              const std::string &suffix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        std::string n = e.path().filename().string();
        if (n.starts_with(prefix) && n.ends_with(suffix))
            out.push_back(e.path());
    }
    return out;
}

std::string Shop::driverLog() const { return readFile(dir_ / "morvane.log"); }

// Replays the ledger in order. Only the last receipt can take events, and only while its end is
// empty; one that is never closed or cancelled keeps the empty end, which the callers read as left
// open.
std::vector<LedgerReceipt> ledgerReceipts(const json &ledger) {
    std::vector<LedgerReceipt> out;
    auto current = [&](bool fiscal) -> LedgerReceipt * {
        if (out.empty() || !out.back().end.empty() || out.back().fiscal != fiscal)
            return nullptr;
        return &out.back();
    };
    for (const auto &e : ledger) {
        std::string op = e.value("op", "");
        if (op == "receipt_open" || op == "nonfiscal_open") {
            out.push_back({op == "receipt_open", e.value("receipt", 0), "", {}});
        } else if (op == "sale" || op == "text") {
            bool fiscal = op == "sale" || e.value("fiscal", true);
            // An item with no open receipt of its kind becomes an entry of its own, ended "outside
            // a receipt". After open 5, sale A, close, a further sale B gives a second entry
            // holding only B.
            std::string item = e.value(op == "sale" ? "name" : "text", "");
            if (auto *r = current(fiscal))
                r->items.push_back(item);
            else
                out.push_back({fiscal, e.value("receipt", 0), "outside a receipt", {item}});
        } else if (op == "receipt_close" || op == "nonfiscal_close") {
            if (auto *r = current(op == "receipt_close"))
                r->end = "closed";
        } else if (op == "receipt_cancel") {
            if (auto *r = current(true))
                r->end = "cancelled";
        }
    }
    return out;
}

namespace {

std::string describe(const LedgerReceipt &r) {
    std::string items;
    for (const auto &i : r.items)
        items += (items.empty() ? "" : " ") + i;
    return std::string(r.fiscal ? "fiscal" : "non-fiscal") + " receipt " +
           std::to_string(r.number) + " (" + (r.end.empty() ? "left open" : r.end) + ": " + items +
           ")";
}

// The ledger receipts that hold items of `file`.
std::vector<const LedgerReceipt *> receiptsOf(const ReceiptFile &file,
                                              const std::vector<LedgerReceipt> &receipts) {
    std::vector<const LedgerReceipt *> out;
    for (const auto &r : receipts)
        for (const auto &item : r.items)
            if (std::find(file.items.begin(), file.items.end(), item) != file.items.end()) {
                // The pointers refer into the caller's vector, which must stay unchanged while
                // they are used. The break lists a receipt once, even if it holds several of the
                // file's items.
                out.push_back(&r);
                break;
            }
    return out;
}

// Adds at most one problem per file, the first found. A file answered as failed passes if no
// receipt holds its items or its receipt was cancelled; a fiscal one left open is a problem, while
// a non-fiscal one may have printed in part.
void checkFile(const ReceiptFile &f, const Outcome &o,
               const std::vector<const LedgerReceipt *> &printedIn,
               std::vector<std::string> &problems) {
    if (o.responses != 1) {
        problems.push_back(f.name + ": " + std::to_string(o.responses) + " response files");
        return;
    }
    if (printedIn.size() > 1) {
        std::string where;
        for (const auto *r : printedIn)
            where += "; " + describe(*r);
        problems.push_back(f.name + ": its items are on " + std::to_string(printedIn.size()) +
                           " receipts" + where);
        return;
    }
    const LedgerReceipt *r = printedIn.empty() ? nullptr : printedIn.front();
    if (o.printed) {
        // The items must match in order as well as in content: a closed receipt with only A does
        // not prove a file of A and B.
        if (!r || r->end != "closed" || r->items != f.items || r->fiscal != f.fiscal)
            problems.push_back(f.name + ": reported printed, but the device shows " +
                               (r ? describe(*r) : std::string("nothing")));
        return;
    }
    // Reported as failed: a fiscal receipt must not have been closed.
    if (f.fiscal && r && r->end != "cancelled")
        problems.push_back(f.name + ": reported as failed, but the device shows " + describe(*r) +
                           "\n" + o.text);
}

} // namespace

// An empty result means the check passed. The ledger is checked first by itself, for repeats
// within a receipt and receipts left open, then file by file, which finds items spread over
// several receipts. The outcomes must have an entry for each file, or at() throws.
std::vector<std::string> exactlyOnceViolations(const std::vector<ReceiptFile> &files,
                                               const std::map<std::string, Outcome> &outcomes,
                                               const json &ledger) {
    std::vector<std::string> problems;
    auto receipts = ledgerReceipts(ledger);
    for (const auto &r : receipts) {
        std::set<std::string> seen;
        for (const auto &item : r.items)
            if (!seen.insert(item).second)
                problems.push_back(item + " printed twice on " + describe(r));
        if (r.end.empty() || r.end == "outside a receipt")
            problems.push_back(describe(r));
    }
    for (const auto &f : files)
        checkFile(f, outcomes.at(f.name), receiptsOf(f, receipts), problems);
    return problems;
}

// Files without a response are left out: they are unanswered, not failed. The names come in the
// map's sorted order.
std::vector<std::string> failedFiles(const std::map<std::string, Outcome> &outcomes) {
    std::vector<std::string> out;
    for (const auto &[name, o] : outcomes)
        if (o.responses > 0 && !o.printed)
            out.push_back(name);
    return out;
}

} // namespace morvane::e2e
