/*
 * Carries supervisor messages to a thread of its own, which turns them into notifications, toggle
 * and tooltip texts and page events. The listener copies each message into a queue shared with
 * that thread, and the thread hands them to the sink one at a time, in order. Because the sink is
 * held by reference and called from the pump thread, it must outlive the pump. Closing stops the
 * intake, but messages already queued are still delivered before the destructor's join returns.
 */
#include "morvane/app/event_pump.h"

#include <array>
#include <cctype>
#include <mutex>

#include "morvane/app/page_contract.h"
#include "morvane/core/text.h"

namespace morvane::app {

namespace {

// The notifications of driver events: the event, its switch, the title and the body used when
// the event's message is blank.
struct EventNotice {
    std::string_view event;
    // A pointer to member, so a row picks its switch without copying its value: the setting is
    // looked up when the event arrives.
    bool NotificationSwitches::*enabled;
    std::string_view title;
    std::string_view body;
};
constexpr std::array<EventNotice, 4> kEventNotices = {{
    {"paper_out", &NotificationSwitches::paper, "Lipsă hârtie",
     "Schimbați rola de hârtie a casei."},
    {"paper_low", &NotificationSwitches::paper, "Hârtia se termină", "Pregătiți o rolă nouă."},
    {"cover_open", &NotificationSwitches::paper, "Capacul casei este deschis",
     "Închideți capacul casei."},
    {"device_unreachable", &NotificationSwitches::device, "Casa de marcat nu răspunde",
     "Verificați cablul, rețeaua și că este pornită."},
}};

// Starting already offers the stop text, so a start that hangs can be given up. The Stopping text
// is only shown, since the toggle is disabled in that state.
std::string_view toggleText(const DriverState &s) {
    switch (s.kind) {
    case DriverState::Kind::Stopped:
        return "Pornește driverul";
    case DriverState::Kind::Starting:
    case DriverState::Kind::Running:
        return "Oprește driverul";
    case DriverState::Kind::Stopping:
        return "Driverul se oprește...";
    }
    return {};
}

bool failed(const DriverState &s) {
    return s.is(DriverState::Kind::Stopped) && s.reason &&
           s.reason->kind == StopReason::Kind::Failed;
}

// The pointer leads into `s`, so it is valid only while that state lives. A lock held elsewhere
// gives null and so raises no notification.
const DriverLockProblem *unavailable(const DriverState &s) {
    return s.lock_problem && s.lock_problem->kind == DriverLockProblem::Kind::Unavailable
               ? &*s.lock_problem
               : nullptr;
}

std::string tooltip(const DriverState &s) {
    switch (s.kind) {
    case DriverState::Kind::Stopped:
        if (const DriverLockProblem *problem = unavailable(s)) {
            // "Morvane: driverul nu poate porni: ..." from the problem's "Driverul nu poate ...".
            std::string text = problem->message;
            // Lowers the first byte only, as the text now follows "Morvane: ". The cast matters
            // because tolower is undefined for negative values, which a non-ASCII byte gives where
            // char is signed.
            if (!text.empty())
                text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
            return "Morvane: " + text;
        }
        // Unavailable has returned above, so what is left is a lock that is still held elsewhere.
        if (s.lock_problem)
            return "Morvane: driverul pornit anterior își termină lucrul";
        return failed(s) ? "Morvane: driverul s-a oprit cu eroare" : "Morvane: driverul este oprit";
    case DriverState::Kind::Starting:
        return "Morvane: driverul pornește";
    case DriverState::Kind::Running:
        return "Morvane: driverul rulează";
    case DriverState::Kind::Stopping:
        return "Morvane: driverul se oprește";
    }
    return {};
}

// "receipt_failed": the receipt's name (a text field "receipt") and the event's message.
std::string receiptFailedBody(const DriverEvent &e) {
    const Json *receipt = e.fields.find("receipt");
    bool named = receipt && receipt->isString();
    // With the message "Eroare" and the receipt "A1" the body is "Eroare (A1)"; without a message
    // the name goes into a fixed sentence instead.
    if (named && e.message)
        return *e.message + " (" + receipt->str() + ")";
    if (named)
        return "Bonul " + receipt->str() + " nu a fost tipărit.";
    if (e.message)
        return *e.message;
    return "Un bon nu a fost tipărit.";
}

void pumpState(const DriverState &s, PumpSink &sink, const SwitchesSource &switches) {
    // The failure test comes first: it proves that `reason` is set before it is read, and the
    // switches are fetched only when there is something to tell.
    if (failed(s) && switches().device)
        sink.notify("Driverul Morvane s-a oprit", s.reason->message);
    // The Supervisor tells a lock problem once, when it begins (and again when it changes).
    if (const DriverLockProblem *problem = unavailable(s); problem && switches().device)
        sink.notify("Driverul Morvane nu poate porni", problem->message);
    // No start can succeed while a lock problem lasts.
    sink.set_toggle(toggleText(s), !s.is(DriverState::Kind::Stopping) && !s.lock_problem);
    sink.set_tooltip(tooltip(s));
    sink.emit(kPageEventDriverState, DriverStateJson(s));
}

void pumpEvent(const DriverEvent &e, PumpSink &sink, const SwitchesSource &switches) {
    // Fetched once for each event, so the whole event is judged by one set of switches.
    NotificationSwitches on = switches();
    if (e.event == "receipt_failed") {
        if (on.receipts)
            sink.notify("Bon netipărit", receiptFailedBody(e));
    } else {
        // An event without a row here raises no notification, yet it still reaches the page
        // through the emit below.
        for (const auto &notice : kEventNotices)
            if (e.event == notice.event && on.*notice.enabled)
                sink.notify(notice.title, notification_for_event(e.message, notice.body));
    }
    sink.emit(kPageEventDriverEvent, DriverEventJson(e));
}

} // namespace

std::string notification_for_event(const std::optional<std::string> &message,
                                   std::string_view fixed_body) {
    // The trimming serves only the test: "  Capac " is returned with its spaces, while "   " gives
    // the fixed body.
    if (message && !trimSpace(*message).empty())
        return *message;
    return std::string(fixed_body);
}

Json DriverEventJson(const DriverEvent &event) {
    return Json::object({{"event", event.event},
                         {"message", event.message ? Json(*event.message) : Json()},
                         {"time", event.time ? Json(*event.time) : Json()},
                         {"fields", event.fields}});
}

void pump_driver_message(const SupervisorMessage &message, PumpSink &sink,
                         const SwitchesSource &switches) {
    switch (message.kind) {
    case SupervisorMessage::Kind::State:
        pumpState(message.state, sink, switches);
        break;
    case SupervisorMessage::Kind::Log:
        sink.emit(kPageEventDriverLog, Json(message.log));
        break;
    case SupervisorMessage::Kind::Event:
        pumpEvent(message.event, sink, switches);
        break;
    }
}

// The thread holds its own reference to the queue instead of reading the members of the pump.
EventPump::EventPump(PumpSink &sink, SwitchesSource switches) : queue_(std::make_shared<Queue>()) {
    thread_ = std::jthread([q = queue_, &sink, switches = std::move(switches)] {
        std::unique_lock lock(q->mu);
        while (true) {
            q->cv.wait(lock, [&] { return q->closed || !q->messages.empty(); });
            // The wait ends on a message or on closing, so an empty queue here means closed.
            // Testing emptiness rather than `closed` is what lets the remaining messages out
            // first.
            if (q->messages.empty())
                return;
            SupervisorMessage message = std::move(q->messages.front());
            q->messages.pop_front();
            // Released during delivery, so that a slow sink does not hold up the listener, which
            // the Supervisor calls for state changes with its own state locked.
            lock.unlock();
            pump_driver_message(message, sink, switches);
            lock.lock();
        }
    });
}

EventPump::~EventPump() {
    // Must come before the join, or the thread would wait for messages for ever.
    close();
    if (thread_.joinable())
        thread_.join();
}

SupervisorListener EventPump::listener() const {
    // Owns a share of the queue, so a listener kept longer than the pump still has a valid queue
    // and merely drops what it is given.
    return [q = queue_](const SupervisorMessage &message) {
        std::lock_guard lock(q->mu);
        if (q->closed)
            return;
        q->messages.push_back(message);
        q->cv.notify_one();
    };
}

void EventPump::close() {
    std::lock_guard lock(queue_->mu);
    // Set under the lock, so the change cannot fall between the thread's test of the condition and
    // its sleep, where the wake would be lost.
    queue_->closed = true;
    queue_->cv.notify_all();
}

} // namespace morvane::app
