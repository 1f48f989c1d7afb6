// The pool for blocking work (its bound, its queue, the answers of jobs that cannot run, that
// throw or that the end drops, and the guards they hold) and the page commands' arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "app_testing.h"
#include "morvane/app/blocking_pool.h"
#include "morvane/app/page_args.h"
#include "morvane/app/register_mark.h"

namespace morvane::app {
namespace {

using ::testing::ElementsAre;

// Passed as the first argument of submit; a failure answer is this prefix followed by the reason,
// so the expected texts below are built from it.
constexpr const char *kPrefix = "Comanda nu a putut rula: ";

// A gate jobs wait at until the test opens it.
class Gate {
public:
    // The arrival is counted and announced before blocking, which is what lets waiting() see it.
    // One condition variable serves both directions, so both sides use notify_all. The count never
    // goes down: it tells how many have arrived, not how many are still blocked.
    void wait() {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    // The gate stays open for good, so a job arriving later passes straight through.
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Gives false when fewer than n jobs have arrived after ten seconds, so a pool that never
    // starts them fails the test instead of hanging it.
    bool waiting(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false;
};

// The failures answered, in order.
struct Answers {
    std::mutex mu;
    std::vector<std::string> texts;
    // The callback keeps a pointer to this object, so an Answers has to outlive the jobs it is
    // given to; the tests declare it before their pool. The lock is needed because a job's failure
    // may be answered on a pool thread.
    BlockingPool::Failure failure() {
        return [this](const std::string &t) {
            std::lock_guard lock(mu);
            texts.push_back(t);
        };
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mu);
        return texts;
    }
};

class Pool : public testing::LeavesNothing {};

TEST_F(Pool, RunsAtMostItsThreadsAtOnce) {
    Gate gate;
    std::atomic<int> running{0}, most{0}, done{0};
    {
        // Four threads and room for 100 queued jobs: with 20 submitted, none is refused.
        BlockingPool pool({4, 100});
        for (int i = 0; i < 20; ++i)
            pool.submit(
                kPrefix,
                [&, i] {
                    int now = ++running;
                    most = std::max(most.load(), now);
                    // Only jobs 0 to 3 stop at the gate. Together they occupy all four threads,
                    // leaving the other 16 queued until it opens.
                    if (i < 4)
                        gate.wait();
                    --running;
                    ++done;
                },
                nullptr);
        ASSERT_TRUE(gate.waiting(4));
        EXPECT_EQ(pool.threads(), 4u);
        gate.open();
        ASSERT_TRUE(testing::eventually([&] { return done == 20; }));
    }
    EXPECT_EQ(most, 4);
}

// With a single thread, the order in which jobs append their number is the order in which the pool
// took them. The queue of 100 holds all 50, so no number is missing.
TEST_F(Pool, QueuedJobsRunInTheirOrder) {
    std::mutex mu;
    std::vector<int> order;
    {
        BlockingPool pool({1, 100});
        for (int i = 0; i < 50; ++i)
            pool.submit(
                kPrefix,
                [&, i] {
                    std::lock_guard lock(mu);
                    order.push_back(i);
                },
                nullptr);
        ASSERT_TRUE(testing::eventually([&] {
            std::lock_guard lock(mu);
            return order.size() == 50;
        }));
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(Pool, AJobBeyondTheQueueIsRefusedAndLetsGoOfItsGuard) {
    Gate gate;
    Answers answers;
    RegisterMark mark;
    {
        BlockingPool pool({1, 1});
        pool.submit(
            kPrefix, [&] { gate.wait(); }, answers.failure());
        // The first job must have left the queue for the thread before the next submit; otherwise
        // it could still fill the single queue place, and the second job would be the one refused.
        ASSERT_TRUE(gate.waiting(1));
        std::atomic<bool> queuedRan{false};
        pool.submit(
            kPrefix, [&] { queuedRan = true; }, answers.failure()); // waits in the queue
        // The job's capture becomes the sole owner of the guard, so the mark is freed exactly when
        // the pool destroys the job. std::get throws if the mark was not granted.
        auto guard = std::make_shared<RegisterGuard>(
            std::get<RegisterGuard>(mark.take(RegisterUse::Wizard)));
        // Starts as a value that is neither the expected empty one nor the guard's Wizard, so the
        // check below also fails if the answer never comes.
        std::optional<RegisterUse> markAtAnswer = RegisterUse::Update;
        pool.submit(
            kPrefix, [g = std::move(guard)] {},
            [&](const std::string &t) {
                markAtAnswer = mark.current();
                answers.failure()(t);
            });
        // Read straight after submit with no waiting: a refusal has to be answered before submit
        // returns.
        EXPECT_EQ(markAtAnswer, std::nullopt) << "the guard goes before the answer";
        EXPECT_THAT(answers.all(),
                    ElementsAre(std::string(kPrefix) + "prea multe lucrări așteaptă"));
        gate.open();
        ASSERT_TRUE(testing::eventually([&] { return queuedRan.load(); }));
    }
    // Still one answer: the queued job ran normally and was not reported as a failure.
    EXPECT_THAT(answers.all(), ::testing::SizeIs(1));
}

TEST_F(Pool, AJobThatThrowsIsAnsweredWithItsText) {
    Answers answers;
    BlockingPool pool;
    std::promise<void> done;
    pool.submit(
        kPrefix, [] { throw std::runtime_error("fără memorie"); },
        [&](const std::string &t) {
            // The text is stored before the promise is set, so the test thread finds it once its
            // wait ends.
            answers.failure()(t);
            done.set_value();
        });
    done.get_future().wait();
    EXPECT_THAT(answers.all(),
                ElementsAre(std::string(kPrefix) + "lucrarea s-a oprit neașteptat: fără memorie"));
    EXPECT_TRUE(pool.shutdown(std::chrono::seconds(5)));
}

TEST_F(Pool, TheEndAnswersTheWaitingJobsAndRefusesNewOnes) {
    Gate gate;
    Answers answers;
    RegisterMark mark;
    BlockingPool pool({1, 10});
    pool.submit(
        kPrefix, [&] { gate.wait(); }, answers.failure());
    ASSERT_TRUE(gate.waiting(1));
    auto guard =
        std::make_shared<RegisterGuard>(std::get<RegisterGuard>(mark.take(RegisterUse::Operation)));
    pool.submit(
        kPrefix, [g = std::move(guard)] {}, answers.failure());
    // A job that is only queued already holds the register through its captured guard.
    EXPECT_EQ(mark.current(), RegisterUse::Operation);
    // shutdown waits for the running job, which is stuck at the gate, so another thread has to
    // open it. The 100 ms delay lets shutdown begin first and find the second job still queued.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gate.open();
    });
    EXPECT_TRUE(pool.shutdown(std::chrono::seconds(5)));
    opener.join();
    EXPECT_EQ(mark.current(), std::nullopt);
    pool.submit(
        "Fereastra de alegere nu a putut fi deschisă: ", [] {}, answers.failure());
    // The job that finished at the gate has no answer. The dropped one comes first, then the one
    // submitted after the end, under its own prefix.
    EXPECT_THAT(answers.all(),
                ElementsAre(std::string(kPrefix) + "aplicația se închide",
                            "Fereastra de alegere nu a putut fi deschisă: aplicația se închide"));
}

TEST(PoolEnd, AJobStillRunningAtTheBoundGoesToTheProcessOwner) {
    // Declared outside the pool's block because the job goes on using both after the pool is
    // destroyed.
    std::atomic<bool> release{false}, ended{false};
    {
        BlockingPool pool({1, 1, std::chrono::milliseconds(30000), std::chrono::milliseconds(50)});
        pool.submit(
            kPrefix,
            [&] {
                while (!release)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ended = true;
            },
            nullptr);
        // Gives the thread time to pick the job up, since one still queued at the end would be
        // dropped instead of left running.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(ended);
    release = true;
    // The job must be finished before the test returns, as it refers to local variables; setting
    // ended is its last use of them.
    EXPECT_TRUE(testing::eventually([&] { return ended.load(); }));
}

// ---- page command arguments --------------------------------------------------------------------

TEST(PageArgs, ReadsEachKindByItsExactKey) {
    // Enabled and enabled carry opposite values, so reading false below proves that letter case
    // counts. For the optional readers, a null and an absent key both give an empty value.
    auto args = PageArgs::Parse(
        "driver_detect",
        R"({"connection":"tcp","network":null,"tcpPort":3999,"Enabled":true,"enabled":false,"x":1})");
    ASSERT_TRUE(args.ok());
    EXPECT_EQ(*args->text("connection"), "tcp");
    EXPECT_EQ(*args->optionalText("network"), std::nullopt);
    EXPECT_EQ(*args->optionalText("absent"), std::nullopt);
    EXPECT_EQ(*args->optionalUnsigned("tcpPort", 65535, "u16"), 3999u);
    EXPECT_EQ(*args->optionalUnsigned("absent", 65535, "u16"), std::nullopt);
    EXPECT_EQ(*args->boolean("enabled"), false);
    EXPECT_EQ((*args->value("x"))->text, "1");
}

TEST(PageArgs, AMissingOrWrongArgumentNamesItAndTheCommand) {
    auto args = PageArgs::Parse("autostart_set",
                                R"({"Enabled":true,"text":"da","port":65536,"neg":-1,"frac":1.5})");
    ASSERT_TRUE(args.ok());
    EXPECT_EQ(args->boolean("enabled").error().text(),
              "Comanda autostart_set: argumentul enabled lipsește.");
    EXPECT_EQ(args->boolean("text").error().text(),
              "Comanda autostart_set: argumentul text trebuie să fie true sau false.");
    EXPECT_EQ(args->text("port").error().text(),
              "Comanda autostart_set: argumentul port trebuie să fie un text.");
    // 65536 is one past the limit, and the others are a negative, a fraction and a text; all four
    // get the same message, which quotes the limit given.
    for (const char *key : {"port", "neg", "frac", "text"})
        EXPECT_EQ(args->optionalUnsigned(key, 65535, "u16").error().text(),
                  std::string("Comanda autostart_set: argumentul ") + key +
                      " trebuie să fie un număr întreg de la 0 la 65535 sau null.")
            << key;
    // The required form of the number reader: its message does not offer null.
    EXPECT_EQ(args->unsignedNumber("neg", 4294967295u, "u32").error().text(),
              "Comanda autostart_set: argumentul neg trebuie să fie un număr întreg de la 0 la "
              "4294967295.");
    EXPECT_FALSE(args->value("config").ok());
    // An array is valid JSON but has no keys to look up, so Parse itself refuses it.
    EXPECT_EQ(PageArgs::Parse("driver_stop", "[1]").error().text(),
              "Comanda driver_stop a primit argumente care nu sunt un obiect JSON.");
}

} // namespace
} // namespace morvane::app
