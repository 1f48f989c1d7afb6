/*
 * Supplies an emitter that holds no state and hands every event straight to events::Emit.
 */
#include "morvane/device/device_events.h"

#include "morvane/events/events.h"

namespace morvane::device {

EventEmitter ProcessEventEmitter() {
    return [](std::string_view event, std::string_view message, const EventFields &fields) {
        events::Emit(event, message, fields);
    };
}

} // namespace morvane::device
