// What the cloud tests share: the fake cloud service as the client's service, a device key the
// fake knows, and a working directory of the test's own (the key files lie in the working
// directory).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "fake_cloud.h"
#include "morvane/cloud/client.h"
#include "morvane/cloud/crypto.h"
#include "morvane/cloud/service.h"
#include "morvane/core/logger.h"

namespace morvane::cloud::testing {

using morvane::testing::CloudRequest;
using morvane::testing::FakeCloud;
using nlohmann::json;

// Proxies of the environment never reach the loopback fakes: cleared when the test program
// loads.
inline const bool kProxyEnvironmentCleared = [] {
    for (const char *name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                             "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    return true;
}();

inline CloudService serviceOf(const FakeCloud &fake) {
    CloudService s = CloudServiceInUse();
    s.baseUrl = fake.baseUrl();
    s.signedHost = FakeCloud::kHost;
    s.responseKey = *Base64Decode(fake.responseKeyBase64());
    s.testCaFile = fake.caFile();
    s.testResolve = {fake.resolveEntry()};
    return s;
}

inline const std::string kDeviceUuid = "5f0c8a4e-1b2d-4c3e-9f8a-7b6c5d4e3f21";

// A device the fake knows under kDeviceUuid, and a client that signs for it.
struct EnrolledDevice {
    std::string key = *GenerateEd25519Key();

    json devices() const { return {{kDeviceUuid, Base64Encode(Ed25519PublicKey(key))}}; }
    std::shared_ptr<Client> client(const FakeCloud &fake,
                                   std::optional<util::HttpsClient> http = std::nullopt) const {
        Client::Options o;
        o.service = serviceOf(fake);
        o.enrollmentUuid = kDeviceUuid;
        o.serial = "DT100001";
        o.privateKey = key;
        o.http = std::move(http);
        return *Client::NewClient(std::move(o));
    }
};

// An electronic journal of the simulated device holding `documents` non-fiscal receipts
// numbered from 1.
inline json journalOf(int documents) {
    json docs = json::array();
    for (int i = 0; i < documents; ++i)
        docs.push_back({{"time", "02-03-26 1" + std::to_string(i) + ":00:00"},
                        {"type", 4},
                        {"z", 12},
                        {"lines", {"BON NEFISCAL", "LINIA " + std::to_string(i)}}});
    return {{"firstNumber", 1}, {"firstZ", 12}, {"documents", docs}};
}

// The log records of a test, each as its JSON object.
class LogRecords : public LogSink {
public:
    void write(const LogEntry &e) override {
        std::lock_guard lock(mu_);
        records_.push_back(json::parse(e.line));
    }
    std::vector<json> all() const {
        std::lock_guard lock(mu_);
        return records_;
    }
    // The records whose message begins with `prefix`, at the level ("info", "warn"...) when
    // one is given.
    std::vector<json> starting(const std::string &prefix, const std::string &level = "") const {
        std::vector<json> out;
        for (const auto &r : all())
            if (r.value("msg", "").rfind(prefix, 0) == 0 && (level.empty() || r["lvl"] == level))
                out.push_back(r);
        return out;
    }
    size_t count(const std::string &prefix, const std::string &level = "") const {
        return starting(prefix, level).size();
    }
    Logger logger(LogLevel min = LogLevel::Debug) {
        return Logger::Create(min, std::shared_ptr<LogSink>(std::shared_ptr<LogSink>{}, this));
    }

private:
    mutable std::mutex mu_;
    std::vector<json> records_;
};

// Runs the test in a fresh working directory.
class InTempDir {
public:
    InTempDir() {
        char pattern[] = "/tmp/morvane-cloud-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    ~InTempDir() {
        std::filesystem::current_path(previous_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path &path() const { return dir_; }

private:
    std::filesystem::path dir_, previous_;
};

} // namespace morvane::cloud::testing
