/*
 * Runs a simulated fiscal device behind a TCP or pty transport. One thread polls the transport,
 * gathers bytes in rx_, cuts them into frames, decides on an answer and sends it. Deciding happens
 * under m_ and may execute the command on the device; sending happens after the lock is released,
 * so paced writes and sleeps do not block the control methods that other threads call. Those
 * methods take the same lock to read or change device state, faults and counters. The recorder has
 * its own lock, which may be taken while m_ is held.
 */
#include "devsim/server.h"

#include "devsim/money.h"

namespace devsim {

using json = nlohmann::json;

namespace {

// A pty path wins over a TCP address. The split is at the last colon, so earlier colons stay in
// the host: "localhost:9100" gives host "localhost" and port 9100. Port 0 is accepted.
Result<std::unique_ptr<Transport>> openTransport(const ServerOptions &o) {
    if (!o.pty.empty())
        return Transport::pty(o.pty, o.baud);
    auto colon = o.tcp.rfind(':');
    if (colon == std::string::npos)
        return Error("--tcp needs HOST:PORT");
    auto port = parseInteger(o.tcp.substr(colon + 1));
    if (!port || *port < 0 || *port > 65535)
        return Error("bad TCP port in " + o.tcp);
    return Transport::tcp(o.tcp.substr(0, colon), static_cast<int>(*port));
}

} // namespace

// Faults that end a request before the device executes it.
std::optional<Server::Plan::Action> Server::actionBeforeExecuting(const Fault &f) {
    if (f.kind == FaultKind::Nak)
        return Plan::Nak;
    // A silence with execute set falls through: the command runs and performAnswerFault then sends
    // nothing. A drop whose time is not "before" likewise happens after execution.
    if (f.kind == FaultKind::Silence && !f.execute)
        return Plan::Nothing;
    if (f.kind == FaultKind::Drop && f.when == "before")
        return Plan::DropNow;
    if (f.kind == FaultKind::Syn && f.forever)
        return Plan::SynForever;
    return std::nullopt;
}

// A transport or log file that cannot be opened returns its error here, before any thread exists.
// The caller still has to call start.
Result<std::unique_ptr<Server>> Server::create(const ServerOptions &options, DeviceState state,
                                               Clock &clock) {
    auto transport = TRY(openTransport(options));
    std::unique_ptr<Server> server(
        new Server(options, std::move(state), clock, std::move(transport)));
    if (!options.logFile.empty())
        TRY(server->recorder_.openFile(options.logFile));
    return server;
}

// The state is copied into initial_ and then moved into device_. Members initialise in the order
// the class declares them, so initial_ must stay declared before device_, or resetDevice would
// restore a moved-from state.
Server::Server(const ServerOptions &options, DeviceState state, Clock &clock,
               std::unique_ptr<Transport> transport)
    : options_(options), family_(options.family), clock_(clock), transport_(std::move(transport)),
      recorder_(clock), pacer_(clock, options.baud), initial_(state),
      device_(options.family, std::move(state)) {
    // The callback keeps a reference to the clock, so the clock must outlive the server.
    device_.setWallClock([&clock] { return clock.wallNow(); });
}

// The thread uses the members, so it has to be joined before they are destroyed; destroying a
// joinable std::thread would also terminate the program.
Server::~Server() { stop(); }

void Server::start() {
    if (thread_.joinable())
        return;
    recorder_.event({{"ev", "start"},
                     {"type", familyName(family_)},
                     {"address", transport_->address()},
                     {"baud", options_.baud}});
    thread_ = std::thread([this] { run(); });
}

void Server::stop() {
    if (!thread_.joinable())
        return;
    // The flag is set before the wake-up, so that the loop sees it as soon as poll returns.
    stopping_ = true;
    transport_->wake();
    thread_.join();
    recorder_.event({{"ev", "stop"}});
}

std::string Server::address() const { return transport_->address(); }

void Server::run() {
    while (!stopping_) {
        // Only an incomplete frame's inter-byte limit needs a wake-up without an event (a stop
        // wakes the transport): an idle simulator waits for bytes a second at a time.
        auto event = transport_->poll(std::chrono::milliseconds(partialSince_ ? 50 : 1000));
        onEvent(event);
        // A partial frame is given up only after a poll that brought nothing, so bytes that have
        // just arrived are scanned first.
        if (event.kind == Transport::Event::None && partialSince_ &&
            clock_.now() - *partialSince_ > options_.interByteTimeout) {
            recorder_.frame("rx", rx_, {{"ok", false}, {"error", "incomplete frame"}});
            std::lock_guard lock(m_);
            stats_.badFrames += 1;
            rx_.clear();
            partialSince_.reset();
        }
    }
}

void Server::onEvent(Transport::Event &event) {
    bool tcp = transport_->isTcp();
    switch (event.kind) {
    case Transport::Event::Connected: {
        // A running stream belongs to the previous connection and must not take bytes from the new
        // one.
        if (stream_)
            endStream("reconnect");
        int n = 0;
        {
            std::lock_guard lock(m_);
            n = ++stats_.connects;
        }
        rx_.clear();
        partialSince_.reset();
        if (event.replaced)
            recorder_.event({{"ev", "close"}, {"reason", "replaced"}});
        recorder_.event({{"ev", tcp ? "connect" : "pty_open"}, {"peer", event.detail}, {"n", n}});
        break;
    }
    case Transport::Event::Closed:
        if (stream_)
            endStream("closed");
        rx_.clear();
        partialSince_.reset();
        recorder_.event({{"ev", tcp ? "close" : "pty_close"}, {"reason", event.detail}});
        break;
    case Transport::Event::Data:
        // These bytes are only logged: they never enter rx_, so they cannot spoil the next frame.
        if (event.wrongSpeed) {
            recorder_.frame("rx", event.data, {{"ok", false}, {"error", "wrong line speed"}});
            break;
        }
        pacer_.received(event.data.size());
        rx_ += event.data;
        processBuffer();
        break;
    case Transport::Event::None:
        break;
    }
}

// Loops because one read may bring several frames, or noise followed by a frame. While a stream is
// active its confirmations go to feedStream, which calls back here once a start byte has ended the
// stream.
void Server::processBuffer() {
    if (stream_)
        return feedStream();
    while (!rx_.empty() && !stopping_) {
        auto start = rx_.find(kStart);
        // Drops everything before the first start byte: two stray bytes ahead of a frame are
        // logged and erased, and the next pass begins at the frame. With no start byte at all, the
        // whole buffer goes.
        if (start != 0) {
            Bytes garbage = rx_.substr(0, start);
            recorder_.frame("rx", garbage, {{"ok", false}, {"error", "bytes outside a frame"}});
            rx_.erase(0, start == Bytes::npos ? rx_.size() : start);
            continue;
        }
        auto scan = scanRequest(family_, rx_);
        if (scan.kind == FrameScan::NeedMore) {
            if (!partialSince_)
                partialSince_ = clock_.now();
            return;
        }
        partialSince_.reset();
        if (scan.kind == FrameScan::BadLength) {
            recorder_.frame("rx", rx_.substr(0, family_ == Family::Datecs ? 5 : 2),
                            {{"ok", false}, {"error", "bad length"}});
            {
                std::lock_guard lock(m_);
                stats_.badFrames += 1;
            }
            send(Bytes(1, kNak), "nak");
            // Only the start byte is dropped, since the length cannot be trusted to skip the
            // frame; the next pass looks for another start byte in what follows.
            rx_.erase(0, 1);
            continue;
        }
        // The frame is copied and removed before it is handled, because handling can change rx_
        // itself: dropConnection clears it and synForever appends to it.
        Bytes frame = rx_.substr(0, scan.size);
        rx_.erase(0, scan.size);
        pacer_.waitReceived();
        handleFrame(frame);
    }
}

// A frame that does not decode is answered with a NAK and never reaches decide, so it triggers no
// fault and leaves the cached answer alone.
void Server::handleFrame(const Bytes &frame) {
    auto request = decodeRequest(family_, frame);
    if (!request) {
        recorder_.frame("rx", frame, {{"ok", false}, {"error", request.error().text()}});
        {
            std::lock_guard lock(m_);
            stats_.badFrames += 1;
        }
        send(Bytes(1, kNak), "nak");
        return;
    }
    recorder_.frame("rx", frame,
                    {{"ok", true},
                     {"seq", request->seq},
                     {"cmd", request->cmd},
                     {"data", bytesToJsonText(request->data)}});
    perform(decide(*request));
}

// The caller holds m_. ZDue is written straight into the device state, so clearFaults does not
// undo it; the other kinds go to conditions_ with the current time.
void Server::applyConditionFaults(const std::vector<Fault> &faults) {
    for (auto &f : faults) {
        if (f.kind == FaultKind::ZDue)
            device_.state().zDue = true;
        else
            conditions_.add(f, clock_.now());
        recorder_.event({{"ev", "fault"}, {"fault", f.toJson()}});
    }
}

// Works out the whole response under m_ and sends nothing. Conditions triggered by this frame are
// applied before the current ones are read, so they already affect its own answer.
Server::Plan Server::decide(const Request &request) {
    std::lock_guard lock(m_);
    stats_.framesReceived += 1;
    Plan plan;
    plan.request = request;
    auto triggered = faults_.onFrame(request.cmd);
    applyConditionFaults(triggered.conditions);
    plan.fault = triggered.answer;
    auto conditions = conditions_.current(clock_.now());
    if (plan.fault) {
        recorder_.event({{"ev", "fault"},
                         {"fault", plan.fault->toJson()},
                         {"seq", request.seq},
                         {"cmd", request.cmd}});
        const auto &f = *plan.fault;
        // Returns before the cache is touched, so a request stopped here is not remembered, and
        // its repeat can still execute.
        if (auto action = actionBeforeExecuting(f)) {
            plan.action = *action;
            return plan;
        }
        if (f.kind == FaultKind::Refuse) {
            Reply reply;
            reply.code = f.code;
            reply.daisyError = f.error;
            reply.bits = f.bits;
            if (family_ == Family::Datecs && reply.code.empty())
                reply.code = device_.state().unknownCommandCode;
            auto out = device_.refusal(reply, conditions);
            plan.answer = encodeAnswer(family_, {request.seq, request.cmd, out.data, out.status});
            // The refusal is cached like a normal answer, so with seqCache on a repeat of the same
            // request can get it again without executing.
            cache_ = Cached{request.seq, request.cmd, plan.answer};
            return plan;
        }
    }
    // An answer numbered one before the request. Adding the modulus first keeps the value from
    // going negative: 5 gives 4, and 0 gives kSeqModulus - 1. It is built before the cache check,
    // so a replay can carry a stale-sequence fault too.
    plan.stale = encodeAnswer(
        family_, {static_cast<uint8_t>((request.seq + kSeqModulus - 1) % kSeqModulus), request.cmd,
                  family_ == Family::Datecs ? "0" : "P", cleanStatus(family_)});
    // The same sequence number and command together mean a retransmission: the stored frame is
    // sent again and nothing executes, so the ledger does not grow.
    if (device_.state().seqCache && cache_ && cache_->seq == request.seq &&
        cache_->cmd == request.cmd) {
        plan.answer = cache_->frame;
        plan.cached = true;
        stats_.replayed += 1;
        return plan;
    }
    auto out = device_.execute(request, conditions);
    stats_.executed += 1;
    for (auto &entry : out.ledger) {
        entry["seq"] = request.seq;
        entry["cmd"] = request.cmd;
        recorder_.ledger(std::move(entry));
    }
    plan.answer = encodeAnswer(family_, {request.seq, request.cmd, out.data, out.status});
    cache_ = Cached{request.seq, request.cmd, plan.answer};
    plan.stream = device_.takeStream();
    if (plan.stream)
        streamSplitPause_ = std::chrono::milliseconds(device_.state().anaf.streamSplitPauseMs);
    auto work = device_.state().commandTimeMs.find(request.cmd);
    if (work != device_.state().commandTimeMs.end())
        plan.workMs = work->second;
    return plan;
}

// Runs without m_, since it may sleep or write for a long time. Work time comes first, then a
// stream, which takes precedence over an answer fault.
void Server::perform(const Plan &plan) {
    switch (plan.action) {
    case Plan::Nak:
        send(Bytes(1, kNak), "nak");
        return;
    case Plan::Nothing:
        return;
    case Plan::DropNow:
        dropConnection(plan.fault->mode);
        return;
    case Plan::SynForever:
        synForever();
        return;
    case Plan::Answer:
        break;
    }
    if (plan.workMs > 0)
        synFor(plan.workMs);
    if (plan.stream)
        return startStream(plan);
    if (plan.fault) {
        performAnswerFault(plan);
        return;
    }
    send(plan.answer, "answer", {{"cached", plan.cached}});
}

// Without a connection nothing is sent, logged or counted. A failed write is still logged, with
// its error, and counted.
void Server::send(std::string_view bytes, const char *kind, json fields) {
    if (!transport_->connected())
        return;
    auto written =
        pacer_.send(bytes, [this](std::string_view chunk) { return transport_->write(chunk); });
    fields["kind"] = kind;
    if (!written)
        fields["error"] = written.error().text();
    // Single bytes are NAK or SYN and have nothing to decode. A damaged or partial answer may not
    // decode either, and is then logged without these fields.
    if (bytes.size() > 1) {
        auto decoded = decodeAnswer(family_, bytes);
        if (decoded) {
            fields["seq"] = decoded->seq;
            fields["cmd"] = decoded->cmd;
            fields["data"] = bytesToJsonText(decoded->data);
        }
    }
    recorder_.frame("tx", bytes, std::move(fields));
    countSent(kind);
}

// Every kind other than NAK and SYN counts as an answer, so a truncated answer that is completed
// later adds two, "partial" and "rest".
void Server::countSent(const char *kind) {
    std::lock_guard lock(m_);
    std::string k = kind;
    if (k == "nak")
        stats_.naks += 1;
    else if (k == "syn")
        stats_.syns += 1;
    else
        stats_.answers += 1;
}

void Server::dropConnection(const std::string &mode) {
    bool reset = mode == "rst";
    transport_->drop(reset);
    // Leftover bytes must not become the beginning of the next connection's first frame.
    rx_.clear();
    partialSince_.reset();
    recorder_.event({{"ev", transport_->isTcp() ? "close" : "pty_close"},
                     {"reason", reset ? "fault rst" : "fault fin"}});
}

Status Server::setState(const json &patch) {
    std::lock_guard lock(m_);
    return applyStateJson(device_.state(), patch);
}

json Server::state() {
    std::lock_guard lock(m_);
    json s = stateToJson(device_.state());
    s["type"] = familyName(family_);
    s["conditions"] = conditions_.toJson(clock_.now());
    return s;
}

// Returns a copy, so the caller can read it without the lock while the server goes on.
DeviceState Server::snapshot() {
    std::lock_guard lock(m_);
    return device_.state();
}

// Parsing comes before the lock, so a malformed fault changes nothing. ANAF faults go to the
// device's own list and take their numbers from a separate counter.
Result<int> Server::addFault(const json &fault) {
    if (fault.is_object() && fault.contains("kind") && fault["kind"].is_string() &&
        store::IsAnafFaultKind(fault["kind"].get<std::string>())) {
        auto anafFault = TRY(store::ParseAnafFault(fault));
        std::lock_guard lock(m_);
        device_.anaf().addFault(std::move(anafFault));
        return nextAnafFaultId_++;
    }
    auto parsed = TRY(parseFault(fault));
    std::lock_guard lock(m_);
    return faults_.add(parsed);
}

void Server::clearFaults() {
    std::lock_guard lock(m_);
    faults_.clear();
    conditions_.clear();
    device_.anaf().clearFaults();
}

json Server::faults() {
    std::lock_guard lock(m_);
    json anaf = json::array();
    for (const auto &f : device_.anaf().faults())
        anaf.push_back(store::AnafFaultJson(f));
    return {{"queued", faults_.toJson()},
            {"conditions", conditions_.toJson(clock_.now())},
            {"anaf", anaf}};
}

// Accepts an object or a bare list of faults. Takes no lock itself, because setState and addFault
// each do. The state is applied before the faults, and an error stops the load but keeps what was
// already applied: if the third fault is bad, the first two stay queued.
Status Server::loadScript(const json &script) {
    const json *list = &script;
    if (script.is_object()) {
        for (auto &[key, value] : script.items())
            if (key != "state" && key != "faults")
                return Error("unknown script key " + key);
        if (script.contains("state"))
            TRY(setState(script["state"]));
        if (!script.contains("faults"))
            return {};
        list = &script["faults"];
    }
    if (!list->is_array())
        return Error("a script is {\"state\": {...}, \"faults\": [...]} or a list of faults");
    for (auto &f : *list)
        TRY(addFault(f));
    return {};
}

json Server::stats() {
    std::lock_guard lock(m_);
    return {{"connects", stats_.connects},
            {"framesReceived", stats_.framesReceived},
            {"badFrames", stats_.badFrames},
            {"executed", stats_.executed},
            {"replayed", stats_.replayed},
            {"naks", stats_.naks},
            {"syns", stats_.syns},
            {"answers", stats_.answers},
            {"bytesReceived", pacer_.bytesReceived()},
            {"bytesSent", pacer_.bytesSent()},
            {"wireMs", std::chrono::duration<double, std::milli>(pacer_.wireTime()).count()},
            {"baud", options_.baud},
            {"ledger", recorder_.ledgerSize()}};
}

// Leaves queued faults, conditions and counters as they are. The cache must go, or a request
// matching the last one could be answered from before the reset.
void Server::resetDevice() {
    std::lock_guard lock(m_);
    device_.state() = initial_;
    device_.resetAnaf();
    cache_.reset();
}

json Server::anaf() {
    std::lock_guard lock(m_);
    json out = device_.anaf().state();
    // Filled by endStream, so while a stream is running this still shows the previous one.
    out["stream"] = lastStream_;
    return out;
}

json Server::journalDocument(uint64_t number) {
    std::lock_guard lock(m_);
    return device_.state().journal.documentJson(number);
}

} // namespace devsim
