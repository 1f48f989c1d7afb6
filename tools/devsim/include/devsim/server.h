// The simulator's server: reads request frames from the transport, applies the scripted faults,
// lets the device execute (or answers a repeated SEQ from its cache), records everything and
// sends the answers, paced like the wire. Every control operation is a thread-safe method.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "devsim/clock.h"
#include "devsim/device.h"
#include "devsim/faults.h"
#include "devsim/pacer.h"
#include "devsim/recorder.h"
#include "devsim/transport.h"

namespace devsim {

struct ServerOptions {
    Family family = Family::Datecs;
    std::string tcp; // "127.0.0.1:0"
    std::string pty; // path of the symbolic link to the slave
    int baud = 0;
    std::string logFile;
    // A partly received frame is dropped when no byte came for this long.
    std::chrono::milliseconds interByteTimeout{1000};
};

class Server {
public:
    static Result<std::unique_ptr<Server>> create(const ServerOptions &options, DeviceState state,
                                                  Clock &clock = realClock());
    ~Server();

    void start();
    void stop();
    // The bound TCP port or the pseudo-terminal link path.
    std::string address() const;
    Family family() const { return family_; }

    // The control channel's JSON-lines protocol: one request object, one answer object.
    nlohmann::json control(const nlohmann::json &request);

    Status setState(const nlohmann::json &patch);
    nlohmann::json state();
    DeviceState snapshot();
    Result<int> addFault(const nlohmann::json &fault);
    void clearFaults();
    nlohmann::json faults();
    // A script: {"state": {...}, "faults": [...]}, or a list of faults.
    Status loadScript(const nlohmann::json &script);
    nlohmann::json log(size_t since = 0) { return recorder_.log(since); }
    nlohmann::json ledger(size_t since = 0) { return recorder_.ledgerEntries(since); }
    void resetLog() { recorder_.resetLog(); }
    void resetLedger() { recorder_.resetLedger(); }
    nlohmann::json stats();
    void resetDevice();
    // The ANAF transfer (selection, transfers, faults left) and the last Daisy export stream.
    nlohmann::json anaf();
    // One journal document whole, its lines and records in Base64; null when there is none.
    nlohmann::json journalDocument(uint64_t number);

private:
    Server(const ServerOptions &options, DeviceState state, Clock &clock,
           std::unique_ptr<Transport> transport);

    struct Stats {
        int connects = 0;
        int framesReceived = 0;
        int badFrames = 0;
        int executed = 0;
        int replayed = 0;
        int naks = 0;
        int syns = 0;
        int answers = 0;
    };

    // What to do with one request, decided under the lock and carried out without it.
    struct Plan {
        enum Action { Answer, Nak, Nothing, DropNow, SynForever };
        Action action = Answer;
        std::optional<Fault> fault;
        Bytes answer;
        Bytes stale;
        bool cached = false;
        int workMs = 0;
        Request request;
        std::shared_ptr<store::DaisyStream> stream; // a Daisy export the request started
    };

    static std::optional<Plan::Action> actionBeforeExecuting(const Fault &fault);
    void run();
    void onEvent(Transport::Event &event);
    void processBuffer();
    void handleFrame(const Bytes &frame);
    Plan decide(const Request &request);
    void applyConditionFaults(const std::vector<Fault> &faults);
    void perform(const Plan &plan);
    void performAnswerFault(const Plan &plan);
    void synFor(int ms);
    void synForever();
    void dropConnection(const std::string &mode);
    void send(std::string_view bytes, const char *kind,
              nlohmann::json fields = nlohmann::json::object());
    nlohmann::json frameFields(const Bytes &frame, bool answer);
    void countSent(const char *kind);
    // The Daisy export stream: blocks out, confirmations in, until it is over.
    void startStream(const Plan &plan);
    void feedStream();
    void pumpStream();
    void endStream(const char *reason);

    ServerOptions options_;
    Family family_;
    Clock &clock_;
    std::unique_ptr<Transport> transport_;
    Recorder recorder_;
    Pacer pacer_;
    DeviceState initial_;

    std::mutex m_;
    Device device_;
    FaultQueue faults_;
    ConditionSet conditions_;
    Stats stats_;
    struct Cached {
        uint8_t seq = 0;
        uint16_t cmd = 0;
        Bytes frame;
    };
    std::optional<Cached> cache_;

    Bytes rx_;
    std::optional<Clock::Steady> partialSince_;
    std::shared_ptr<store::DaisyStream> stream_; // owned by the server thread
    std::chrono::milliseconds streamSplitPause_{0};
    nlohmann::json lastStream_; // guarded by m_
    int nextAnafFaultId_ = 1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Corrupts an answer frame the way `how` names (see kCorruptions).
Bytes corruptAnswer(Family family, const Bytes &frame, const std::string &how);

} // namespace devsim
