// The simulated device's state: what commands change and what tests set and read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "devsim/frame.h"
#include "devsim/store/fiscal_memory.h"
#include "devsim/store/journal.h"

namespace devsim {

// A VAT value of 100.00 means exempt, 100.01 not taxable, 100.02 disabled (hundredths here).
constexpr int64_t kVatExempt = 10000;
constexpr int64_t kVatNotTaxable = 10001;
constexpr int64_t kVatDisabled = 10002;

struct Department {
    std::string id;
    std::string name;
    int vat = 1;
    int unit = 0;
};

struct Article {
    int plu = 0;
    std::string name;
    std::string department;
    bool salesSinceZ = false;
};

struct SaleLine {
    std::string name;
    int vat = 1;
    int64_t price = 0;    // hundredths
    int64_t quantity = 0; // thousandths
    int64_t amount = 0;   // hundredths, after the line's own discount
    std::string department;
    std::string unit;
    int plu = 0;
};

struct Payment {
    int type = 0;
    int64_t amount = 0;
};

struct OpenReceipt {
    enum class Kind { None, Fiscal, NonFiscal };
    Kind kind = Kind::None;
    int number = 0;
    std::string customerCode;
    std::vector<SaleLine> sales;
    std::vector<int64_t> vatTotals; // per VAT group, after discounts
    int64_t total = 0;
    std::vector<Payment> payments;
    int64_t paid = 0;
    std::vector<std::string> lines; // what was printed on it, in order

    bool open() const { return kind != Kind::None; }
    bool fiscal() const { return kind == Kind::Fiscal; }
    bool paymentStarted() const { return !payments.empty(); }
};

// How the ANAF files are handed out.
struct AnafSettings {
    size_t chunkChars = 400;          // Base64 characters in one 128 chunk answer
    size_t trailingBytes = 0;         // bytes the device copy carries behind each container
    size_t streamPayloadBytes = 1024; // payload bytes in one Daisy stream block
    bool streamLeadingAnswer = true;  // the report's answer frame goes in front of the first block
    int streamSplitPauseMs = 50;      // pause between the two writes of a split block
};

struct DeviceState {
    // Identity.
    std::string modelName;
    std::string firmwareRevision;
    std::string firmwareDate;
    std::string firmwareTime;
    std::string firmwareChecksum;
    std::string switches;
    std::string serialNumber;
    std::string fiscalNumber;
    std::string cif;
    std::vector<std::string> headerLines;
    std::vector<std::string> footerLines;
    int ecrMode = 0;

    // VAT groups (7 Datecs, 4 Daisy) in hundredths, Daisy units of measure (10 slots, "" empty).
    std::vector<int64_t> vats;
    std::vector<std::string> units;
    int vatChangesLeft = 30;

    // Clock: the device time is the computer's local time plus the offset.
    int64_t clockOffsetSeconds = 0;
    bool dst = false;
    bool clockNotSet = false;

    // Counters. `zNumber` is the number of the Z period in progress (the next Z report's
    // number); `receiptNumber` the last fiscal receipt number used.
    int zNumber = 1;
    int receiptNumber = 0;
    int nonFiscalNumber = 0;
    int receiptsInZ = 0;
    int64_t cashSum = 0;
    int64_t cashIn = 0;
    int64_t cashOut = 0;
    std::vector<int64_t> dailyVatTotals;

    // Daisy programming.
    std::map<std::string, Department> departments;
    std::map<int, Article> articles;
    std::string customerCode;
    std::map<std::string, std::string> systemParams; // command 150, by number

    // Datecs named parameters (command 255) that are not derived from the fields above.
    std::map<std::string, std::string> params;

    // Display.
    std::string displayUpper;
    std::string displayLower;

    // Printer and status.
    std::string paper = "ok"; // "ok", "low", "out"
    bool coverOpen = false;
    bool zDue = false;
    // Daisy: a due Z report sets status bit 10 (byte 1 bit 2) in every answer besides refusing
    // the receipt open with error 82; false: only the refusal of the receipt open tells.
    bool zDueStatusBit = true;
    std::vector<std::pair<int, int>> statusBits; // extra (byte, bit) pairs set in every answer

    // Behaviour.
    bool seqCache = true;
    // Daisy: the identity (90) answers "P" before its fields; false: its fields alone, the
    // first beginning with the model word, as the eXpert SX answers.
    bool identityResultCode = true;
    std::string unknownCommandCode = "-100005";
    std::map<int, int> commandTimeMs; // commands that take time: SYN every 60 ms meanwhile

    OpenReceipt receipt;
    // Every printed document, and one record per Z report; the ANAF files are made from these.
    store::Journal journal;
    store::FiscalMemory fiscalMemory;
    AnafSettings anaf;
};

DeviceState defaultState(Family family);

// Texts in JSON are the device's bytes, one code point per byte (Latin-1).
std::string bytesToJsonText(std::string_view bytes);
std::string jsonTextToBytes(std::string_view utf8);

// Reads one JSON text from outside (a state or script file, a control line). It passes the
// driver's strict reader first, so a text nested deeper than that reader takes is refused with
// the same error before a tree is built from it.
morvane::Result<nlohmann::json> parseJsonText(std::string_view text);

nlohmann::json stateToJson(const DeviceState &state);
// Sets the fields present in `patch`; unknown keys are refused.
morvane::Status applyStateJson(DeviceState &state, const nlohmann::json &patch);

} // namespace devsim
