// A fresh folder under the system's temporary folder, removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane::testing {

// The names in a folder, sorted; none when it cannot be read.
inline std::vector<std::string> NamesIn(const std::filesystem::path &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class TempDir {
public:
    // The folder is named "<prefix>-" and six random characters.
    explicit TempDir(const std::string &prefix = "morvane-test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp " + pattern);
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!kept_)
            std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    // Leaves the folder in place at the end, for a look after a failure.
    void keep() { kept_ = true; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

    // Writes the file `name` (a relative path), making the folders it lies in.
    void write(const std::string &name, const std::string &content) const {
        std::filesystem::create_directories((path_ / name).parent_path());
        std::ofstream(path_ / name, std::ios::binary) << content;
    }
    std::string read(const std::string &name) const {
        std::ifstream in(path_ / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The names in the folder, sorted.
    std::vector<std::string> names() const { return NamesIn(path_); }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

// A fresh folder that is the working directory while the object lives, so that the relative
// paths of the code under test land in it; the previous working directory comes back before
// the folder goes.
class InTempDir : public TempDir {
public:
    explicit InTempDir(const std::string &prefix = "morvane-test")
        : TempDir(prefix), previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(path());
    }
    ~InTempDir() {
        std::error_code ec;
        std::filesystem::current_path(previous_, ec);
    }

private:
    std::filesystem::path previous_;
};

} // namespace morvane::testing
