/*
 * Keeps the cash register to one use at a time. A successful take sets the mark and returns a
 * guard, and the guard's end clears the mark and tells the release listener. Operations and the
 * wizard also need the driver stopped, while a driver start takes the mark alone. Guards share
 * ownership of the state, so one may outlive the RegisterMark it came from.
 */
#include "morvane/app/register_mark.h"

#include "morvane/app/supervisor.h"

namespace morvane::app {

std::string_view RegisterUseText(RegisterUse use) {
    switch (use) {
    case RegisterUse::Operation:
        return "O operație folosește casa";
    case RegisterUse::Wizard:
        return "Asistentul folosește casa";
    case RegisterUse::DriverStart:
        return "Driverul pornește";
    case RegisterUse::Update:
        return "Actualizarea aplicației este în curs";
    }
    return {};
}

std::string register_busy_message(const RegisterBusy &busy, std::string_view action) {
    // The mark is judged first, because a refusal caused by it carries only a default driver state
    // that says nothing about the driver.
    if (busy.marked)
        return std::string(RegisterUseText(*busy.marked)) + ". " + std::string(action) +
               " după ce se termină.";
    if (busy.driver.is(DriverState::Kind::Starting) || busy.driver.is(DriverState::Kind::Stopping))
        return std::string(kDriverStartingOrStopping);
    return "Opriți driverul înainte: casa poate fi folosită de un singur program odată.";
}

RegisterMark::RegisterMark() : s_(std::make_shared<State>()) {}

std::variant<RegisterGuard, RegisterUse> RegisterMark::take(RegisterUse use) {
    std::lock_guard lock(s_->mu);
    if (s_->use)
        return *s_->use;
    s_->use = use;
    return RegisterGuard(s_, use);
}

std::variant<RegisterGuard, RegisterBusy>
RegisterMark::takeWhileStopped(RegisterUse use, const Supervisor &supervisor) {
    // Held until the mark is set. A driver start has to take the mark first, so none can slip in
    // between the check for Stopped and the marking. Code that holds the supervisor's state lock
    // must therefore not take the mark.
    std::lock_guard lock(s_->mu);
    if (s_->use)
        return RegisterBusy{s_->use, DriverState()};
    // The state is read under the mark's lock: the mark, then the supervisor's state.
    DriverState state = supervisor.driver_state_snapshot();
    if (!state.is(DriverState::Kind::Stopped))
        return RegisterBusy{std::nullopt, std::move(state)};
    s_->use = use;
    return RegisterGuard(s_, use);
}

// The listener is copied under the lock and called after it is released, so it may itself ask for
// the current use or take the mark without a deadlock. By then another thread may already have
// taken the mark.
void RegisterMark::State::clear() {
    std::function<void()> told;
    {
        std::lock_guard lock(mu);
        use.reset();
        told = on_release;
    }
    if (told)
        told();
}

void RegisterMark::release_register() { s_->clear(); }

void RegisterMark::on_release(std::function<void()> listener) {
    std::lock_guard lock(s_->mu);
    s_->on_release = std::move(listener);
}

std::optional<RegisterUse> RegisterMark::current() const {
    std::lock_guard lock(s_->mu);
    return s_->use;
}

RegisterGuard &RegisterGuard::operator=(RegisterGuard &&other) noexcept {
    if (this != &other) {
        // Gives up the guard's present use first; otherwise overwriting `s_` would leave that mark
        // set with nobody to clear it.
        release();
        s_ = std::move(other.s_);
        use_ = other.use_;
    }
    return *this;
}

RegisterGuard::~RegisterGuard() { release(); }

void RegisterGuard::release() {
    // Moving the pointer out empties the guard, so a second release, or the destructor after one,
    // does nothing and cannot clear a mark that someone else has taken since.
    if (auto s = std::move(s_))
        s->clear();
}

Result<RegisterGuard> begin_wizard_use(RegisterMark &mark, const Supervisor &supervisor) {
    auto taken = mark.takeWhileStopped(RegisterUse::Wizard, supervisor);
    // The refusal becomes error text here, whereas an operation gets the RegisterBusy value itself
    // and words its own answer.
    if (auto *busy = std::get_if<RegisterBusy>(&taken))
        return Error(register_busy_message(*busy, kActionTryAgain));
    return std::get<RegisterGuard>(std::move(taken));
}

std::variant<RegisterGuard, RegisterBusy> begin_operation_use(RegisterMark &mark,
                                                              const Supervisor &supervisor) {
    return mark.takeWhileStopped(RegisterUse::Operation, supervisor);
}

} // namespace morvane::app
