// The driver's HTTP handlers as a cloud test writes them: the device adapter of the cloud
// tasks, whose in-process requests reach a reply the test gives; the device reads are refused.
#pragma once

#include <functional>
#include <vector>

#include "morvane/cloud/device_adapter.h"
#include "morvane/http/request.h"

namespace morvane::cloud::testing {

class FakeHandlers : public CloudDeviceApi {
public:
    std::function<void(http::ResponseWriter &, http::Request &)> reply;
    std::vector<http::Request> seen;

    Result<JournalRead> ReadJournal(const Context &, Cursor, int) override { return Error("no"); }
    std::pair<AnafSync, std::optional<Error>> ReadAnafStatus(const Context &) override {
        return {};
    }
    DeviceClockRead ReadDeviceClock(const Context &) override { return {}; }
    Result<std::vector<device::XmlFile>> ReadAnafList(const Context &,
                                                      const device::XmlSelection &) override {
        return Error("no");
    }
    Result<std::string> ReadAnafFile(const Context &, const device::XmlSelection &,
                                     const std::string &) override {
        return Error("no");
    }
    std::string BusyReason(SysTime) override { return ""; }
    void ServeHTTP(http::ResponseWriter &w, http::Request &r) override {
        seen.push_back(r);
        reply(w, r);
    }
};

} // namespace morvane::cloud::testing
