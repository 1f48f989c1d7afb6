// The application's shared state without its window: the Supervisor of the driver, the driver
// program's path, the working directory (the data directory, where the driver keeps its
// config.json, log and lock file), the token of this start, the register mark and the data
// folder's driver lock (taken at the construction, driver_lock.h); and the page's driver state and
// log commands on top of them.
#pragma once

#include <string>

#include "morvane/app/driver_commands.h"
#include "morvane/app/driver_lock.h"
#include "morvane/app/page_args.h"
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
    // The limits of the driver runs and application-API calls of the page's commands.
    CommandTiming commands = {};
    // How often the data folder's driver lock is tried while another application's driver holds
    // it.
    DriverLockTiming lock = {};
};

class AppCore {
public:
    explicit AppCore(AppCoreOptions options);
    AppCore(const AppCore &) = delete;
    AppCore &operator=(const AppCore &) = delete;

    Supervisor &supervisor() { return supervisor_; }
    const Supervisor &supervisor() const { return supervisor_; }
    RegisterMark &mark() { return mark_; }
    const DriverLock &driver_lock() const { return *lock_; }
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

    // The page's commands that run the driver program or call its application API. Each takes
    // the command's decoded arguments (an argument that does not fit is refused before anything
    // else, the register mark included), blocks until the work is done and answers the command's
    // JSON value or its error text. The caller runs each as one job of the pool for blocking work
    // (with the prefix "Operația nu a putut rula: " for device_request and "Comanda nu a putut
    // rula: " for the others); none of them waits on another job.
    //
    // Machine commands, in any driver state and without the mark: the driver's own answer.
    Result<Json> driver_config_get(const PageArgs &args);
    // "config": any JSON value, sent compact with its keys sorted.
    Result<Json> driver_config_set(const PageArgs &args);
    Result<Json> driver_ports(const PageArgs &args);
    // The setup assistant, under the Wizard mark while the driver is stopped.
    // "connection" ("serial" or "tcp"), "network" (text or null), "tcpPort" (0-65535 or null).
    Result<Json> driver_detect(const PageArgs &args);
    // "port", "equipmentType" (texts), "baudRate" (0-4294967295).
    Result<Json> driver_verify(const PageArgs &args);
    // "code", "uuid" (texts or null, exactly one of them usable): {"ok", "warning" or "error"}.
    Result<Json> driver_cloud_enroll(const PageArgs &args);
    // "request": {"method", "path", "query"?, "body"?}; answers {"status", "body"}.
    Result<Json> device_request(const PageArgs &args);

private:
    // The held driver lock's descriptor for a run that opens the device, or the refusal
    // "Driverul pornește sau se oprește. Încercați din nou." while another application's driver
    // still holds it (the lock's own text while its file cannot be opened).
    Result<int> device_run_lock() const;

    // The driver lock outlives every run; then the application's state, the Supervisor last.
    std::shared_ptr<DriverLock> lock_;
    Supervisor supervisor_;
    std::string driver_path_;
    std::string working_dir_;
    std::string token_;
    RegisterMark mark_;
    CommandTiming commands_;
};

} // namespace morvane::app
