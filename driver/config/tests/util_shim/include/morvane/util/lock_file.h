// Test stand-in for the util component until it joins the build (same declarations).
#pragma once
#include <string>

#include "morvane/core/result.h"

namespace morvane {
class LockFile {
public:
    explicit LockFile(std::string path) : path_(std::move(path)) {}
    LockFile(const LockFile&) = delete;
    ~LockFile();
    Result<bool> tryLock();
    Status unlock();

private:
    std::string path_;
    int fd_ = -1;
};
} // namespace morvane
