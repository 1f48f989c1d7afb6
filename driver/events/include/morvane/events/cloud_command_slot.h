// currentCloudCommandFile: the cloud command file that the cloud runtime has handed to the scan
// loop. It holds the empty text, the file's name, or the name followed by ":running" while the
// scan loop runs the file. The entry makes one slot (empty) before the cloud runtime and the
// scan loop start and gives it to both; they change it only by store and compare-and-swap.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace morvane {

class CloudCommandSlot {
public:
    static constexpr std::string_view kRunningSuffix = ":running";

    // The running mark of a command file: its name followed by ":running".
    static std::string RunningMark(std::string_view name) {
        std::string mark(name);
        mark.append(kRunningSuffix);
        return mark;
    }

    std::string load() const {
        std::lock_guard lock(mu_);
        return value_;
    }

    void store(std::string value) {
        std::lock_guard lock(mu_);
        value_ = std::move(value);
    }

    // Replaces the value with `desired` when it equals `expected`; true when it did.
    bool compareAndSwap(std::string_view expected, std::string desired) {
        std::lock_guard lock(mu_);
        if (value_ != expected) {
            return false;
        }
        value_ = std::move(desired);
        return true;
    }

private:
    mutable std::mutex mu_;
    std::string value_;
};

} // namespace morvane
