#include "morvane/events/cloud_command_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace morvane {
namespace {

// The hand-over of one command file between the cloud runtime and the scan loop.
TEST(CloudCommandSlot, HandOverOfOneCommandFile) {
    CloudCommandSlot slot;
    EXPECT_EQ(slot.load(), "");
    const std::string name = "cloud_0f8fad5b-d9cb-469f-a165-70867728950e.inp";
    slot.store(name);
    // The scan loop takes the file.
    EXPECT_TRUE(slot.compareAndSwap(name, CloudCommandSlot::RunningMark(name)));
    EXPECT_EQ(slot.load(), name + ":running");
    // The runtime giving up cannot clear a file that is running.
    EXPECT_FALSE(slot.compareAndSwap(name, ""));
    EXPECT_EQ(slot.load(), name + ":running");
    // The scan loop clears its mark when the file is done.
    EXPECT_TRUE(slot.compareAndSwap(CloudCommandSlot::RunningMark(name), ""));
    EXPECT_EQ(slot.load(), "");
    EXPECT_FALSE(slot.compareAndSwap(name, ""));
}

TEST(CloudCommandSlot, OnlyOneCompareAndSwapWins) {
    CloudCommandSlot slot;
    slot.store("cmd.inp");
    std::atomic<int> wins{0};
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                if (slot.compareAndSwap("cmd.inp", i % 2 ? "" : "cmd.inp:running")) {
                    ++wins;
                }
            });
        }
    }
    EXPECT_EQ(wins.load(), 1);
}

} // namespace
} // namespace morvane
