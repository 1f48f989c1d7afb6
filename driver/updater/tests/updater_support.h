// Shared support of the updater's tests: the fake release server pointed to by the release
// endpoint, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "morvane/updater/release.h"
#include "release_fakes.h"

namespace morvane::updater::testing {

using namespace morvane::testing;
using nlohmann::json;

// One fake release server for the whole test program; each test sets its own files and faults.
// Stopped at exit, which removes its folder.
inline FakeReleaseServer &releaseServer() {
    static FakeReleaseServer server;
    return server;
}

// Destroyed at exit, which removes its folder with the secret key.
inline const ReleaseKey &releaseKey() {
    static const ReleaseKey key;
    return key;
}

// Points the updater at the fake release server with the test key.
inline void useFakeReleaseServer() {
    ReleaseEndpoint e;
    e.host = kTestReleaseHost;
    e.domain = kTestReleaseDomain;
    e.publicKey = releaseKey().publicKey();
    e.testCaFile = ReleasePki::instance().ca.string();
    e.testConnectTo = releaseServer().connectTo();
    setReleaseEndpoint(e);
    releaseServer().setFaults(json::object());
}

inline std::string releaseURL(const std::string &path) {
    return std::string("https://") + kTestReleaseHost + path;
}

inline mode_t fileMode(const fs::path &p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline json fileEntry(const std::string &name, const std::string &data, int mode = 0100644) {
    return {{"name", name}, {"data", data}, {"mode", mode}};
}

} // namespace morvane::updater::testing
