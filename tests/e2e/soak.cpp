#include "soak.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <iomanip>
#include <sstream>

#include "fake_cloud.h"
#include "fake_ftp.h"
#include "http_client.h"
#include "morvane/cloud/keys.h"
#include "morvane/core/encoding.h"
#include "morvane/util/crypto.h"

namespace morvane::e2e::soak {

namespace fs = std::filesystem;
using morvane::testing::FakeCloud;
using morvane::testing::freePort;
using morvane::testing::HttpConnection;
using morvane::testing::HttpReply;
using morvane::testing::rawRequest;
using Clock = std::chrono::steady_clock;

namespace {

// The desktop application's token: 64 lowercase hexadecimal digits.
const std::string kToken = "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8";

std::string readText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string saleReceipt(const std::vector<std::string> &items) {
    std::string products;
    for (const auto &item : items)
        products += (products.empty() ? "" : ",") + std::string("{\"name\":\"") + item +
                    "\",\"quantity\":1,\"price\":2.5,\"vat\":\"1\",\"unit\":\"BUC\"}";
    return "{\"products\":[" + products + "],\"payments\":[{\"paymentType\":\"Cash\"}]}";
}

// The request of a JSON sale receipt for a port.
std::function<std::string(int)> jsonText(const Request &r) {
    return [body = saleReceipt(r.file.items)](int port) {
        return rawRequest(port, "POST", "/receipts", {}, body, true);
    };
}

// The cloud's schedule ten times faster: the heartbeat every 3 s, a claim every 1.5 s, the
// pauses between result uploads from 0.5 s.
const char *kCloudTimeScale = "MORVANE_TEST_CLOUD_TIME_SCALE=10";
const json kCloudHeartbeat = {{"heartbeatSynIntervalInseconds", 30},
                              {"pollingIntervalInSeconds", 15},
                              {"fiscalMemoryIntervalInSeconds", 60}};
// What a driver answers for a command it started and whose result a kill took away.
const char *kResultLost = "Driverul a pornit comanda, dar rezultatul ei s-a pierdut (driverul "
                          "s-a oprit in timpul executiei). Comanda nu se executa din nou; "
                          "verificati pe casa daca s-a executat.";

// Remote command and attempt UUIDs: `kind` tells them apart, `n` numbers them.
std::string uuidOf(char kind, int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%c0c1d2e3-0000-4000-8000-%012d", kind, n);
    return text;
}

bool isReceiptName(const std::string &name) {
    if (name.empty() || name[0] == '.' || name.size() < 4)
        return false;
    std::string ext = name.substr(name.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    return ext == ".inp";
}

// Whether `name` belongs to the request `id`: the id, then "." or "_".
bool ofRequest(const std::string &name, const std::string &id) {
    return name.size() > id.size() && name.compare(0, id.size(), id) == 0 &&
           (name[id.size()] == '.' || name[id.size()] == '_');
}

void sleepFor(std::chrono::milliseconds d, const std::atomic<bool> &whileTrue) {
    auto until = Clock::now() + d;
    while (whileTrue && Clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
            50ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) + 1ms));
}

// Processor seconds and resident megabytes of a running process; zeros once it is gone.
std::pair<double, double> usageOf(pid_t pid) {
    std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    double cpu = 0, rss = 0;
    if (auto close = stat.rfind(')'); close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14)
                utime = std::stol(field);
            if (i == 15) {
                stime = std::stol(field);
                break;
            }
        }
        cpu = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            rss = std::stod(line.substr(6)) / 1024.0;
    return {cpu, rss};
}

// Threads of the soak that end when their flag drops: on every way out of the scope that
// started them (an exception thrown by a step of the run included) the flag drops and they are
// joined, so no joinable thread is ever destroyed (std::terminate would end the test process
// without a word about the step that failed). An exception that ends a thread is kept as a
// problem of the run.
class SoakThreadGroup {
public:
    explicit SoakThreadGroup(std::atomic<bool> &running) : running_(running) {}
    ~SoakThreadGroup() { join(); }
    SoakThreadGroup(const SoakThreadGroup &) = delete;
    SoakThreadGroup &operator=(const SoakThreadGroup &) = delete;

    template <class F> void start(std::string name, F f) {
        threads_.emplace_back([this, name = std::move(name), f = std::move(f)]() mutable {
            try {
                f();
            } catch (const std::exception &e) {
                std::lock_guard lock(mu_);
                failures_.push_back("the soak's " + name +
                                    " thread ended by an exception: " + e.what());
            }
        });
    }
    // Drops the flag and waits for every thread; the failures of the threads.
    std::vector<std::string> join() {
        running_ = false;
        for (auto &t : threads_)
            if (t.joinable())
                t.join();
        return failures_;
    }

private:
    std::atomic<bool> &running_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::vector<std::string> failures_;
};

} // namespace

// Children are made on one thread that lives as long as the soak: a child's parent-death
// signal follows the thread that forked it, and the threads that kill and restart the drivers
// end before the last runs.
class Spawner {
public:
    Spawner() : thread_([this] { loop(); }) {}
    ~Spawner() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    std::unique_ptr<Child> spawn(Shop &shop) {
        std::packaged_task<std::unique_ptr<Child>()> task([&shop] { return shop.spawnDriver(); });
        auto result = task.get_future();
        {
            std::lock_guard lock(mu_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_all();
        return result.get();
    }

private:
    void loop() {
        std::unique_lock lock(mu_);
        while (true) {
            wake_.wait(lock, [&] { return done_ || !tasks_.empty(); });
            if (tasks_.empty())
                return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<std::unique_ptr<Child>()>> tasks_;
    bool done_ = false;
    std::thread thread_;
};

const char *intakeName(Intake intake) {
    switch (intake) {
    case Intake::ScanFile:
        return "scan directory";
    case Intake::Ftp:
        return "FTP";
    case Intake::Upload:
        return "POST /bonuri";
    case Intake::JsonReceipt:
        return "POST /receipts";
    case Intake::LeavingClient:
        return "leaving client";
    case Intake::AppApi:
        return "application API";
    case Intake::Cloud:
        return "cloud commands";
    }
    return "?";
}

// One shop with its driver in application mode, killed and started again as the soak asks.
class Station {
public:
    Station(std::string name, bool resident, const Options &o, Spawner &spawner)
        : spawner_(spawner), name(std::move(name)), resident(resident),
          shop(ShopSetup{.type = "datecs",
                         .wire = Wire::Usual,
                         .connTimeout = o.connTimeout,
                         .baud = o.baud,
                         .env = envOf(o),
                         .stdinPipe = true}),
          httpPort(freePort()) {
        if (!o.intakes.count(Intake::Cloud))
            return;
        // An enrolled device: its key in the shop's folder, its public key known to the fake.
        deviceUuid = uuidOf(resident ? 'a' : 'b', 0);
        key = *morvane::util::GenerateEd25519Key();
        cloud = std::make_unique<FakeCloud>(devicesOf());
        cloudStarted = Clock::now();
        cloud->writeServiceFile(shop.dir() / "cloud-service.json");
        if (!morvane::cloud::SaveKey((shop.dir() / "cloud-private.pem").string(), key).ok())
            throw std::runtime_error("the device key cannot be saved");
    }
    json devicesOf() const {
        namespace c = morvane::cloud;
        return {{"devices", {{deviceUuid, morvane::Base64Encode(util::Ed25519PublicKey(key))}}}};
    }

    // Starts the driver and waits for its "ready" event; the reason when it did not come.
    std::string start() {
        std::lock_guard lock(mu_);
        driver_ = spawner_.spawn(shop);
        if (!driver_->waitForOut("\"event\":\"ready\"", 90s)) {
            std::string why = name + " driver not ready: " + driver_->err();
            endRun(SIGKILL);
            return why;
        }
        std::istringstream lines(driver_->out());
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("@mrv ") && line.find("\"ready\"") != std::string::npos)
                appPort = json::parse(line.substr(5)).value("app_port", 0);
        up = true;
        return {};
    }
    // A driver spawned and killed before it is ready.
    void startAndKillEarly(std::chrono::milliseconds after) {
        {
            std::lock_guard lock(mu_);
            driver_ = spawner_.spawn(shop);
        }
        std::this_thread::sleep_for(after);
        std::lock_guard lock(mu_);
        endRun(SIGKILL);
    }
    void kill() {
        std::lock_guard lock(mu_);
        endRun(SIGKILL);
    }
    // The orderly stop of the desktop application: its standard input closes.
    void stop() {
        std::lock_guard lock(mu_);
        endRun(0);
    }
    void sample() {
        std::lock_guard lock(mu_);
        if (driver_)
            peakRss = std::max(peakRss, usageOf(driver_->pid()).second);
    }
    int port() const { return httpPort; }

private:
    // The driver's environment: application mode, and the loopback cloud service (read from
    // the shop's folder, the driver's working directory) when the cloud intake runs.
    static std::vector<std::string> envOf(const Options &o) {
        std::vector<std::string> env = {"MORVANE_APP=1", "MORVANE_APP_TOKEN=" + kToken};
        if (o.intakes.count(Intake::Cloud)) {
            env.push_back("MORVANE_TEST_CLOUD_SERVICE=cloud-service.json");
            env.push_back(kCloudTimeScale);
        }
        return env;
    }
    Spawner &spawner_;

public:
    const std::string name;
    const bool resident;
    Shop shop;
    const int httpPort;
    std::atomic<int> appPort{0};
    std::atomic<uint64_t> kills{0}; // changes before the kill's signal
    std::atomic<bool> up{false};
    std::string history; // standard error of every ended run
    std::string lastErr; // that of the last ended run
    double cpuSeconds = 0, peakRss = 0;
    // The fake cloud service this driver's device is enrolled with, when the cloud intake runs.
    std::string deviceUuid, key;
    std::unique_ptr<FakeCloud> cloud;
    Clock::time_point cloudStarted;

private:
    void endRun(int sig) {
        if (!driver_)
            return;
        up = false;
        auto [cpu, rss] = usageOf(driver_->pid());
        peakRss = std::max(peakRss, rss);
        if (sig == SIGKILL) {
            ++kills;
            driver_->signal(SIGKILL);
        } else {
            driver_->closeStdin();
        }
        if (!driver_->wait(90s)) {
            driver_->signal(SIGKILL);
            driver_->wait(30s);
        }
        cpuSeconds += cpu;
        lastErr = driver_->err();
        history += lastErr;
        driver_.reset();
    }
    std::mutex mu_;
    std::unique_ptr<Child> driver_;
};

Soak::Soak(const Options &options)
    : options_(options), rng_(std::make_unique<std::mt19937>(options.seed)),
      spawner_(std::make_unique<Spawner>()),
      resident_(std::make_unique<Station>("resident", true, options, *spawner_)),
      embedded_(std::make_unique<Station>("embedded", false, options, *spawner_)) {}

Soak::~Soak() {
    if (!tmpfs_.empty()) {
        fillResponseDisk(false);
        ::umount2(tmpfs_.c_str(), MNT_DETACH);
    }
}

uint32_t Soak::random(uint32_t below) {
    std::lock_guard lock(rngMu_);
    return std::uniform_int_distribution<uint32_t>(0, below - 1)(*rng_);
}

std::string Soak::privateMountNamespace() {
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    return {};
}

std::string Soak::mountResponseTmpfs() {
    fs::path folder = resident_->shop.dir() / "raspuns";
    fs::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0)
        return std::string("mount -t tmpfs: ") + std::strerror(errno);
    tmpfs_ = folder.string();
    return {};
}

// Fills the response folder's file system to the last byte, or frees it again.
std::string Soak::fillResponseDisk(bool full) {
    fs::path filler = fs::path(tmpfs_) / ".plin";
    if (!full) {
        std::error_code ec;
        fs::remove(filler, ec);
        return {};
    }
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::strerror(errno);
    std::string block(65536, '\0');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // The last pages too, byte by byte.
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
    return {};
}

size_t Soak::add(Intake intake, Station &station, bool fiscal, bool cash) {
    static const std::map<Intake, char> kPrefix = {
        {Intake::ScanFile, 'd'},    {Intake::Ftp, 'f'},           {Intake::Upload, 'u'},
        {Intake::JsonReceipt, 'j'}, {Intake::LeavingClient, 'l'}, {Intake::AppApi, 'a'},
        {Intake::Cloud, 'c'}};
    std::lock_guard lock(mu_);
    int n = nextId_[intake]++;
    char id[16];
    std::snprintf(id, sizeof id, "%c%05d", kPrefix.at(intake), n);
    Request r{.intake = intake, .station = station.name, .id = id};
    r.file.name = r.id + ".inp";
    r.file.fiscal = fiscal;
    if (intake == Intake::Cloud) {
        r.command = uuidOf('c', n);
        r.type = cash ? "depunere_numerar" : "bon_fiscal";
    }
    if (intake == Intake::AppApi || (intake == Intake::Cloud && cash)) {
        // Amounts unique over the run: the ledger tells each cash move by its amount.
        char amount[16];
        std::snprintf(amount, sizeof amount, "%d.%02d",
                      (intake == Intake::Cloud ? 500 : 20) + n / 100, n % 100);
        r.amount = amount;
    } else {
        for (char k : {'A', 'B'})
            r.file.items.push_back(r.id + (fiscal ? "ART" : "TXT") + k);
    }
    requests_.push_back(std::move(r));
    return requests_.size() - 1;
}

Request &Soak::at(size_t index) {
    std::lock_guard lock(mu_);
    return requests_[index];
}

namespace {

// One HTTP exchange of a client against a driver that may be killed meanwhile. `connected`
// tells that the request went out (a driver that is down refuses the connection first).
struct Exchange {
    bool connected = false;
    std::optional<HttpReply> reply;
    double seconds = 0;
};

Exchange httpExchange(int port, const std::string &text) {
    Exchange e;
    auto begun = Clock::now();
    try {
        HttpConnection c(port);
        e.connected = true;
        c.send(text);
        e.reply = c.read(180s);
    } catch (const std::exception &) {
    }
    e.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    return e;
}

} // namespace

// Runs one HTTP request of a client until it went out to a running driver, and records how
// it was answered. `port` tells where the driver listens now (the application API's port
// changes at every start), `text` makes the request for that port, `judge` turns a reply into
// the answer.
template <class Judge>
void sendRequest(Station &station, Request &r, const std::function<int()> &port,
                 const std::function<std::string(int)> &text, Judge judge) {
    for (auto limit = Clock::now() + 300s;;) {
        while (!station.up && Clock::now() < limit)
            std::this_thread::sleep_for(20ms);
        if (Clock::now() >= limit) {
            r.answer = Answer::NoReply;
            r.reply = "the driver stayed down";
            return;
        }
        uint64_t kills = station.kills;
        int now = port();
        Exchange e = httpExchange(now, text(now));
        if (!e.connected) {
            std::this_thread::sleep_for(50ms);
            continue;
        }
        r.seconds = e.seconds;
        if (e.reply) {
            r.reply = e.reply->body;
            r.answer = judge(*e.reply);
        } else {
            r.answer = station.kills != kills ? Answer::CutByKill : Answer::NoReply;
        }
        return;
    }
}

bool Soak::waitForBacklog() {
    while (feeding_) {
        int waiting = 0;
        for (const auto &name : namesIn(resident_->shop.scanDir()))
            waiting += isReceiptName(name);
        if (ftp_)
            for (const auto &name : namesIn(ftp_->root()))
                waiting += isReceiptName(name);
        if (waiting <= options_.backlog)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

void Soak::feedFiles(Intake intake) {
    bool fiscal = true;
    while (waitForBacklog()) {
        size_t i = add(intake, *resident_, fiscal);
        ReceiptFile f = at(i).file;
        fiscal = !fiscal;
        // Written under a hidden name and renamed in, as shop software does.
        fs::path folder = intake == Intake::Ftp ? ftp_->root() : resident_->shop.scanDir();
        fs::path hidden = folder / ("." + f.name + ".part");
        std::ofstream(hidden, std::ios::binary) << f.text();
        fs::rename(hidden, folder / f.name);
        sleepFor(std::chrono::milliseconds(100 + random(300)), feeding_);
    }
}

void Soak::feedUploads(int client) {
    bool fiscal = client % 2 == 0;
    while (waitForBacklog()) {
        size_t i = add(Intake::Upload, *resident_, fiscal);
        Request r = at(i);
        fiscal = !fiscal;
        sendRequest(
            *resident_, r, [this] { return resident_->port(); },
            [&](int port) {
                return rawRequest(port, "POST", "/bonuri?nume=" + r.file.name, {}, r.file.text(),
                                  true);
            },
            [](const HttpReply &reply) {
                return reply.status == 200 ? Answer::Printed : Answer::Failed;
            });
        at(i) = r;
        sleepFor(std::chrono::milliseconds(200 + random(800)), feeding_);
    }
}

void Soak::feedJson(int) {
    while (feeding_) {
        size_t i = add(Intake::JsonReceipt, *embedded_, true);
        Request r = at(i);
        sendRequest(
            *embedded_, r, [this] { return embedded_->port(); }, jsonText(r),
            [&r](const HttpReply &reply) {
                auto body = json::parse(reply.body, nullptr, false);
                if (reply.status == 200 && body.is_object() && body.value("success", false)) {
                    r.number = body["content"].value("numarBonCurent", "");
                    return Answer::Printed;
                }
                return Answer::Failed;
            });
        at(i) = r;
        sleepFor(std::chrono::milliseconds(random(300)), feeding_);
    }
}

// A client that leaves its receipt at a step of its own each time: before its request is
// whole, as soon as it went out, or after a growing wait (while the receipt waits for the
// device, between its commands, once it closes).
void Soak::feedLeaving() {
    for (int step = 0; feeding_; ++step) {
        while (!embedded_->up && feeding_)
            std::this_thread::sleep_for(20ms);
        size_t i = add(Intake::LeavingClient, *embedded_, true);
        Request r = at(i);
        r.file.items.push_back(r.id + "ARTC");
        std::string text =
            rawRequest(embedded_->port(), "POST", "/receipts", {}, saleReceipt(r.file.items), true);
        int at8 = step % 8;
        try {
            HttpConnection c(embedded_->port());
            c.send(at8 == 0 ? text.substr(0, text.size() / 2) : text);
            if (at8 > 1)
                std::this_thread::sleep_for(std::chrono::milliseconds((at8 - 1) * 120));
            r.answer = Answer::LeftByClient;
        } catch (const std::exception &) {
            // The driver was down: nothing went out.
            r.answer = Answer::LeftByClient;
        }
        at(i) = r;
        sleepFor(std::chrono::milliseconds(600 + random(600)), feeding_);
    }
}

void Soak::feedCash(Station &station) {
    while (feeding_) {
        size_t i = add(Intake::AppApi, station, true);
        Request r = at(i);
        while (!station.up && feeding_)
            std::this_thread::sleep_for(20ms);
        sendRequest(
            station, r, [&station] { return station.appPort.load(); },
            [&](int port) {
                return rawRequest(port, "POST", "/money/deposit?amount=" + r.amount,
                                  {"X-Morvane-App-Token: " + kToken}, "", true);
            },
            [](const HttpReply &reply) {
                return reply.status == 200 ? Answer::Printed : Answer::Failed;
            });
        at(i) = r;
        sleepFor(std::chrono::milliseconds(500 + random(1500)), feeding_);
    }
}

void Soak::queueCloud(Station &station) {
    json queue = json::array();
    const double since = std::chrono::duration<double>(Clock::now() - station.cloudStarted).count();
    bool fiscal = true;
    // Commands from 1 s into the feed to 5 s before its end, half to one and a half times
    // cloudEvery apart.
    for (std::chrono::milliseconds offset{1000}; offset < options_.feed - std::chrono::seconds(5);
         offset += options_.cloudEvery * (50 + random(101)) / 100) {
        const double t = std::chrono::duration<double>(offset).count();
        bool cash = random(4) == 0;
        // An embedded driver's receipt is a JSON sale, always fiscal; a resident driver's is a
        // receipt file's text, fiscal and non-fiscal in turn.
        size_t i = add(Intake::Cloud, station, fiscal || !station.resident, cash);
        Request r = at(i);
        json content;
        if (cash)
            content = {{"value", r.amount}};
        else if (station.resident)
            content = r.file.text();
        else
            content = json::parse(saleReceipt(r.file.items));
        if (!cash && station.resident)
            fiscal = !fiscal;
        json entry = FakeCloud::command(r.command, r.type, content);
        entry["handOutAfter"] = since + t;
        queue.push_back(entry);
        // The service hands some commands out once more on its own, whatever their result.
        if (options_.cloudFaults && random(4) == 0) {
            entry["attemptUuid"] = uuidOf('d', int(i));
            entry["handOutAfter"] = since + t + 3 + random(20);
            queue.push_back(entry);
        }
    }
    json control = station.devicesOf();
    control["heartbeat"] = kCloudHeartbeat;
    control["commandQueue"] = queue;
    // A command without a confirmed result goes out again with a new attempt.
    control["redeliverAfter"] = 20;
    // Result uploads lost on the way or refused for a while, for the whole run.
    if (options_.cloudFaults)
        control["faults"] = {
            {{"kind", "drop"}, {"path", "/commands/*/status"}, {"every", 3}, {"times", -1}},
            {{"kind", "error"},
             {"path", "/commands/*/status"},
             {"status", 503},
             {"code", "unavailable"},
             {"every", 4},
             {"times", -1}},
            {{"kind", "drop"}, {"path", "/commands/claim"}, {"every", 7}, {"times", -1}},
        };
    station.cloud->control(control);
}

// Whether every remote command has a result the cloud service confirmed.
size_t Soak::cloudUnanswered() {
    std::map<std::string, std::set<std::string>> confirmed;
    for (Station *s : {resident_.get(), embedded_.get()})
        if (s->cloud)
            for (const auto &result : s->cloud->commandResults())
                if (result.confirmed)
                    confirmed[s->name].insert(result.uuid);
    std::lock_guard lock(mu_);
    size_t left = 0;
    for (const auto &r : requests_)
        if (r.intake == Intake::Cloud && !confirmed[r.station].count(r.command))
            ++left;
    return left;
}

void Soak::killer(Station &station) {
    while (faulting_) {
        // A resident driver lives longer at times, so that its FTP poller gets to its passes.
        int life = station.resident ? 2000 + int(random(10000)) : 2000 + int(random(8000));
        sleepFor(std::chrono::milliseconds(life), faulting_);
        if (!faulting_)
            break;
        station.kill();
        {
            std::lock_guard lock(statsMu_);
            ++stats_.kills;
        }
        if (random(5) == 0) {
            station.startAndKillEarly(std::chrono::milliseconds(random(1500)));
            std::lock_guard lock(statsMu_);
            ++stats_.kills;
            ++stats_.killsWhileStarting;
        }
        for (int attempt = 0;; ++attempt) {
            std::string why = station.start();
            if (why.empty())
                break;
            std::lock_guard lock(statsMu_);
            problems_.push_back(why);
            if (attempt == 2)
                return;
        }
    }
}

// Device faults on either link at random moments: NAK and SYN bursts, the link dropped.
void Soak::faulter() {
    const int slow = options_.connTimeout * 1000 + 1500;
    const std::vector<json> kinds = {
        {{"kind", "nak"}, {"cmd", 49}, {"count", 3}},
        {{"kind", "nak"}, {"cmd", 56}, {"count", 2}},
        {{"kind", "nak"}, {"count", 4}},
        {{"kind", "syn"}, {"cmd", 49}, {"ms", 1200}},
        {{"kind", "syn"}, {"cmd", 56}, {"ms", slow}},
        {{"kind", "syn"}, {"cmd", 48}, {"ms", slow}},
        {{"kind", "drop"}, {"cmd", 49}, {"mode", "rst"}, {"when", "before"}},
        {{"kind", "drop"}, {"cmd", 56}, {"mode", "fin"}, {"when", "after"}},
        {{"kind", "drop"}, {"cmd", 39}, {"mode", "fin"}, {"when", "after"}},
        {{"kind", "drop"}, {"cmd", 70}, {"mode", "fin"}, {"when", "after"}},
    };
    while (faulting_) {
        sleepFor(std::chrono::milliseconds(1500 + random(3000)), faulting_);
        if (!faulting_)
            break;
        Station &station = random(2) ? *resident_ : *embedded_;
        json f = kinds[random(uint32_t(kinds.size()))];
        // The link is dropped seldom: a driver does not dial again within 15 s of a connect.
        if (f["kind"] == "drop" && random(3) != 0)
            f = kinds[random(3)];
        try {
            if (station.shop.fault(f).value("ok", false)) {
                std::lock_guard lock(statsMu_);
                ++stats_.faults;
            }
        } catch (const std::exception &) {
        }
    }
}

void Soak::filler() {
    while (faulting_) {
        sleepFor(std::chrono::milliseconds(6000 + random(8000)), faulting_);
        if (!faulting_)
            break;
        if (auto why = fillResponseDisk(true); !why.empty()) {
            std::lock_guard lock(statsMu_);
            problems_.push_back("cannot fill the response disk: " + why);
            return;
        }
        sleepFor(std::chrono::milliseconds(2000 + random(3000)), faulting_);
        fillResponseDisk(false);
        std::lock_guard lock(statsMu_);
        ++stats_.diskFullSpells;
    }
}

bool Soak::drained() {
    for (const auto &name : namesIn(resident_->shop.scanDir()))
        if (isReceiptName(name) || name.ends_with(".descarcat") ||
            name.starts_with(".morvane-ftp-"))
            return false;
    if (ftp_)
        for (const auto &name : namesIn(ftp_->root()))
            if (isReceiptName(name))
                return false;
    return true;
}

bool Soak::run() {
    auto wants = [&](Intake i) { return options_.intakes.count(i) > 0; };
    if (wants(Intake::Cloud) && fs::path(programs().morvane).filename() != "morvane-cloudtest") {
        problems_.push_back("the cloud intake needs the test build of the driver, "
                            "morvane-cloudtest, not " +
                            programs().morvane);
        return false;
    }
    if (wants(Intake::Ftp))
        ftp_ = std::make_unique<intake::FakeFtp>();
    {
        json cfg = resident_->shop.config();
        cfg["rulare"]["rezident"] = true;
        cfg["rulare"]["embedded"] = false;
        cfg["rulare"]["httpServerActiv"] = true;
        cfg["rulare"]["httpPort"] = resident_->port();
        cfg["general"]["generareFisierCuNrBonFiscal"] = true;
        if (ftp_) {
            cfg["rulare"]["ftpServer"] = ftp_->address();
            cfg["rulare"]["ftpUtilizator"] = "shop";
            cfg["rulare"]["ftpParola"] = "secret";
            cfg["rulare"]["ftpDirectorBonuri"] = "/bonuri";
            cfg["rulare"]["ftpIntervalVerificareInSecunde"] = 5;
        }
        resident_->shop.setConfig(cfg);
    }
    {
        json cfg = embedded_->shop.config();
        cfg["rulare"]["rezident"] = false;
        cfg["rulare"]["embedded"] = true;
        cfg["rulare"]["httpPort"] = embedded_->port();
        embedded_->shop.setConfig(cfg);
    }
    for (Station *s : {resident_.get(), embedded_.get()})
        if (s->cloud) {
            json cfg = s->shop.config();
            cfg["cloud"]["active"] = true;
            cfg["cloud"]["enrollmentUUID"] = s->deviceUuid;
            s->shop.setConfig(cfg);
            // Till the feed begins the service only answers the heartbeats.
            json control = s->devicesOf();
            control["heartbeat"] = kCloudHeartbeat;
            s->cloud->control(control);
        }
    for (Station *s : {resident_.get(), embedded_.get()})
        if (auto why = s->start(); !why.empty()) {
            problems_.push_back(why);
            return false;
        }

    auto begun = Clock::now();
    feeding_ = true;
    faulting_ = true;
    // Declared in this order, a way out by an exception ends the sampler, then the kills and
    // faults, then the clients.
    SoakThreadGroup feeders(feeding_), faults(faulting_);
    if (wants(Intake::ScanFile))
        feeders.start("scan directory client", [this] { feedFiles(Intake::ScanFile); });
    if (wants(Intake::Ftp))
        feeders.start("FTP client", [this] { feedFiles(Intake::Ftp); });
    if (wants(Intake::Upload))
        for (int c = 0; c < options_.uploadClients; ++c)
            feeders.start("upload client", [this, c] { feedUploads(c); });
    if (wants(Intake::JsonReceipt))
        for (int c = 0; c < options_.jsonClients; ++c)
            feeders.start("JSON client", [this, c] { feedJson(c); });
    if (wants(Intake::LeavingClient))
        feeders.start("leaving client", [this] { feedLeaving(); });
    if (wants(Intake::AppApi))
        for (Station *s : {resident_.get(), embedded_.get()})
            feeders.start("cash client", [this, s] { feedCash(*s); });
    if (wants(Intake::Cloud))
        for (Station *s : {resident_.get(), embedded_.get()})
            queueCloud(*s);
    if (options_.kills)
        for (Station *s : {resident_.get(), embedded_.get()})
            faults.start("kill", [this, s] { killer(*s); });
    if (options_.deviceFaults)
        faults.start("device fault", [this] { faulter(); });
    if (options_.diskFull && !tmpfs_.empty())
        faults.start("disk filler", [this] { filler(); });
    std::atomic<bool> sampling{true};
    SoakThreadGroup sampler(sampling);
    sampler.start("sampler", [&] {
        while (sampling) {
            resident_->sample();
            embedded_->sample();
            std::this_thread::sleep_for(500ms);
        }
    });

    std::this_thread::sleep_for(options_.feed);
    for (auto limit = Clock::now() + 120s; options_.kills && Clock::now() < limit;) {
        {
            std::lock_guard lock(statsMu_);
            if (stats_.kills >= options_.minKills)
                break;
        }
        std::this_thread::sleep_for(200ms);
    }
    // The kills and faults go on while the clients finish the requests they sent.
    for (auto *group : {&feeders, &faults})
        for (auto &failure : group->join())
            problems_.push_back(failure);
    stats_.feedSeconds = std::chrono::duration<double>(Clock::now() - begun).count();
    if (!tmpfs_.empty())
        fillResponseDisk(false);
    bool ok = true;
    for (Station *s : {resident_.get(), embedded_.get()}) {
        s->shop.sim().control({{"op", "clear_faults"}});
        if (!s->up)
            if (auto why = s->start(); !why.empty()) {
                problems_.push_back(why);
                ok = false;
            }
    }

    // What the drivers hold is finished, then each starts once more: that start reports what
    // the last kill left, and one more receipt ends any receipt a kill left open.
    auto drainBegun = Clock::now();
    auto waitDrained = [&](std::chrono::seconds limit) {
        auto deadline = Clock::now() + limit;
        while (!drained() && Clock::now() < deadline)
            std::this_thread::sleep_for(200ms);
        return drained();
    };
    if (ok && wants(Intake::Cloud)) {
        // The drivers work through the queued commands one at a time: on a loaded machine that
        // takes long, so the wait ends when they stop getting through them, not at a fixed time.
        size_t left = cloudUnanswered();
        auto idleUntil = Clock::now() + 120s, deadline = Clock::now() + 600s;
        while (left > 0 && Clock::now() < idleUntil && Clock::now() < deadline) {
            std::this_thread::sleep_for(500ms);
            size_t now = cloudUnanswered();
            if (now < left)
                idleUntil = Clock::now() + 120s;
            left = now;
        }
    }
    if (ok && !waitDrained(300s)) {
        problems_.push_back("the scan directory or the FTP server still holds receipts: " + [&] {
            std::string names;
            for (const auto &n : namesIn(resident_->shop.scanDir()))
                names += n + " ";
            return names;
        }());
        ok = false;
    }
    for (Station *s : {resident_.get(), embedded_.get()}) {
        if (!options_.finalStart)
            break;
        s->stop();
        if (auto why = s->start(); !why.empty()) {
            problems_.push_back(why);
            ok = false;
        }
    }
    if (ok && options_.finalStart) {
        size_t i = add(Intake::ScanFile, *resident_, true);
        ReceiptFile f = at(i).file;
        fs::path hidden = resident_->shop.scanDir() / ("." + f.name + ".part");
        std::ofstream(hidden, std::ios::binary) << f.text();
        fs::rename(hidden, resident_->shop.scanDir() / f.name);
        size_t j = add(Intake::JsonReceipt, *embedded_, true);
        Request r = at(j);
        sendRequest(
            *embedded_, r, [this] { return embedded_->port(); }, jsonText(r),
            [&r](const HttpReply &reply) {
                auto body = json::parse(reply.body, nullptr, false);
                if (reply.status == 200 && body.is_object() && body.value("success", false)) {
                    r.number = body["content"].value("numarBonCurent", "");
                    return Answer::Printed;
                }
                return Answer::Failed;
            });
        at(j) = r;
        auto deadline = Clock::now() + 60s;
        auto answered = [&] {
            for (const auto &n : namesIn(resident_->shop.dir() / "raspuns"))
                if (ofRequest(n, f.name) && n.ends_with(".txt"))
                    return true;
            return false;
        };
        while (!answered() && Clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        waitDrained(60s);
    }
    for (auto &failure : sampler.join())
        problems_.push_back(failure);
    for (Station *s : {resident_.get(), embedded_.get()}) {
        s->stop();
        stats_.cpuSeconds[s->name] = s->cpuSeconds;
        stats_.peakRssMb[s->name] = s->peakRss;
    }
    stats_.drainSeconds = std::chrono::duration<double>(Clock::now() - drainBegun).count();
    return ok;
}

json Soak::frameLog(const std::string &station) {
    Station &s = station == "resident" ? *resident_ : *embedded_;
    return s.shop.sim().control({{"op", "log"}})["log"];
}

namespace {

const std::vector<std::string> kColumns = {
    "printed",        "failed",      "taken, reported",   "cut by kill",
    "left by client", "refused",     "unknown, reported", "duplicate",
    "lost",           "misreported",
};

std::string itemsText(const std::vector<std::string> &items) {
    std::string out;
    for (const auto &i : items)
        out += (out.empty() ? "" : " ") + i;
    return out;
}

// What one station's simulator and folders show, read once for the reconciliation.
struct Evidence {
    std::vector<LedgerReceipt> receipts;
    std::map<std::string, std::vector<size_t>> byItem; // item -> receipts holding it
    std::map<std::string, int> cashIn;                 // amount -> moves
    std::vector<std::string> scan, responses;
    fs::path responseDir;
    std::map<std::string, std::string> jsonCopy; // first item -> executed copy's name
    std::string starts; // standard error of every start (a taken file is reported once)
    std::string problems;
    // The result uploads of every remote command, by its UUID, in the order they came.
    std::map<std::string, std::vector<morvane::testing::CommandResultRequest>> results;
};

Evidence evidenceOf(Shop &shop, const std::string &starts) {
    Evidence e;
    json ledger = shop.ledger();
    e.receipts = ledgerReceipts(ledger);
    for (size_t i = 0; i < e.receipts.size(); ++i)
        for (const auto &item : e.receipts[i].items)
            e.byItem[item].push_back(i);
    for (const auto &entry : ledger)
        if (entry.value("op", "") == "cash_in")
            ++e.cashIn[entry.value("amount", "")];
    e.scan = namesIn(shop.scanDir());
    e.responseDir = shop.dir() / "raspuns";
    e.responses = namesIn(e.responseDir);
    for (const auto &name : namesIn(shop.dir() / "executate"))
        if (name.starts_with("bon_embedded_")) {
            auto copy = json::parse(readText(shop.dir() / "executate" / name), nullptr, false);
            if (copy.is_object() && copy["products"].is_array() && !copy["products"].empty())
                e.jsonCopy[copy["products"][0].value("name", "")] = name;
        }
    e.starts = starts;
    return e;
}

struct Verdict {
    std::string outcome;
    std::string problem; // for duplicate, lost and misreported
    bool ran = false;    // what the device shows, for an outcome the report does not tell
};

// The ledger receipts holding the request's items.
std::vector<const LedgerReceipt *> onDevice(const Request &r, const Evidence &e) {
    std::set<size_t> found;
    for (const auto &item : r.file.items)
        if (auto it = e.byItem.find(item); it != e.byItem.end())
            found.insert(it->second.begin(), it->second.end());
    std::vector<const LedgerReceipt *> out;
    for (size_t i : found)
        out.push_back(&e.receipts[i]);
    return out;
}

std::string describe(const LedgerReceipt &r) {
    return "receipt " + std::to_string(r.number) + " (" + (r.end.empty() ? "open" : r.end) + ": " +
           itemsText(r.items) + ")";
}

// A receipt file from the scan directory, FTP or the upload: answered by its response file,
// its receipt-number file and its taken file, reported by the next start.
Verdict judgeFile(const Request &r, const Evidence &e) {
    auto on = onDevice(r, e);
    if (on.size() > 1)
        return {"duplicate", r.id + " is on " + std::to_string(on.size()) +
                                 " receipts: " + describe(*on[0]) + ", " + describe(*on[1])};
    const LedgerReceipt *receipt = on.empty() ? nullptr : on[0];
    bool closed = receipt && receipt->end == "closed";
    std::vector<fs::path> txt;
    std::string nrb, taken;
    bool pending = false;
    for (const auto &n : e.responses)
        if (ofRequest(n, r.id)) {
            if (n.ends_with(".txt"))
                txt.push_back(e.responseDir / n);
            else if (n.ends_with(".nrb"))
                nrb = readText(e.responseDir / n);
        }
    for (const auto &n : e.scan)
        if (ofRequest(n, r.id)) {
            if (n.ends_with(".preluat"))
                taken = n;
            else
                pending = true;
        }
    if (r.intake == Intake::Upload && r.answer == Answer::Failed) {
        if (receipt || !txt.empty() || !taken.empty() || pending)
            return {"misreported", r.id + " refused by the upload, yet taken in: " + r.reply};
        return {"refused", ""};
    }
    if (r.intake == Intake::Upload && r.answer == Answer::NoReply)
        return {"misreported", r.id + ": the upload ended without a reply and without a kill"};
    if (txt.size() > 1)
        return {"misreported", r.id + " has " + std::to_string(txt.size()) + " response files"};
    if (txt.size() == 1) {
        Outcome o = outcomeOf(r.file, txt);
        if (o.printed) {
            if (!closed || receipt->items != r.file.items)
                return {"misreported", r.id + " answered as printed, the device shows " +
                                           (receipt ? describe(*receipt) : "nothing")};
            // Without its receipt-number file a printed receipt keeps its taken file, which
            // the next start reports.
            if (r.file.fiscal && taken.empty()) {
                std::string expected = "OK;Z=";
                if (nrb.find("|NR=" + std::to_string(receipt->number) + "|UNIQUE_ID=") ==
                        std::string::npos ||
                    !nrb.starts_with(expected))
                    return {"misreported", r.id + ": printed as receipt " +
                                               std::to_string(receipt->number) +
                                               ", its receipt-number file says \"" + nrb + "\""};
            }
            return {"printed", ""};
        }
        // A non-fiscal receipt that failed half way is closed with what it printed, never
        // with every one of its lines.
        if (closed && (r.file.fiscal || receipt->items == r.file.items))
            return {"misreported", r.id + " answered as failed, the device closed " +
                                       describe(*receipt) + "\n" + o.text};
        if (!nrb.empty())
            return {"misreported", r.id + " failed but has a receipt-number file: " + nrb};
        return {"failed", ""};
    }
    if (!taken.empty()) {
        if (e.starts.find("Bonul " + taken + " a fost preluat de o rulare anterioara") ==
            std::string::npos)
            return {"lost", r.id + ": its taken file " + taken + " was not reported at a start"};
        return {"taken, reported", ""};
    }
    if (pending)
        return {"lost", r.id + " still waits in the scan directory"};
    if (r.intake == Intake::Upload && r.answer == Answer::CutByKill && !receipt)
        return {"cut by kill", ""};
    return {"lost", r.id + ": no response file, no taken file" +
                        (receipt ? ", yet the device shows " + describe(*receipt) : "")};
}

// A JSON receipt: answered by its reply and by the reply file kept under its executed copy's
// name.
Verdict judgeJson(const Request &r, const Evidence &e) {
    auto on = onDevice(r, e);
    if (on.size() > 1)
        return {"duplicate", r.id + " is on " + std::to_string(on.size()) + " receipts"};
    const LedgerReceipt *receipt = on.empty() ? nullptr : on[0];
    bool closed = receipt && receipt->end == "closed";
    std::optional<bool> fileSays;
    if (auto copy = e.jsonCopy.find(r.file.items.front()); copy != e.jsonCopy.end()) {
        auto kept = json::parse(readText(e.responseDir / copy->second), nullptr, false);
        if (kept.is_object())
            fileSays = kept.value("success", false);
    }
    if (fileSays && *fileSays != closed)
        return {"misreported", r.id + ": its reply file says " +
                                   (*fileSays ? "printed" : "failed") + ", the device shows " +
                                   (receipt ? describe(*receipt) : "nothing")};
    switch (r.answer) {
    case Answer::Printed:
        if (!closed || std::to_string(receipt->number) != r.number)
            return {"misreported", r.id + " replied printed as " + r.number +
                                       ", the device shows " +
                                       (receipt ? describe(*receipt) : "nothing")};
        return {"printed", ""};
    case Answer::Failed:
        if (closed)
            return {"misreported", r.id + " replied failed, the device closed " +
                                       describe(*receipt) + "\n" + r.reply};
        return {"failed", ""};
    case Answer::CutByKill:
        return {"cut by kill", ""};
    case Answer::LeftByClient:
        // A receipt closed for a client that left keeps its reply file, so the shop can learn
        // that it printed.
        if (closed && !fileSays)
            return {"misreported", r.id + ": printed for a client that left, with no reply file"};
        return {"left by client", ""};
    default:
        return {"misreported", r.id + ": the connection ended without a reply and without a kill"};
    }
}

Verdict judgeCash(const Request &r, const Evidence &e) {
    int moves = e.cashIn.count(r.amount) ? e.cashIn.at(r.amount) : 0;
    if (moves > 1)
        return {"duplicate",
                r.id + ": the deposit of " + r.amount + " ran " + std::to_string(moves) + " times"};
    switch (r.answer) {
    case Answer::Printed:
        if (moves != 1)
            return {"misreported",
                    r.id + ": the deposit of " + r.amount + " replied done, the device has none"};
        return {"printed", ""};
    case Answer::Failed:
        if (moves != 0)
            return {"misreported", r.id + ": the deposit of " + r.amount +
                                       " replied failed, the device has it: " + r.reply};
        return {"failed", ""};
    case Answer::CutByKill:
        return {"cut by kill", ""};
    default:
        return {"misreported", r.id + ": the connection ended without a reply and without a kill"};
    }
}

// A remote command: every result the driver uploaded for any of its attempts (confirmed by the
// service or not) must say what the device did, and one of them must have been confirmed.
Verdict judgeCloud(const Request &r, const Evidence &e) {
    bool done = false;
    std::string shows = "nothing";
    if (r.type == "bon_fiscal") {
        auto on = onDevice(r, e);
        if (on.size() > 1)
            return {"duplicate", r.id + " is on " + std::to_string(on.size()) +
                                     " receipts: " + describe(*on[0]) + ", " + describe(*on[1])};
        if (!on.empty()) {
            shows = describe(*on[0]);
            done = on[0]->end == "closed" && on[0]->items == r.file.items;
        }
    } else {
        int moves = e.cashIn.count(r.amount) ? e.cashIn.at(r.amount) : 0;
        if (moves > 1)
            return {"duplicate", r.id + ": the deposit of " + r.amount + " ran " +
                                     std::to_string(moves) + " times"};
        done = moves == 1;
        if (done)
            shows = "the deposit of " + r.amount;
    }
    auto it = e.results.find(r.command);
    if (it == e.results.end())
        return {"lost", r.id + " (" + r.type + " " + r.command +
                            ") has no result, the device shows " + shows};
    std::optional<std::string> last; // the outcome of the last confirmed result
    for (const auto &result : it->second) {
        const json &b = result.body;
        bool success = b.value("success", false);
        std::string error = b.value("error", "");
        std::string says;
        if (success) {
            says = "printed";
            if (!done)
                return {"misreported", r.id + " (" + r.type +
                                           ") reported done to the cloud, the "
                                           "device shows " +
                                           shows + ": " + b.dump()};
        } else if (error == kResultLost) {
            says = "unknown, reported";
        } else {
            says = "failed";
            // A non-fiscal receipt cannot be cancelled: one that failed half way is closed with
            // what it printed, but never with all of its lines.
            if (done)
                return {"misreported", r.id + " (" + r.type +
                                           ") reported failed to the cloud, "
                                           "the device shows " +
                                           shows + ": " + b.dump()};
        }
        if (result.confirmed)
            last = says;
    }
    if (!last)
        return {"lost", r.id + " (" + r.type +
                            "): no result of it was confirmed, the device shows " + shows};
    return {*last, "", done};
}

} // namespace

Report Soak::reconcile() {
    Report report;
    report.problems = problems_;
    std::map<std::string, Evidence> evidence;
    evidence.emplace("resident", evidenceOf(resident_->shop, resident_->history));
    evidence.emplace("embedded", evidenceOf(embedded_->shop, embedded_->history));
    for (Station *s : {resident_.get(), embedded_.get()})
        if (s->cloud)
            for (auto &result : s->cloud->commandResults())
                evidence.at(s->name).results[result.uuid].push_back(std::move(result));
    for (const auto &r : requests_) {
        const Evidence &e = evidence.at(r.station);
        Verdict v;
        switch (r.intake) {
        case Intake::JsonReceipt:
        case Intake::LeavingClient:
            v = judgeJson(r, e);
            break;
        case Intake::AppApi:
            v = judgeCash(r, e);
            break;
        case Intake::Cloud:
            v = judgeCloud(r, e);
            break;
        default:
            v = judgeFile(r, e);
            break;
        }
        ++report.table[r.intake][v.outcome];
        ++report.total;
        if (!v.problem.empty())
            report.problems.push_back(intakeName(r.intake) + std::string(": ") + v.problem);
        if (v.outcome == "unknown, reported")
            ++(v.ran ? report.unknownRan : report.unknownNotRan);
        report.duplicates += v.outcome == "duplicate";
        report.lost += v.outcome == "lost";
        report.misreported += v.outcome == "misreported";
    }
    // Nothing on either device stays open, and no line printed outside a receipt.
    for (auto &[name, e] : evidence)
        for (const auto &r : e.receipts)
            if (r.end.empty() || r.end == "outside a receipt") {
                report.problems.push_back(name + ": " + describe(r));
                ++report.misreported;
            }
    return report;
}

std::string Report::text() const {
    std::ostringstream out;
    const int first = 18, width = 12;
    out << std::left << std::setw(first) << "intake";
    for (const auto &c : kColumns)
        out << std::right << std::setw(c.size() + 2 > size_t(width) ? int(c.size()) + 2 : width)
            << c;
    out << std::right << std::setw(width) << "total"
        << "\n";
    std::map<std::string, int> sums;
    for (const auto &[intake, row] : table) {
        out << std::left << std::setw(first) << intakeName(intake);
        int all = 0;
        for (const auto &c : kColumns) {
            int n = row.count(c) ? row.at(c) : 0;
            all += n;
            sums[c] += n;
            out << std::right << std::setw(c.size() + 2 > size_t(width) ? int(c.size()) + 2 : width)
                << n;
        }
        out << std::right << std::setw(width) << all << "\n";
    }
    out << std::left << std::setw(first) << "all";
    for (const auto &c : kColumns)
        out << std::right << std::setw(c.size() + 2 > size_t(width) ? int(c.size()) + 2 : width)
            << sums[c];
    out << std::right << std::setw(width) << total << "\n";
    if (unknownRan + unknownNotRan > 0)
        out << "of the remote commands whose result the driver reported lost, " << unknownRan
            << " ran on the device and " << unknownNotRan << " did not\n";
    return out.str();
}

} // namespace morvane::e2e::soak
