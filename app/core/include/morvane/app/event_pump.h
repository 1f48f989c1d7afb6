// The event pump: one thread of the application that turns every SupervisorMessage, in the order
// received, into what the user sees: the tray toggle's text and state, the tray tooltip, desktop
// notifications, and the page events "driver://state", "driver://log" and "driver://event". The
// supervisor's listener only puts messages into the pump's queue, so no window-system work runs
// on the threads that read the driver.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "morvane/app/ranked_mutex.h"
#include "morvane/app/supervisor.h"
#include "morvane/core/json.h"

namespace morvane::app {

// Where the pump's work goes: the tray, the notifications and the page (the shell's window, or a
// recording fake in tests). Failures are the sink's own and are ignored.
class PumpSink {
public:
    virtual ~PumpSink() = default;
    // The tray menu's toggle item: its text, and whether it can be chosen.
    virtual void set_toggle(std::string_view text, bool enabled) = 0;
    // The tray icon's tooltip (nothing when there is no tray icon).
    virtual void set_tooltip(std::string_view text) = 0;
    // One desktop notification.
    virtual void notify(std::string_view title, std::string_view body) = 0;
    // One event to every page.
    virtual void emit(std::string_view event, const Json &payload) = 0;
};

// The notification switches of the application's settings.
struct NotificationSwitches {
    bool paper = true;
    bool receipts = true;
    bool device = true;
};
// Reads the current switches: copies them under the settings' lock and lets it go, so the pump
// never shows a notification with the lock held.
using SwitchesSource = std::function<NotificationSwitches()>;

// The body of a notification: the event's message when it is not blank, else the fixed body.
std::string notification_for_event(const std::optional<std::string> &message,
                                   std::string_view fixed_body);

// The page event of one driver event: {"event", "message", "time", "fields"} in this order.
Json DriverEventJson(const DriverEvent &event);

// Handles one message as the pump does (its thread calls this for each message).
void pump_driver_message(const SupervisorMessage &message, PumpSink &sink,
                         const SwitchesSource &switches);

class EventPump {
public:
    // Starts the pump's thread; `sink` must outlive the pump.
    EventPump(PumpSink &sink, SwitchesSource switches);
    // Ends the pump (close) and joins its thread.
    ~EventPump();
    EventPump(const EventPump &) = delete;
    EventPump &operator=(const EventPump &) = delete;

    // The Supervisor's listener: puts a message into the pump's unbounded queue; once the pump
    // has ended the message is dropped. It keeps the queue alive, not the pump.
    SupervisorListener listener() const;
    // No more messages: the thread handles those already queued, then ends.
    void close();

    struct Queue {
        RankedMutex mu{LockRank::PumpQueue, "event pump queue"};
        std::condition_variable_any cv;
        std::deque<SupervisorMessage> messages;
        bool closed = false;
    };

private:
    std::shared_ptr<Queue> queue_;
    std::jthread thread_;
};

} // namespace morvane::app
