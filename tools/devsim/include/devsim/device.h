// The simulated fiscal device: executes one request and gives its answer data and status.
// Commands are served from a table per family (number -> handler), so new commands are
// added by one more table function.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/frame.h"
#include "devsim/receipt.h"
#include "devsim/state.h"

namespace devsim {

// What a handler answers: data fields, or a refusal.
struct Reply {
    Refusal refusal = Refusal::None;
    std::vector<std::string> fields;
    // Low-level refusals (scripted faults): a Datecs code, a Daisy error number, status bits.
    std::string code;
    int daisyError = 0;
    std::vector<std::pair<int, int>> bits;

    static Reply ok(std::vector<std::string> fields = {}) { return Reply{Refusal::None, std::move(fields)}; }
    static Reply refuse(Refusal refusal) { return Reply{refusal, {}}; }
    bool refused() const { return refusal != Refusal::None || !code.empty() || daisyError || !bits.empty(); }
};

// Transient printer conditions laid over the state (scripted faults).
struct Conditions {
    bool paperOut = false;
    bool paperLow = false;
    bool coverOpen = false;
    bool refusePrinting = true;
};

class Device;
using CommandHandler = std::function<Reply(Device&, const std::string& data)>;

struct CommandEntry {
    std::string name;
    bool prints = false; // refused while paper is out or the cover is open
    CommandHandler handle;
};

using CommandTable = std::map<uint16_t, CommandEntry>;

// Table functions, one per family and command group.
void addDatecsCommands(CommandTable& table);
void addDaisyCommands(CommandTable& table);
// Commands whose data is the same for both families (display, drawer, status).
void addSharedCommands(CommandTable& table, Family family);

class Device {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    Device(Family family, DeviceState state);

    struct Outcome {
        Bytes data;
        Bytes status;
        bool known = true;
        std::vector<nlohmann::json> ledger; // what was executed, in order
    };

    // Executes one request. Scripted conditions change the status and may refuse printing.
    Outcome execute(const Request& request, const Conditions& conditions = {});
    // The answer to a scripted refusal (nothing is executed).
    Outcome refusal(const Reply& reply, const Conditions& conditions = {});

    Family family() const { return family_; }
    DeviceState& state() { return state_; }
    const DeviceState& state() const { return state_; }
    const CommandTable& commands() const { return table_; }
    void setWallClock(WallClock clock) { wallClock_ = std::move(clock); }

    // Used by the handlers.
    ReceiptModel receipt();
    void record(nlohmann::json entry);
    std::string clockText() const;
    Status setClock(const std::string& text);
    std::chrono::system_clock::time_point deviceTime() const;

private:
    Bytes encodeData(const Reply& reply) const;
    Bytes statusBytes(const Reply& reply, const Conditions& conditions) const;

    Family family_;
    DeviceState state_;
    CommandTable table_;
    WallClock wallClock_;
    std::vector<nlohmann::json> pending_;
};

// Splits Datecs data into its TAB-ended fields ("a\tb\t" gives a, b; a last field without a
// TAB counts too).
std::vector<std::string> splitFields(const std::string& data, char separator);
// Field i, or empty text.
const std::string& fieldAt(const std::vector<std::string>& fields, size_t i);

} // namespace devsim
