// The application's shared state without its window: the Supervisor of the driver, the driver
// program's path, the working directory (the data directory, where the driver keeps its
// config.json, log and lock file), the token of this start and the register mark; and the page's
// driver state and log commands on top of them.
#pragma once

#include <string>

#include "morvane/app/register_mark.h"
#include "morvane/app/supervisor.h"
#include "morvane/core/json.h"
#include "morvane/core/result.h"

namespace morvane::app {

struct AppCoreOptions {
    std::string driver_path;
    std::string working_dir;
    // 64 lowercase hexadecimal digits, made at each start of the application.
    std::string token;
    SupervisorListener listener;
    SupervisorTiming timing = {};
};

class AppCore {
public:
    explicit AppCore(AppCoreOptions options);
    AppCore(const AppCore &) = delete;
    AppCore &operator=(const AppCore &) = delete;

    Supervisor &supervisor() { return supervisor_; }
    const Supervisor &supervisor() const { return supervisor_; }
    RegisterMark &mark() { return mark_; }
    const std::string &driver_path() const { return driver_path_; }
    const std::string &working_dir() const { return working_dir_; }
    const std::string &token() const { return token_; }

    // The page's commands: the state as JSON; null or the start's refusal; null at once (the
    // stop goes on); the kept log lines as an array of texts; the working directory as a text.
    Json driver_status() const;
    Result<Json> driver_start();
    Json driver_stop();
    Json driver_logs() const;
    Json driver_working_directory() const;

private:
    // In the order of the application's state; the Supervisor goes last.
    Supervisor supervisor_;
    std::string driver_path_;
    std::string working_dir_;
    std::string token_;
    RegisterMark mark_;
};

} // namespace morvane::app
