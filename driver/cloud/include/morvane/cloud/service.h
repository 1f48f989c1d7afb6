// Where the cloud service is and how its answers are verified: the values of the build
// (cmake/Settings.cmake), which a test may replace with those of the loopback fake.
#pragma once

#include <string>
#include <vector>

namespace morvane::cloud {

// The key id every answer of the cloud service names.
inline constexpr const char *kResponseKeyId = "cloud-response-v1";

struct CloudService {
    // An HTTPS origin: scheme and host, no path.
    std::string baseUrl;
    // The public host name that request and answer signatures cover, held apart from the host
    // of the base URL.
    std::string signedHost;
    // The 32-byte Ed25519 public key that verifies answers; a build without one verifies none.
    std::string responseKey;
    // Named in the text of the "enrollment_conflict" refusal.
    std::string supportEmail;
    // For tests against the loopback fake only (see util::HttpsClientOptions).
    std::string testCaFile;
    std::vector<std::string> testResolve;
};

// The cloud service of this build, unless a test installed another.
CloudService CloudServiceInUse();
// Installs the service that every later CloudServiceInUse gives. Only tests call it (in
// process, or in the test build of the driver); the driver itself never does.
void UseCloudServiceForTests(CloudService service);

} // namespace morvane::cloud
