/*
 * Turns the driver's state into the JSON object that the event pump emits to the page. Each object
 * names its case in a text field: "state" for a state, "kind" for a stop reason or a lock problem,
 * and a stopped state nests the other two. A value the driver did not give becomes null, so a
 * running state has the same keys whatever is known about it.
 */
#include "morvane/app/driver_state.h"

namespace morvane::app {

namespace {

template <class T> Json orNull(const std::optional<T> &value) {
    return value ? Json(*value) : Json();
}

} // namespace

Json StopReasonJson(const StopReason &reason) {
    switch (reason.kind) {
    case StopReason::Kind::Requested:
        return Json::object({{"kind", "requested"}});
    case StopReason::Kind::NeedsConfiguration:
        return Json::object({{"kind", "needs_configuration"}});
    case StopReason::Kind::Failed:
        return Json::object(
            {{"kind", "failed"}, {"code", orNull(reason.code)}, {"message", reason.message}});
    }
    return Json();
}

Json DriverLockProblemJson(const DriverLockProblem &problem) {
    if (problem.kind == DriverLockProblem::Kind::HeldElsewhere)
        return Json::object({{"kind", "held_elsewhere"}});
    return Json::object({{"kind", "unavailable"}, {"message", problem.message}});
}

Json DriverStateJson(const DriverState &state) {
    switch (state.kind) {
    case DriverState::Kind::Stopped: {
        Json out =
            Json::object({{"state", "stopped"},
                          {"reason", state.reason ? StopReasonJson(*state.reason) : Json()}});
        // "reason" is null when there is none, but "driver_lock" is left out altogether without a
        // lock problem, so a reader has to test for the key itself.
        if (state.lock_problem)
            out.set("driver_lock", DriverLockProblemJson(*state.lock_problem));
        return out;
    }
    case DriverState::Kind::Starting:
        return Json::object({{"state", "starting"}});
    case DriverState::Kind::Running:
        return Json::object({{"state", "running"},
                             {"mode", orNull(state.mode)},
                             {"http_port", orNull(state.http_port)},
                             {"model", orNull(state.model)},
                             {"serial_number", orNull(state.serial_number)},
                             {"app_port", orNull(state.app_port)}});
    case DriverState::Kind::Stopping:
        return Json::object({{"state", "stopping"}});
    }
    return Json();
}

} // namespace morvane::app
