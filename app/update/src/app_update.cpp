// The page's two update commands and the background check. The install claims the register only
// once the package is down and verified, stops the driver on the pool for blocking work, and
// either restarts into the new version (the mark stays set until the process ends) or clears
// the mark and starts the driver again when it had been running.
#include <atomic>
#include <future>

#include "morvane/app/update.h"
#include "morvane/core/discard.h"

namespace morvane::app {

namespace {

constexpr std::string_view kFailed = "Actualizarea nu a reușit: ";

Error failed(const Error &cause) { return Error::wrap(cause, "Actualizarea nu a reușit"); }

// Runs `work` as one job of the pool and waits for it; a job that cannot run or ends abnormally
// gives the pool's text.
template <class T> Result<T> onPool(BlockingPool &pool, std::function<T()> work) {
    struct Outcome {
        std::promise<Result<T>> promise;
        std::atomic<bool> given{false};
        void give(Result<T> r) {
            if (!given.exchange(true))
                promise.set_value(std::move(r));
        }
    };
    auto outcome = std::make_shared<Outcome>();
    auto done = outcome->promise.get_future();
    pool.submit(
        "", [outcome, work = std::move(work)] { outcome->give(work()); },
        [outcome](const std::string &text) { outcome->give(Error(text)); });
    return done.get();
}

} // namespace

AppUpdate::AppUpdate(UpdateSettings settings) : settings_(std::move(settings)) {}

Result<std::optional<FoundUpdate>> AppUpdate::checkFeed() const {
    auto checker = UpdateChecker::build(settings_);
    if (!checker.ok())
        return failed(checker.error());
    auto found = checker->check(Context::Background());
    if (!found.ok())
        return failed(found.error());
    return found;
}

Result<UpdateInfo> AppUpdate::check_for_update() {
    std::optional<FoundUpdate> found = TRY(checkFeed());
    if (!found) {
        pending_.replace(std::nullopt);
        UpdateInfo none;
        none.current_version = settings_.current_version;
        return none;
    }
    UpdateInfo info = InfoOf(*found);
    pending_.replace(std::move(found));
    return info;
}

std::optional<Error>
AppUpdate::update_install(Supervisor &supervisor, RegisterMark &mark, BlockingPool &blocking,
                          const std::function<void(const std::string &)> &restart) {
    auto refusal = [](RegisterUse use) {
        return Error(register_busy_message(RegisterBusy{use, DriverState()}, kActionUpdate));
    };
    // 1. The mark, read without changing it.
    if (auto use = mark.current())
        return refusal(*use);
    // 2. The kept update, or a new check.
    std::optional<FoundUpdate> update = pending_.take();
    if (!update) {
        auto found = checkFeed();
        if (!found.ok())
            return found.error();
        if (!*found)
            return Error("Aplicația este la zi.");
        update = std::move(*found);
    }
    // 3. The package, downloaded, verified and staged while the driver runs on.
    auto checker = UpdateChecker::build(settings_);
    if (!checker.ok())
        return failed(checker.error());
    auto staged = checker->download(Context::Background(), *update);
    if (!staged.ok())
        return failed(staged.error());
    // 4. The register, claimed under one hold of its mutex; refused, the package is dropped.
    auto taken = mark.take(RegisterUse::Update);
    if (auto *use = std::get_if<RegisterUse>(&taken))
        return refusal(*use);
    std::optional<RegisterGuard> guard(std::get<RegisterGuard>(std::move(taken)));
    // 5. Whether the driver was running.
    DriverState before = supervisor.driver_state_snapshot();
    bool wasRunning =
        before.is(DriverState::Kind::Running) || before.is(DriverState::Kind::Starting);
    // 6. The driver stopped, whatever its state.
    auto stopped = onPool<bool>(blocking, [&supervisor] {
        supervisor.stop_driver();
        return true;
    });
    if (!stopped.ok()) {
        guard.reset();
        return Error(std::string(kFailed) +
                     "driverul nu a putut fi oprit: " + stopped.error().text());
    }
    // 7. The install.
    StagedPackage package = std::move(*staged);
    auto installed = onPool<Status>(blocking, [&] { return checker->install(package); });
    std::optional<Error> failure;
    if (!installed.ok())
        failure =
            Error(std::string(kFailed) + "instalarea nu a putut rula: " + installed.error().text());
    else if (!installed->ok())
        failure = failed(installed->error());
    if (!failure) {
        // 8. The restart; the mark is never cleared on this road.
        {
            std::lock_guard lock(kept_mu_);
            kept_.push_back(std::move(*guard));
        }
        restart(settings_.install_folder + "/morvane-app");
        return std::nullopt;
    }
    // 9. The mark cleared, then the driver started again when it had been running.
    guard.reset();
    if (wasRunning)
        Discard(supervisor.start_driver(mark), "a refused start changes nothing of the answer");
    return failure;
}

void background_update_check(AppUpdate &update, Clock &clock, const Context &life,
                             const std::function<void(const UpdateInfo &)> &available) {
    if (!clock.sleepFor(kFirstCheckDelay, &life))
        return;
    for (;;) {
        auto info = update.check_for_update();
        if (info.ok() && info->available && !life.done())
            available(*info);
        if (!clock.sleepFor(kCheckInterval, &life))
            return;
    }
}

} // namespace morvane::app
