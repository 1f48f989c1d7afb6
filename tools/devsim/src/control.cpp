/*
 * Carries a control protocol over a Unix or TCP socket: JSON requests come in one per line, and
 * each non-blank line gets a one-line JSON reply. ControlChannel::create binds and listens, the
 * constructor starts an accept thread, and that thread starts a thread per client, which cuts the
 * stream into lines and hands them to Server::control. Server::control picks the operation by its
 * op text and answers with an object whose ok tells success from failure. stopping_ and the wake_
 * eventfd end the accept thread, while m_ guards the list of client sockets that stop() shuts
 * down.
 */
#include "devsim/control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "devsim/money.h"
#include "devsim/state.h"

namespace devsim {

using json = nlohmann::json;

namespace {

json failure(const std::string &text) { return {{"ok", false}, {"error", text}}; }

json fromStatus(const Status &s) { return s ? json{{"ok", true}} : failure(s.error().text()); }

// Falls back to 0 instead of failing when since is missing or is not an unsigned integer: 5 gives
// 5, while -5, 1.5 and "5" give 0.
size_t since(const json &request) {
    auto it = request.find("since");
    return it != request.end() && it->is_number_unsigned() ? it->get<size_t>() : 0;
}

} // namespace

// Runs on the calling client's thread, so requests of several clients can overlap. The contains
// test must stay before request["op"], because reading an absent key of a const object is
// undefined.
json Server::control(const json &request) {
    if (!request.is_object() || !request.contains("op") || !request["op"].is_string())
        return failure("a request is a JSON object with an op");
    std::string op = request["op"].get<std::string>();
    if (op == "ping")
        return {{"ok", true}, {"type", familyName(family_)}};
    if (op == "state")
        return {{"ok", true}, {"state", state()}};
    if (op == "set")
        return fromStatus(setState(request.value("state", json::object())));
    if (op == "fault") {
        auto id = addFault(request.value("fault", json::object()));
        return id ? json{{"ok", true}, {"id", *id}} : failure(id.error().text());
    }
    if (op == "script")
        return fromStatus(loadScript(request.value("script", json::object())));
    if (op == "faults")
        return {{"ok", true}, {"faults", faults()}};
    if (op == "clear_faults")
        return clearFaults(), json{{"ok", true}};
    if (op == "log")
        return {{"ok", true}, {"log", log(since(request))}};
    if (op == "log_reset")
        return resetLog(), json{{"ok", true}};
    if (op == "ledger")
        return {{"ok", true}, {"ledger", ledger(since(request))}};
    if (op == "ledger_reset")
        return resetLedger(), json{{"ok", true}};
    if (op == "stats")
        return {{"ok", true}, {"stats", stats()}};
    if (op == "reset")
        return resetDevice(), json{{"ok", true}};
    if (op == "anaf")
        return {{"ok", true}, {"anaf", anaf()}};
    if (op == "journal_document") {
        auto number = request.find("number");
        if (number == request.end() || !number->is_number_unsigned())
            return failure("journal_document needs a number");
        auto doc = journalDocument(number->get<uint64_t>());
        return doc.is_null() ? failure("no journal document " + number->dump())
                             : json{{"ok", true}, {"document", doc}};
    }
    return failure("unknown op " + op);
}

Result<std::unique_ptr<ControlChannel>> ControlChannel::create(const std::string &where,
                                                               Server &server) {
    if (where.rfind("unix:", 0) == 0) {
        std::string path = where.substr(5);
        sockaddr_un addr{};
        // The path must be shorter than sun_path, so that a terminating zero still fits.
        if (path.empty() || path.size() >= sizeof addr.sun_path)
            return Error("bad control socket path");
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        addr.sun_family = AF_UNIX;
        // copy() writes no terminator; the zeroed addr supplies it. The unlink has to come before
        // bind, which fails when the path already exists.
        path.copy(addr.sun_path, path.size());
        ::unlink(path.c_str());
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
            ::listen(fd, 8) < 0) {
            // errno is saved first because close may overwrite it.
            int e = errno;
            if (fd >= 0)
                ::close(fd);
            return morvane::systemError("listen", path, e);
        }
        return std::unique_ptr<ControlChannel>(new ControlChannel(fd, path, path, server));
    }
    if (where.rfind("tcp:", 0) != 0)
        return Error("--control needs unix:PATH or tcp:127.0.0.1:PORT");
    std::string hostPort = where.substr(4);
    auto colon = hostPort.rfind(':');
    auto port =
        colon == std::string::npos ? std::nullopt : parseInteger(hostPort.substr(colon + 1));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (!port || *port < 0 || *port > 65535 ||
        ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &addr.sin_addr) != 1)
        return Error("bad control address " + hostPort);
    addr.sin_port = htons(static_cast<uint16_t>(*port));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        ::listen(fd, 8) < 0) {
        int e = errno;
        if (fd >= 0)
            ::close(fd);
        return morvane::systemError("listen", hostPort, e);
    }
    // With port 0 the kernel picks the port, so the bound one is read back for the channel's
    // address.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return std::unique_ptr<ControlChannel>(
        new ControlChannel(fd, std::to_string(ntohs(addr.sin_port)), "", server));
}

ControlChannel::ControlChannel(int listener, std::string address, std::string unixPath,
                               Server &server)
    : listener_(listener), wake_(::eventfd(0, EFD_CLOEXEC)), address_(std::move(address)),
      unixPath_(std::move(unixPath)), server_(server) {
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

ControlChannel::~ControlChannel() { stop(); }

// Must not be called from a client thread, since it joins them all. The exchange lets only the
// first call do the work; a later one returns at once.
void ControlChannel::stop() {
    if (stopping_.exchange(true))
        return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    // Joining the accept thread first means no client can be added after the shutdown loop below
    // has run.
    acceptThread_.join();
    {
        std::lock_guard lock(m_);
        for (int fd : clients_)
            ::shutdown(fd, SHUT_RDWR);
    }
    // m_ must be free here: each client thread takes it as its last step, so joining under the
    // lock would deadlock.
    for (auto &t : threads_)
        t.join();
    ::close(listener_);
    ::close(wake_);
    if (!unixPath_.empty())
        ::unlink(unixPath_.c_str());
}

// Waits for a client or the stop (an idle simulator wakes for nothing: tests run dozens at once).
void ControlChannel::acceptLoop() {
    while (!stopping_) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // The wake event is not read, so it stays readable and poll cannot block again; the loop
        // condition then sees stopping_.
        if (::poll(p, 2, -1) <= 0 || !(p[0].revents & POLLIN))
            continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // The socket is listed before its thread starts, so serve() finds it there to erase.
        std::lock_guard lock(m_);
        clients_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void ControlChannel::serve(int fd) {
    std::string buffer;
    char chunk[4096];
    while (!stopping_) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // One recv may bring several lines or part of one; an unfinished line stays in buffer for
        // the next.
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            json reply;
            try {
                auto request = parseJsonText(line);
                reply = request ? server_.control(*request)
                                : failure("bad JSON: " + request.error().text());
            } catch (const json::exception &e) {
                reply = failure(std::string("bad JSON: ") + e.what());
            }
            // The replace handler substitutes invalid UTF-8. The default would throw, and outside
            // the try that would end the process.
            std::string out = reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
            if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0)
                break;
        }
    }
    // Erasing and closing under one lock keeps stop() from shutting down a descriptor number that
    // has been closed and reused.
    std::lock_guard lock(m_);
    std::erase(clients_, fd);
    ::close(fd);
}

} // namespace devsim
