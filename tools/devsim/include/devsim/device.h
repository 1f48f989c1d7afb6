// The simulated fiscal device: executes one request and gives its answer data and status.
// Commands are served from a table per family (number -> handler), so new commands are
// added by one more table function.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/frame.h"
#include "devsim/receipt.h"
#include "devsim/state.h"
#include "devsim/store/anaf_files.h"
#include "devsim/store/daisy_stream.h"

namespace devsim {

// What a handler answers: data fields, or a refusal.
struct Reply {
    Refusal refusal = Refusal::None;
    std::vector<std::string> fields;
    // Low-level refusals (scripted faults): a Datecs code, a Daisy error number, status bits.
    std::string code;
    int daisyError = 0;
    std::vector<std::pair<int, int>> bits;
    // Daisy: the fields alone, without the result code "P" before them.
    bool bare = false;

    static Reply ok(std::vector<std::string> fields = {}) {
        return Reply{Refusal::None, std::move(fields)};
    }
    static Reply refuse(Refusal refusal) { return Reply{refusal, {}}; }
    bool refused() const {
        return refusal != Refusal::None || !code.empty() || daisyError || !bits.empty();
    }
};

// Transient printer conditions laid over the state (scripted faults).
struct Conditions {
    bool paperOut = false;
    bool paperLow = false;
    bool coverOpen = false;
    bool refusePrinting = true;
};

class Device;
using CommandHandler = std::function<Reply(Device &, const std::string &data)>;

struct CommandEntry {
    std::string name;
    bool prints = false; // refused while paper is out or the cover is open
    CommandHandler handle;
    // For a command that prints only with some data: decides instead of `prints`.
    std::function<bool(const std::string &data)> printsWith;
};

using CommandTable = std::map<uint16_t, CommandEntry>;

// Table functions, one per family and command group.
void addDatecsCommands(CommandTable &table);
void addDaisyCommands(CommandTable &table);
// Commands whose data is the same for both families (display, drawer, status).
void addSharedCommands(CommandTable &table, Family family);
// The stored memory: Datecs 124, 125, 128 and the reading forms of 94; Daisy 153 and the
// ",SignRep" forms of 73 and 94. Added after the family's table, whose 94 and 73 they extend.
void addDatecsStoreCommands(CommandTable &table);
void addDaisyStoreCommands(CommandTable &table);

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
    Outcome execute(const Request &request, const Conditions &conditions = {});
    // The answer to a scripted refusal (nothing is executed).
    Outcome refusal(const Reply &reply, const Conditions &conditions = {});

    Family family() const { return family_; }
    DeviceState &state() { return state_; }
    const DeviceState &state() const { return state_; }
    const CommandTable &commands() const { return table_; }
    void setWallClock(WallClock clock) { wallClock_ = std::move(clock); }

    // Used by the handlers.
    ReceiptModel receipt();
    void record(nlohmann::json entry);
    std::string clockText() const;
    Status setClock(const std::string &text);
    std::chrono::system_clock::time_point deviceTime() const;

    // The ANAF files of the fiscal memory, with the identity and settings of the state.
    store::AnafFiles &anaf();
    // Forgets the ANAF selection, transfers and faults.
    void resetAnaf();
    // The Daisy export: 153 arms it, a ",SignRep" report starts a stream that the server sends.
    void armExport(bool armed) { exportArmed_ = armed; }
    bool exportArmed() const { return exportArmed_; }
    void startStream(std::shared_ptr<store::DaisyStream> stream) { stream_ = std::move(stream); }
    std::shared_ptr<store::DaisyStream> takeStream() { return std::move(stream_); }

private:
    Bytes encodeData(const Reply &reply) const;
    Bytes statusBytes(const Reply &reply, const Conditions &conditions) const;

    Family family_;
    DeviceState state_;
    CommandTable table_;
    WallClock wallClock_;
    std::vector<nlohmann::json> pending_;
    store::AnafFiles anaf_;
    bool exportArmed_ = false;
    std::shared_ptr<store::DaisyStream> stream_;
};

// Splits Datecs data into its TAB-ended fields ("a\tb\t" gives a, b; a last field without a
// TAB counts too).
std::vector<std::string> splitFields(const std::string &data, char separator);
// Field i, or empty text.
const std::string &fieldAt(const std::vector<std::string> &fields, size_t i);

} // namespace devsim
