// Linked only into the test build of the driver (morvane-cloudtest): before the driver starts,
// the cloud service named by the file in MORVANE_TEST_CLOUD_SERVICE (written by the fake cloud
// service's test object) replaces the build's one.
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "morvane/cloud/crypto.h"
#include "morvane/cloud/service.h"

namespace {

struct InstallTestCloudService {
    InstallTestCloudService() {
        const char *path = std::getenv("MORVANE_TEST_CLOUD_SERVICE");
        if (!path)
            return;
        std::ifstream in(path);
        nlohmann::json j = nlohmann::json::parse(in);
        morvane::cloud::CloudService s;
        s.baseUrl = j.at("baseUrl");
        s.signedHost = j.at("signedHost");
        s.responseKey = morvane::cloud::Base64Decode(j.at("responseKey").get<std::string>())
                            .valueOr(std::string());
        s.supportEmail = morvane::cloud::CloudServiceInUse().supportEmail;
        s.testCaFile = j.at("caFile");
        s.testResolve = j.at("resolve").get<std::vector<std::string>>();
        morvane::cloud::UseCloudServiceForTests(std::move(s));
    }
} gInstall;

} // namespace
