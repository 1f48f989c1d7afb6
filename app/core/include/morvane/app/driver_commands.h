// The driver program run once for the page: its machine commands (configuration, serial ports)
// and the setup assistant's runs (detection, verification, cloud enrollment), with the time limits
// of each; and how their output becomes the page's answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/app/app_server_run.h"
#include "morvane/app/driver_api.h"
#include "morvane/app/driver_process.h"
#include "morvane/core/json.h"
#include "morvane/core/result.h"

namespace morvane::app {

// The time limits of the driver runs and calls of the page's commands; tests shorten them.
struct CommandTiming {
    // -config-get, -config-set, -ports.
    std::chrono::milliseconds machine{20000};
    // Detection and verification.
    std::chrono::milliseconds detection{60000};
    // Cloud enrollment.
    std::chrono::milliseconds enrollment{120000};
    OneShotTiming oneShot = {};
    AppServerTiming appServer = {};
    DriverApiOptions api = {};
};

// Runs the driver with `args` (and `input` on its standard input) and answers the one JSON value
// its standard output holds, trimmed, whatever its exit code. Otherwise the error is its standard
// error, trimmed, or "Driverul a răspuns într-un format neașteptat." when that is blank; a run that
// failed gives the text of run_driver_command. `driver_lock` as in run_driver_command.
Result<Json> run_driver_json_command(const std::string &program, const std::string &working_dir,
                                     const std::vector<std::string> &args,
                                     const std::optional<std::string> &input,
                                     std::chrono::milliseconds limit,
                                     const OneShotTiming &timing = {}, int driver_lock = -1);

// A line of an enrollment run that can be the reason of its failure: without terminal escapes and
// trimmed, when it is not an event line and names "Inrolarea" or "Cloud" or reports an error.
std::optional<std::string> useful_output_line(std::string_view line);

// What the enrollment run's output answers: {"ok": true, "warning": the trimmed standard error}
// when it exited with 0 and its standard output holds the success text, else {"ok": false,
// "error": the first useful line of standard error, then of standard output, or "Înrolarea în
// Cloud nu a reușit."}.
Json EnrollmentAnswer(const CommandOutput &output);

} // namespace morvane::app
