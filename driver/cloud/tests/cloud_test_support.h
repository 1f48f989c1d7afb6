// What the cloud tests share: the fake cloud service as the client's service, a device key the
// fake knows, and a working directory of the test's own (the key files lie in the working
// directory).
#pragma once

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "fake_cloud.h"
#include "morvane/cloud/client.h"
#include "morvane/cloud/service.h"
#include "morvane/core/encoding.h"
#include "morvane/core/logger.h"
#include "morvane/testing/log_recorder.h"
#include "morvane/testing/temp_dir.h"
#include "morvane/util/crypto.h"

namespace morvane::cloud::testing {

using morvane::testing::CloudRequest;
using morvane::testing::FakeCloud;
using morvane::testing::InTempDir;
using morvane::testing::LogRecorder;
using morvane::testing::RecordingLogger;
using nlohmann::json;

// Proxies of the environment never reach the loopback fakes: cleared when the test program
// loads.
inline const bool kProxyEnvironmentCleared = [] {
    for (const char *name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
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
// The identifier the fake service gives a device it enrolls.
inline const std::string kEnrolledUuid = "0b5e7f9a-3c1d-4e2f-8a9b-1c2d3e4f5a6b";

// A device the fake knows under kDeviceUuid, and a client that signs for it.
struct EnrolledDevice {
    std::string key = *util::GenerateEd25519Key();

    json devices() const { return {{kDeviceUuid, Base64Encode(util::Ed25519PublicKey(key))}}; }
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

// What most fixtures of the cloud tests hold: a device the fake cloud service knows, the
// client that signs for it, and the records of the test's logger.
class CloudServiceTest : public ::testing::Test {
protected:
    EnrolledDevice enrolled_;
    FakeCloud fake_{json{{"devices", enrolled_.devices()}}};
    std::shared_ptr<Client> client_ = enrolled_.client(fake_);
    RecordingLogger log_;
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

} // namespace morvane::cloud::testing
