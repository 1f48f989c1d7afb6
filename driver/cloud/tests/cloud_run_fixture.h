// The fixture of the cloud's end-to-end runs: the test build of the driver (its cloud service
// read from the file the fake writes) of an enrolled device, the device simulator executable and
// the fake cloud service.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud_test_support.h"
#include "morvane/cloud/keys.h"
#include "morvane/testing/driver_fixture.h"
#include "morvane/testing/http_client.h"

namespace morvane::cloud::testing {

using namespace std::chrono_literals;
using morvane::cli::testing::Child;
using morvane::cli::testing::DriverFixture;
using morvane::cli::testing::readFile;
using morvane::testing::freePort;

inline const std::string kReceipt =
    "S,1,______,_,__;Paine;2.50;2;1;1;1;0;0;;\r\nT,1,______,_,__;\r\n";
inline const char *kBatches = "/driver_api/v1/sales/batches";

class CloudRun : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        fake_.writeServiceFile(dir_ / "cloud-service.json");
        ASSERT_TRUE(SaveKey((dir_ / "cloud-private.pem").string(), enrolled_.key).ok());
    }
    // A resident driver of the enrolled device, the journal holding `documents` documents.
    void configureEnrolled(int documents) { configureEnrolledAs(documents, false); }
    // The same as a resident (`embedded` false) or an embedded driver; `state` adds to the
    // simulated device's state.
    void configureEnrolledAs(int documents, bool embedded, const json &state = json::object()) {
        json rulare = embedded ? json{{"embedded", true}, {"httpPort", freePort()}}
                               : json{{"rezident", true}};
        json deviceState = {{"journal", journalOf(documents)}, {"zNumber", 12}};
        deviceState.merge_patch(state);
        configure(
            {{"rulare", rulare}, {"cloud", {{"active", true}, {"enrollmentUUID", kDeviceUuid}}}},
            "datecs", {{"state", deviceState}});
    }
    void control(json c) {
        c["devices"] = enrolled_.devices();
        fake_.control(c);
    }
    std::unique_ptr<Child> startDriver(std::vector<std::string> env = {}) {
        env.push_back("MORVANE_TEST_CLOUD_SERVICE=" + (dir_ / "cloud-service.json").string());
        return start({}, env);
    }
    std::vector<json> sent(const std::string &path) { return fake_.bodiesSentTo(path); }
    template <class F> bool waitUntil(F done, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    void drop(const std::string &name) {
        std::filesystem::create_directories(dir_ / "bonuri");
        auto part = dir_ / "bonuri" / ("." + name + ".part");
        std::ofstream(part, std::ios::binary) << kReceipt;
        std::filesystem::rename(part, dir_ / "bonuri" / name);
    }
    // The messages of the driver's log, in order.
    std::vector<std::string> logMessages() {
        std::vector<std::string> out;
        std::istringstream lines(readFile(dir_ / "morvane.log"));
        for (std::string line; std::getline(lines, line);) {
            auto j = json::parse(line, nullptr, false);
            if (j.is_object())
                out.push_back(j.value("msg", ""));
        }
        return out;
    }
    size_t indexOf(const std::vector<std::string> &messages, const std::string &msg) {
        auto it = std::find(messages.begin(), messages.end(), msg);
        return it == messages.end() ? std::string::npos : size_t(it - messages.begin());
    }

    EnrolledDevice enrolled_;
    FakeCloud fake_{json{{"devices", enrolled_.devices()}}};
};

} // namespace morvane::cloud::testing
