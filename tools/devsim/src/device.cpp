/*
 * Runs the commands of a simulated fiscal device and turns each result into answer data and status
 * bytes for its family. execute() finds the command in a table built once by the constructor,
 * refuses it if it is unknown or cannot print, and otherwise calls its handler. Handlers work on
 * the shared state_ and add entries to pending_, which execute() hands over with the outcome.
 * Encoding comes after the handler, so the status bytes show the state it left. The device clock
 * is kept as an offset from the wall clock.
 */
#include "devsim/device.h"

#include <cstdio>
#include <ctime>

namespace devsim {
namespace {

// The shared commands go in first, so a family command assigned to the same number takes their
// place.
CommandTable buildTable(Family family) {
    CommandTable table;
    addSharedCommands(table, family);
    if (family == Family::Datecs) {
        addDatecsCommands(table);
        addDatecsStoreCommands(table);
    } else {
        addDaisyCommands(table);
        addDaisyStoreCommands(table);
    }
    return table;
}

// Datecs result codes of the refusals.
std::string datecsCode(Refusal refusal, const DeviceState &state) {
    // Used by encodeData when the reply brings no code of its own. The code for an unknown command
    // comes from the state and so can differ between devices.
    switch (refusal) {
    case Refusal::Syntax:
        return "-101001";
    case Refusal::FiscalOpen:
        return "-111015";
    case Refusal::NonFiscalOpen:
        return "-111046";
    case Refusal::ReceiptClosed:
        return "-111016";
    case Refusal::SaleAfterPayment:
        return "-111020";
    case Refusal::NoSale:
        return "-111017";
    case Refusal::ZeroAmount:
        return "-111019";
    case Refusal::BadVat:
        return "-111008";
    case Refusal::ZDue:
        return "-111024";
    case Refusal::ZRequired:
        return "-104000";
    case Refusal::CashTooLow:
        return "-111025";
    case Refusal::PaperOut:
        return "-112006";
    case Refusal::CoverOpen:
        return "-112007";
    case Refusal::NotAllowed:
        return "-111014";
    case Refusal::PluNotReset:
        return "-103001";
    case Refusal::UnknownArticle:
        return "-103002";
    case Refusal::NoVatChanges:
        return "-111030";
    case Refusal::UnknownCommand:
        return state.unknownCommandCode;
    case Refusal::UnknownParameter:
        return "-111003";
    case Refusal::None:
        break;
    }
    return "0";
}

// Daisy refusals: an error number in status byte 3, or a status bit.
struct DaisyRefusal {
    // An error of 0 means no error number, and a byte of -1 means no status bit, which setBit then
    // ignores. So {19} is error 19 alone, and {0, 1, 1} is bit 1 of byte 1 without an error.
    int error = 0;
    int byte = -1;
    int bit = 0;
};

DaisyRefusal daisyRefusal(Refusal refusal) {
    // Some refusals share a number, such as 7 for CashTooLow and NotAllowed, so a number cannot be
    // traced back to one refusal.
    switch (refusal) {
    case Refusal::Syntax:
        return {0, 0, 0};
    case Refusal::FiscalOpen:
    case Refusal::NonFiscalOpen:
        return {19};
    case Refusal::ReceiptClosed:
        return {0, 1, 1};
    case Refusal::SaleAfterPayment:
        return {6};
    case Refusal::NoSale:
        return {25};
    case Refusal::ZeroAmount:
        return {5};
    case Refusal::BadVat:
        return {21};
    case Refusal::ZDue:
        return {82};
    case Refusal::ZRequired:
        return {81};
    case Refusal::CashTooLow:
        return {7};
    case Refusal::PaperOut:
        return {0, 2, 0};
    case Refusal::CoverOpen:
        return {0, 0, 6};
    case Refusal::NotAllowed:
        return {7};
    case Refusal::PluNotReset:
        return {93};
    case Refusal::UnknownArticle:
        return {21};
    case Refusal::NoVatChanges:
        return {30};
    case Refusal::UnknownCommand:
        return {0, 0, 1};
    case Refusal::UnknownParameter:
        return {21};
    case Refusal::None:
        break;
    }
    return {};
}

// Positions outside the status are ignored, which covers the -1 of DaisyRefusal. Bits are only
// added: 0x80 with bit 2 becomes 0x84.
void setBit(Bytes &status, int byte, int bit) {
    if (byte < 0 || byte >= static_cast<int>(status.size()) || bit < 0 || bit > 7)
        return;
    status[static_cast<size_t>(byte)] = static_cast<char>(
        static_cast<unsigned char>(status[static_cast<size_t>(byte)]) | (1u << bit));
}

} // namespace

std::vector<std::string> splitFields(const std::string &data, char separator) {
    std::vector<std::string> fields;
    std::string current;
    for (char c : data) {
        if (c == separator) {
            fields.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // Text after the last separator counts as a field only if there is some, so "a,b" and "a,b,"
    // split alike at commas and empty data gives no fields.
    if (!current.empty())
        fields.push_back(current);
    return fields;
}

// The result refers into `fields` or to a static empty string, so the vector must outlive its use.
const std::string &fieldAt(const std::vector<std::string> &fields, size_t i) {
    static const std::string empty;
    return i < fields.size() ? fields[i] : empty;
}

// anaf_ is built from the member state_, because the parameter has been moved from by then.
Device::Device(Family family, DeviceState state)
    : family_(family), state_(std::move(state)), table_(buildTable(family)),
      wallClock_([] { return std::chrono::system_clock::now(); }), anaf_(state_.fiscalMemory) {}

// Memory, identity and options are passed on again at each call, so changes made to state_ since
// the last call take effect. Code that uses anaf_ directly misses this.
store::AnafFiles &Device::anaf() {
    anaf_.useMemory(state_.fiscalMemory);
    anaf_.setIdentity({state_.serialNumber, state_.fiscalNumber, state_.cif});
    anaf_.setOptions({state_.anaf.chunkChars, state_.anaf.trailingBytes});
    return anaf_;
}

// Starts afresh but carries the signer over. Identity and options are set by the next call of
// anaf().
void Device::resetAnaf() {
    anaf_ = store::AnafFiles(state_.fiscalMemory, anaf_.signer().valueOr(nullptr));
    exportArmed_ = false;
    stream_.reset();
}

Device::Outcome Device::execute(const Request &request, const Conditions &conditions) {
    pending_.clear();
    auto it = table_.find(request.cmd);
    Reply reply;
    bool known = it != table_.end();
    bool paperOut = state_.paper == "out" || conditions.paperOut;
    bool stateProblem = state_.paper == "out" || state_.coverOpen;
    // A scripted condition blocks printing only together with refusePrinting; otherwise it still
    // shows in the status bytes. Paper or cover trouble in the state needs no such flag.
    bool scriptedProblem =
        (conditions.paperOut || conditions.coverOpen) && conditions.refusePrinting;
    if (!known) {
        // printsWith, when set, decides from the request data and overrides the fixed prints flag.
        // If both paper and cover are at fault, paper is reported.
        reply = Reply::refuse(Refusal::UnknownCommand);
    } else if ((it->second.printsWith ? it->second.printsWith(request.data) : it->second.prints) &&
               (stateProblem || scriptedProblem)) {
        reply = Reply::refuse(paperOut ? Refusal::PaperOut : Refusal::CoverOpen);
    } else {
        reply = it->second.handle(*this, request.data);
    }
    // Braced initialisers are evaluated from left to right, so pending_ is moved out last. The
    // clear below gives the moved-from list a known state.
    Outcome out{encodeData(reply), statusBytes(reply, conditions), known, std::move(pending_)};
    pending_.clear();
    return out;
}

// Builds an outcome without running a handler: the command counts as known and no entries are
// attached.
Device::Outcome Device::refusal(const Reply &reply, const Conditions &conditions) {
    return Outcome{encodeData(reply), statusBytes(reply, conditions), true, {}};
}

Bytes Device::encodeData(const Reply &reply) const {
    // A refusal is the code alone. Success is "0", then a TAB before each field and one at the
    // end: fields 7 and 1.00 give "0", TAB, "7", TAB, "1.00", TAB.
    if (family_ == Family::Datecs) {
        if (reply.refused())
            return reply.code.empty() ? datecsCode(reply.refusal, state_) : reply.code;
        Bytes data = "0";
        for (auto &f : reply.fields)
            data += "\t" + f;
        if (!reply.fields.empty())
            data += "\t";
        return data;
    }
    // Fields 12 and 3 are sent as "12,3" when bare and as "P,12,3" otherwise. A refusal is "F" in
    // both cases, with its reason in the status bytes.
    if (reply.bare && !reply.refused()) {
        Bytes data;
        for (size_t i = 0; i < reply.fields.size(); ++i)
            data += (i ? "," : "") + reply.fields[i];
        return data;
    }
    Bytes data = reply.refused() ? "F" : "P";
    if (!reply.refused())
        for (auto &f : reply.fields)
            data += "," + f;
    return data;
}

Bytes Device::statusBytes(const Reply &reply, const Conditions &conditions) const {
    Bytes status = cleanStatus(family_);
    bool paperOut = state_.paper == "out" || conditions.paperOut;
    bool paperLow = state_.paper == "low" || conditions.paperLow;
    bool coverOpen = state_.coverOpen || conditions.coverOpen;
    if (coverOpen)
        setBit(status, 0, 6);
    // Datecs shows a due Z report whenever the state says so; Daisy needs zDueStatusBit as well.
    if (state_.zDue && (family_ == Family::Datecs || state_.zDueStatusBit))
        setBit(status, 1, 2);
    if (paperOut)
        setBit(status, 2, 0);
    if (paperLow)
        setBit(status, 2, 1);
    if (family_ == Family::Daisy) {
        if (state_.clockNotSet)
            setBit(status, 0, 2);
        // An error number set by the handler wins over the mapped one, but the mapped status bit
        // is set either way.
        int error = reply.daisyError;
        if (reply.refusal != Refusal::None) {
            auto r = daisyRefusal(reply.refusal);
            if (!error)
                error = r.error;
            setBit(status, r.byte, r.bit);
        }
        // Replaces the whole byte, so it must come before the two loops below or their bits in
        // byte 3 would be lost. Error 19 gives 0x93.
        status[3] = static_cast<char>(0x80 | (error & 0x7F));
    }
    for (auto &[byte, bit] : state_.statusBits)
        setBit(status, byte, bit);
    for (auto &[byte, bit] : reply.bits)
        setBit(status, byte, bit);
    return status;
}

// The clock text is fixed when the model is made, so a handler takes a new model for each command.
ReceiptModel Device::receipt() { return ReceiptModel{state_, clockText(), pending_}; }

// Entries added between commands are dropped, since execute() begins by clearing the list.
void Device::record(nlohmann::json entry) { pending_.push_back(std::move(entry)); }

std::chrono::system_clock::time_point Device::deviceTime() const {
    // The offset is added at each reading, so the device clock runs on with the wall clock.
    return wallClock_() + std::chrono::seconds(state_.clockOffsetSeconds);
}

std::string Device::clockText() const {
    std::time_t t = std::chrono::system_clock::to_time_t(deviceTime());
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%d-%m-%y %H:%M:%S", &local);
    std::string text = buf;
    // The suffix follows the stored flag and not the time zone rules of the host.
    if (family_ == Family::Datecs && state_.dst)
        text += " DST";
    return text;
}

Status Device::setClock(const std::string &text) {
    std::tm tm{};
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    char rest[8] = {};
    // NOLINTNEXTLINE(cert-err34-c): two-digit fields cannot overflow; the range checks follow.
    int n = std::sscanf(text.c_str(), "%2d-%2d-%2d %2d:%2d:%2d%7s", &day, &month, &year, &hour,
                        &minute, &second, rest);
    // The length test also guards substr(17) below, as "dd-mm-yy hh:mm:ss" has 17 characters.
    // Every rejection comes before the state is changed.
    if (n < 6 || text.size() < 17 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 59)
        return Error("bad clock text");
    std::string suffix = text.substr(17);
    if (!suffix.empty() && suffix != " DST")
        return Error("bad clock text");
    tm.tm_mday = day;
    tm.tm_mon = month - 1;
    // tm_year counts from 1900, so year 25 becomes 125, which is 2025.
    tm.tm_year = 100 + year;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime work out summer time from the host's zone; the DST suffix does not shift the
    // time.
    tm.tm_isdst = -1;
    std::time_t target = std::mktime(&tm);
    std::time_t now = std::chrono::system_clock::to_time_t(wallClock_());
    // Only the difference is stored: a time one hour ahead of the wall clock gives 3600.
    state_.clockOffsetSeconds = static_cast<int64_t>(target - now);
    if (family_ == Family::Datecs)
        state_.dst = !suffix.empty();
    state_.clockNotSet = false;
    return {};
}

} // namespace devsim
