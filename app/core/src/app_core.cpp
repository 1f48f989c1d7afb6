/*
 * Joins the driver's lock, supervisor and register mark into the commands offered to a page, with
 * results given as JSON. A start reports its failure to the caller, while a stop only asks and
 * returns, so the driver's actual end shows later in the supervisor's state.
 */
#include "morvane/app/app_core.h"

#include <filesystem>

namespace morvane::app {

AppCore::AppCore(AppCoreOptions options)
    : lock_(std::make_shared<DriverLock>(
          (std::filesystem::path(options.working_dir) / kDriverLockName).string(), options.lock)),
      supervisor_(options.driver_path, options.working_dir, options.token,
                  std::move(options.listener), options.timing, lock_),
      driver_path_(std::move(options.driver_path)), working_dir_(std::move(options.working_dir)),
      token_(std::move(options.token)), commands_(options.commands) {
    InitDriverApiClient();
}

Result<int> AppCore::device_run_lock() const { return lock_->for_device_run(); }

Json AppCore::driver_status() const { return DriverStateJson(supervisor_.driver_state_snapshot()); }

Result<Json> AppCore::driver_start() {
    auto started = supervisor_.start_driver(mark_);
    if (!started.ok())
        return started.error();
    return Json();
}

Json AppCore::driver_stop() {
    supervisor_.request_driver_stop();
    return Json();
}

Json AppCore::driver_logs() const {
    JsonArray lines;
    // The lines come as a copy made by the supervisor, so moving the strings out leaves the kept
    // log as it was.
    for (auto &line : supervisor_.log_lines())
        lines.emplace_back(std::move(line));
    return Json(std::move(lines));
}

Json AppCore::driver_working_directory() const { return Json(working_dir_); }

} // namespace morvane::app
