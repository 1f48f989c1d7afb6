/*
 * Gives a test its own scratch directory, created on construction and removed with everything in
 * it on destruction.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace morvane::device::testing {

class TempDir {
public:
    TempDir() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "morvane-device-XXXXXX").string();
        // mkdtemp replaces the X's inside tmpl itself, so the template must be a writable string.
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // With an error_code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &content) const {
        std::ofstream(*this / name, std::ios::binary) << content;
    }

private:
    std::string path_;
};

} // namespace morvane::device::testing
