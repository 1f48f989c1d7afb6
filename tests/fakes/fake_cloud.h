// The fake cloud service of tests/fakes/fake_cloud.py as a test object: started on a loopback
// port with the test certificate for the signed host "cloud.test", its own Ed25519 key pair of
// this run, a control file the test rewrites to set answers and faults, and its request log.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback_fakes.h"

namespace morvane::testing {

// One request as the fake cloud service recorded it.
struct CloudRequest : RecordedRequest {
    std::string signature; // "valid", "invalid" or "missing"
    std::string fault;     // the fault kind that answered it, or empty
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// One result request of a remote command: the command's UUID, the body sent, and whether the
// fake answered it 200 (a fault answered it otherwise).
struct CommandResultRequest { // NOLINT(bugprone-exception-escape): json moves do not throw
    std::string uuid;
    nlohmann::json body;
    bool confirmed = false;
};

class FakeCloud {
public:
    static constexpr const char *kHost = "cloud.test";

    explicit FakeCloud(const nlohmann::json &control = nlohmann::json::object())
        : log_(dir_.path() / "requests.jsonl"), control_(dir_.path() / "control.json"),
          keyOut_(dir_.path() / "key.txt"), process_(startWith(control)) {}

    int port() const { return process_.port(); }
    std::string baseUrl() const { return std::string("https://") + kHost + ":" + portText(); }
    // The entry that sends the signed host to the fake.
    std::string resolveEntry() const {
        return std::string(kHost) + ":" + portText() + ":127.0.0.1";
    }
    std::string caFile() const { return TestPki::instance().ca.string(); }
    // The Base64 of this run's 32-byte response key.
    std::string responseKeyBase64() const { return readFile(keyOut_); }

    // Replaces the control file; the fake reads it at its next request.
    void control(const nlohmann::json &c) const {
        auto tmp = control_;
        tmp += ".tmp";
        writeFile(tmp, c.dump());
        std::filesystem::rename(tmp, control_);
    }

    // Every request so far, in the order they came. The log only grows, so each call parses
    // just the lines added since the last one: tests that poll for a request would otherwise
    // parse the whole log (bodies of megabytes among it) again and again.
    std::vector<CloudRequest> requests() const {
        std::lock_guard lock(read_->mutex);
        std::ifstream in(log_, std::ios::binary);
        in.seekg(read_->offset);
        for (std::string line; std::getline(in, line);) {
            if (in.eof())
                break; // a line still being written: it is read whole next time
            read_->offset += static_cast<std::streamoff>(line.size()) + 1;
            if (line.empty())
                continue;
            auto j = nlohmann::json::parse(line);
            CloudRequest r;
            static_cast<RecordedRequest &>(r) = recordedRequest(j);
            r.signature = j["signature"];
            r.fault = j["fault"].is_null() ? "" : j["fault"].get<std::string>();
            read_->requests.push_back(std::move(r));
        }
        return read_->requests;
    }

    // The JSON bodies of the requests that came to `path`, in the order they came.
    std::vector<nlohmann::json> bodiesSentTo(const std::string &path) const {
        std::vector<nlohmann::json> out;
        for (const auto &r : requests())
            if (r.path == path)
                out.push_back(r.json());
        return out;
    }

    // A command for the control's "commandQueue": handed out once, with a fresh attempt (or
    // `attemptUuid` when given); `content` is left out when null.
    static nlohmann::json command(const std::string &uuid, const std::string &type,
                                  const nlohmann::json &content = nullptr,
                                  const std::string &attemptUuid = "") {
        nlohmann::json c = {{"uuid", uuid}, {"command_type", type}};
        if (!content.is_null())
            c["command_content"] = content;
        if (!attemptUuid.empty())
            c["attemptUuid"] = attemptUuid;
        return c;
    }

    // The result requests of remote commands, in the order they came.
    std::vector<CommandResultRequest> commandResults() const {
        static const std::string prefix = "/driver_api/v1/commands/", suffix = "/status";
        std::vector<CommandResultRequest> out;
        for (const auto &r : requests()) {
            if (r.path.rfind(prefix, 0) != 0 || r.path.size() <= prefix.size() + suffix.size() ||
                r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            // A driver that ended half way through sending its result (killed) left the fake a
            // part of the body, or none: no result reached the service.
            if (body.is_discarded())
                continue;
            CommandResultRequest c;
            c.uuid = r.path.substr(prefix.size(), r.path.size() - prefix.size() - suffix.size());
            c.body = std::move(body);
            c.confirmed = r.fault.empty() && r.signature == "valid";
            out.push_back(std::move(c));
        }
        return out;
    }

    // The file the test build of the driver reads its cloud service from.
    void writeServiceFile(const std::filesystem::path &path) const {
        nlohmann::json s = {{"baseUrl", baseUrl()},
                            {"signedHost", kHost},
                            {"responseKey", responseKeyBase64()},
                            {"caFile", caFile()},
                            {"resolve", {resolveEntry()}}};
        writeFile(path, s.dump());
    }

private:
    std::string portText() const { return std::to_string(port()); }
    FakeProcess startWith(const nlohmann::json &c) {
        writeFile(control_, c.dump());
        return FakeProcess("fake_cloud.py", {"--cert", TestPki::instance().serverCert.string(),
                                             "--key", TestPki::instance().serverKey.string(),
                                             "--log", log_.string(), "--control", control_.string(),
                                             "--key-out", keyOut_.string(), "--host", kHost});
    }

    // The part of the log read so far (behind a pointer, so that the fake stays movable).
    struct LogRead {
        std::mutex mutex;
        std::streamoff offset = 0;
        std::vector<CloudRequest> requests;
    };

    TempDir dir_;
    std::filesystem::path log_, control_, keyOut_;
    std::unique_ptr<LogRead> read_ = std::make_unique<LogRead>();
    FakeProcess process_;
};

} // namespace morvane::testing
