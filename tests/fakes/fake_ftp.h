// The FTP server of the tests: tests/fakes/fake_ftp.py (pyftpdlib) on 127.0.0.1, serving a
// "bonuri" folder of its own to the user "shop" with the password "secret".
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "loopback_fakes.h"
#include "morvane/testing/temp_dir.h"

namespace morvane::intake {

namespace fs = std::filesystem;

// The fake server with its own root folder and command log; stopped when this goes away.
class FakeFtp {
public:
    explicit FakeFtp(const std::string &mode = "normal", int rate = 0)
        : log_(dir_.path() / "commands.log"), root_(makeRoot(dir_.path())),
          process_("fake_ftp.py", {"--root", root_.parent_path().string(), "--log", log_.string(),
                                   "--mode", mode, "--rate", std::to_string(rate)}) {}

    std::string address() const { return "127.0.0.1:" + std::to_string(process_.port()); }
    void put(const std::string &name, const std::string &content) const {
        testing::writeFile(root_ / name, content);
    }
    std::vector<std::string> files() const { return testing::NamesIn(root_); }
    const fs::path &root() const { return root_; }
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        std::istringstream in(testing::readFile(log_));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

private:
    static fs::path makeRoot(const fs::path &base) {
        fs::create_directories(base / "root" / "bonuri");
        return base / "root" / "bonuri";
    }
    testing::TempDir dir_;
    fs::path log_;
    fs::path root_;
    testing::FakeProcess process_;
};

} // namespace morvane::intake
