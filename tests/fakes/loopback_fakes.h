// Test support for the HTTPS client and the relay calls: a test CA with a certificate for
// 127.0.0.1 made with the openssl tool, and the loopback fakes of tests/fakes run as child
// processes (the fake relay over HTTPS, a CONNECT proxy) with their request records.
#pragma once

#include <strings.h>

#include "morvane/core/encoding.h"
#include "morvane/testing/child_process.h"
#include "morvane/testing/temp_dir.h"
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane::testing {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const fs::path &p, const std::string &text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Runs a program (looked up on PATH) to its end; gives its exit status.
inline int runProgram(const std::vector<std::string> &argv) {
    Child::Options o;
    o.args = argv;
    o.inheritEnv = true;
    o.searchPath = true;
    return RunChild(o).exitCode;
}

// Two CAs made for the test run: `ca` issued the server certificate for 127.0.0.1 and for the
// fake cloud service's name cloud.test, `otherCa` issued nothing the fakes use.
class TestPki {
public:
    static const TestPki &instance() {
        static TestPki pki;
        return pki;
    }
    fs::path ca, otherCa, serverCert, serverKey;

private:
    TestPki() {
        const fs::path &d = dir_.path();
        makeCa(d / "ca");
        makeCa(d / "other-ca");
        writeFile(d / "server.ext", "subjectAltName=IP:127.0.0.1,DNS:cloud.test\n"
                                    "basicConstraints=CA:FALSE\n"
                                    "extendedKeyUsage=serverAuth\n");
        run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", (d / "server.key").string(), "-out", (d / "server.csr").string(),
             "-subj", "/CN=127.0.0.1"});
        run({"openssl", "x509", "-req", "-in", (d / "server.csr").string(), "-CA",
             (d / "ca.pem").string(), "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-out",
             (d / "server.pem").string(), "-days", "2", "-extfile", (d / "server.ext").string()});
        ca = d / "ca.pem";
        otherCa = d / "other-ca.pem";
        serverCert = d / "server.pem";
        serverKey = d / "server.key";
    }
    static void run(const std::vector<std::string> &argv) {
        if (runProgram(argv) != 0)
            throw std::runtime_error("openssl failed: " + argv[1]);
    }
    static void makeCa(const fs::path &base) {
        run({"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:P-256",
             "-nodes",
             "-keyout",
             base.string() + ".key",
             "-out",
             base.string() + ".pem",
             "-days",
             "2",
             "-subj",
             "/CN=morvane test CA " + base.filename().string(),
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    }
    TempDir dir_;
};

// One fake of tests/fakes running as a child process; stopped (SIGTERM, by its own pid) when
// this goes away.
class FakeProcess {
public:
    // Starts `script` with `args` (then `more`) and waits for its "PORT <n>" line.
    FakeProcess(const std::string &script, std::vector<std::string> args,
                const std::vector<std::string> &more = {})
        : child_(options(script, std::move(args), more)) {
        std::string line = child_.nextLine(std::chrono::seconds(20));
        if (line.rfind("PORT ", 0) == 0) {
            const char *digits = line.c_str() + 5;
            char *end = nullptr;
            long port = std::strtol(digits, &end, 10);
            if (end != digits && port > 0 && port <= 65535)
                port_ = static_cast<int>(port);
        }
        if (port_ == 0)
            throw std::runtime_error(script + " did not start");
    }
    ~FakeProcess() { child_.stop(std::chrono::seconds(30)); }
    FakeProcess(const FakeProcess &) = delete;
    FakeProcess &operator=(const FakeProcess &) = delete;

    int port() const { return port_; }

private:
    static Child::Options options(const std::string &script, std::vector<std::string> args,
                                  const std::vector<std::string> &more) {
        Child::Options o;
        o.args = {MORVANE_TEST_PYTHON, std::string(MORVANE_FAKES_DIR) + "/" + script};
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.args.insert(o.args.end(), more.begin(), more.end());
        o.inheritEnv = true;
        o.shareStderr = true;
        // A fake may be started on a thread that ends before the fake's last use.
        o.dieWithStarter = false;
        return o;
    }
    Child child_;
    int port_ = 0;
};

// What the fake relay was told to do.
struct RelayBehaviour {
    std::string mode = "answer"; // answer, stall, close, stall-handshake
    int status = 200;
    std::string body;
    double delaySeconds = 0;
    std::vector<std::string> headers; // "Name:value" lines added to the answer
};

// One request as the fake relay recorded it.
struct RecordedRequest {
    std::string method, path, query, body;
    std::vector<std::pair<std::string, std::string>> headers;

    std::string header(const std::string &name) const {
        for (const auto &[k, v] : headers)
            if (strcasecmp(k.c_str(), name.c_str()) == 0)
                return v;
        return {};
    }
    bool hasHeader(const std::string &name) const {
        for (const auto &h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
                return true;
        return false;
    }
};

// Decodes the fakes' hexadecimal bodies (of up to megabytes, so digit by digit rather than
// through a string per byte).
inline std::string fromHex(const std::string &hex) {
    auto digit = [](char c) {
        int v = morvane::HexValue(c);
        if (v < 0)
            throw std::invalid_argument(std::string("not a hexadecimal digit: ") + c);
        return v;
    };
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
    return out;
}

// One line of a fake's request log: "method", "path", "query" (optional), "headers" (a list
// of [name, value]) and "body" (hexadecimal).
inline RecordedRequest recordedRequest(const nlohmann::json &j) {
    RecordedRequest r;
    r.method = j["method"];
    r.path = j["path"];
    r.query = j.value("query", "");
    r.body = fromHex(j["body"]);
    for (const auto &h : j["headers"])
        r.headers.emplace_back(h[0], h[1]);
    return r;
}

// The records of a fake's log, one JSON line each. A fake appends to its log while the test
// reads it, and a reader can see a record's first part before the rest is written: a last line
// without its newline is a record still being written, read at the next look.
inline std::vector<nlohmann::json> readJsonLines(const fs::path &log) {
    std::vector<nlohmann::json> out;
    std::ifstream in(log, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
        if (end > at)
            out.push_back(nlohmann::json::parse(all.substr(at, end - at)));
    return out;
}

// The fake relay on 127.0.0.1 with the test certificate.
class FakeRelay {
public:
    explicit FakeRelay(const RelayBehaviour &b = {})
        : log_(dir_.path() / "requests.jsonl"),
          process_("fake_relay.py",
                   {"--cert", TestPki::instance().serverCert.string(), "--key",
                    TestPki::instance().serverKey.string(), "--log", log_.string(), "--mode",
                    b.mode, "--status", std::to_string(b.status), "--body=" + b.body, "--delay",
                    std::to_string(b.delaySeconds)},
                   headerArgs(b)) {}

    int port() const { return process_.port(); }
    std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port()); }

    std::vector<RecordedRequest> requests() const {
        std::vector<RecordedRequest> out;
        for (const auto &j : readJsonLines(log_))
            out.push_back(recordedRequest(j));
        return out;
    }

private:
    static std::vector<std::string> headerArgs(const RelayBehaviour &b) {
        std::vector<std::string> out;
        for (const auto &h : b.headers) {
            out.push_back("--header=" + h);
        }
        return out;
    }
    TempDir dir_;
    fs::path log_;
    FakeProcess process_;
};

// The loopback CONNECT proxy; gives the tunnel targets it was asked for.
class FakeConnectProxy {
public:
    FakeConnectProxy()
        : log_(dir_.path() / "proxy.jsonl"),
          process_("connect_proxy.py", {"--log", log_.string()}) {}
    std::string url() const { return "http://127.0.0.1:" + std::to_string(process_.port()); }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto &j : readJsonLines(log_))
            out.push_back(j["method"].get<std::string>() + " " + j["target"].get<std::string>());
        return out;
    }

private:
    TempDir dir_;
    fs::path log_;
    FakeProcess process_;
};

} // namespace morvane::testing
