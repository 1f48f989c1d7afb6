// Exclusive use of the cash register inside the application. The device serves one program at a
// time; besides the running driver, a device request through an application-server run, the
// setup assistant, the driver's own start and the application update want it. They exclude each
// other through one mark, set only when none is set (test and set under one lock), and through
// the driver's state. The mark's mutex comes before the supervisor's state in the lock order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "morvane/app/driver_state.h"
#include "morvane/app/ranked_mutex.h"
#include "morvane/core/result.h"

namespace morvane::app {

class Supervisor;

enum class RegisterUse { Operation, Wizard, DriverStart, Update };

// "O operație folosește casa", "Asistentul folosește casa", "Driverul pornește",
// "Actualizarea aplicației este în curs".
std::string_view RegisterUseText(RegisterUse use);

// Why the register is not free: a mark (`marked`), or else the driver's state (not Stopped).
struct RegisterBusy {
    std::optional<RegisterUse> marked;
    DriverState driver;
};

// The refusal: "{use's text}. {action} după ce se termină." for a mark, else one of the two fixed
// sentences for the driver's state.
std::string register_busy_message(const RegisterBusy &busy, std::string_view action);

// The refusal while the driver starts or stops (and while another application's driver still
// holds the data folder's driver lock).
inline constexpr std::string_view kDriverStartingOrStopping =
    "Driverul pornește sau se oprește. Încercați din nou.";

// The action texts of the callers.
inline constexpr std::string_view kActionDriverStart = "Driverul poate porni";
inline constexpr std::string_view kActionTryAgain = "Încercați din nou";
inline constexpr std::string_view kActionUpdate = "Actualizarea poate începe";

class RegisterGuard;

// The one mark of the application; copies share it.
class RegisterMark {
public:
    RegisterMark();

    // Sets `use` when no mark is set; else gives the mark that is set.
    std::variant<RegisterGuard, RegisterUse> take(RegisterUse use);
    // Sets `use` when no mark is set and the driver is Stopped (its state read under the mark's
    // lock); else gives why not.
    std::variant<RegisterGuard, RegisterBusy> takeWhileStopped(RegisterUse use,
                                                               const Supervisor &supervisor);
    // Clears the mark.
    void release_register();
    std::optional<RegisterUse> current() const;
    // Called after each clearing of the mark, with the mark's lock let go (the shell ends a
    // refusal it showed while the mark was set).
    void on_release(std::function<void()> listener);

    struct State {
        RankedMutex mu{LockRank::RegisterMark, "register mark"};
        std::optional<RegisterUse> use;
        std::function<void()> on_release;

        void clear();
    };

private:
    std::shared_ptr<State> s_;
};

// The holder of a mark: clears it when it goes, on every way out of the work that took it.
class RegisterGuard {
public:
    RegisterGuard(RegisterGuard &&other) noexcept = default;
    RegisterGuard &operator=(RegisterGuard &&other) noexcept;
    RegisterGuard(const RegisterGuard &) = delete;
    RegisterGuard &operator=(const RegisterGuard &) = delete;
    ~RegisterGuard();

    RegisterUse use() const { return use_; }

private:
    friend class RegisterMark;
    RegisterGuard(std::shared_ptr<RegisterMark::State> s, RegisterUse use)
        : s_(std::move(s)), use_(use) {}
    void release();

    std::shared_ptr<RegisterMark::State> s_;
    RegisterUse use_;
};

// The setup assistant's take (Wizard, while the driver is stopped); the refusal is worded with
// "Încercați din nou".
Result<RegisterGuard> begin_wizard_use(RegisterMark &mark, const Supervisor &supervisor);
// A device request's take while the driver is stopped (Operation); the caller words the refusal.
std::variant<RegisterGuard, RegisterBusy> begin_operation_use(RegisterMark &mark,
                                                              const Supervisor &supervisor);

} // namespace morvane::app
