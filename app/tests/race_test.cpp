// Eight threads start and stop the driver and take the register for the assistant, a device
// request and the update, 500 rounds each: the register never has two holders (a running driver
// counts as one), and every lock is taken in the order the ranked mutexes enforce.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "app_testing.h"
#include "morvane/app/register_mark.h"
#include "morvane/app/supervisor.h"

namespace morvane::app {
namespace {

using namespace testing;

class Race : public LeavesNothing {};

TEST_F(Race, NeverTwoHoldersOfTheRegister) {
    FakeDriverDir fake;
    fake.script("stop-on-eof\nout @mrv {\"event\":\"ready\"}\nout INF gata\npause\n");
    Recorder recorder;
    RegisterMark mark;
    Supervisor supervisor(FakeDriverDir::program(), fake.dir(), "t", recorder.listener(),
                          quickTiming(3s));
    std::atomic<int> holders{0};
    std::atomic<int> twoHolders{0}, startedWhileHeld{0}, takes{0}, starts{0};

    auto hold = [&](RegisterGuard guard) {
        if (++holders != 1)
            ++twoHolders;
        ++takes;
        // While the register is held, no driver runs and none can start.
        if (!supervisor.driver_state_snapshot().is(DriverState::Kind::Stopped))
            ++startedWhileHeld;
        std::this_thread::yield();
        if (supervisor.start_driver(mark).ok())
            ++startedWhileHeld;
        --holders;
        (void)guard;
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            for (int round = 0; round < 500; ++round) {
                // Rounds a few milliseconds apart meet the driver in each of its states.
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 10000));
                switch (random() % 5) {
                case 0:
                    starts += supervisor.start_driver(mark).ok();
                    break;
                case 1:
                    supervisor.request_driver_stop();
                    break;
                case 2:
                    if (auto g = begin_wizard_use(mark, supervisor); g.ok())
                        hold(std::move(g).value());
                    break;
                case 3: {
                    auto g = begin_operation_use(mark, supervisor);
                    if (auto *guard = std::get_if<RegisterGuard>(&g))
                        hold(std::move(*guard));
                    break;
                }
                case 4: {
                    // The update takes the mark whatever the driver's state.
                    auto g = mark.take(RegisterUse::Update);
                    if (std::holds_alternative<RegisterGuard>(g)) {
                        if (++holders != 1)
                            ++twoHolders;
                        ++takes;
                        --holders;
                    }
                    break;
                }
                }
            }
        });
    for (auto &t : threads)
        t.join();
    supervisor.stop_driver();
    RecordProperty("starts", starts.load());
    RecordProperty("takes", takes.load());
    EXPECT_EQ(twoHolders, 0);
    EXPECT_EQ(startedWhileHeld, 0);
    EXPECT_GT(takes, 0);
    EXPECT_GT(starts, 0);
    EXPECT_EQ(mark.current(), std::nullopt);
    EXPECT_TRUE(supervisor.driver_state_snapshot().is(DriverState::Kind::Stopped));
    // Every start got its own end: Starting and Stopped alternate.
    int open = 0;
    for (auto &s : recorder.states()) {
        if (s.is(DriverState::Kind::Starting)) {
            EXPECT_EQ(open++, 0);
        }
        if (s.is(DriverState::Kind::Stopped)) {
            EXPECT_EQ(--open, 0);
        }
    }
    EXPECT_EQ(open, 0);
    EXPECT_EQ(static_cast<int>(fake.starts().size()), starts.load());
}

} // namespace
} // namespace morvane::app
