/*
 * Reads and sets the device clock, moves cash in and out of the drawer, opens the drawer and
 * prints non-fiscal test or message receipts. Single commands go through simpleCommand, which
 * turns a link failure and a refusal into two different errors, while receipts are built as a list
 * and run by sendAll. The data layout depends on the device family: Datecs takes tab-ended fields,
 * the other branch plain text.
 */
#include "morvane/device/clock_cash.h"

#include <ctime>

#include <fmt/format.h>

#include "answers.h"
#include "morvane/settings.h"

namespace morvane::device {

using detail::isDatecs;
using detail::kInternal;
using detail::kNotInternal;
using detail::runCommand;

namespace {

constexpr size_t kTextLineBytes = 42;
// The first tab ends the text; six zero fields follow, the same layout PrintBonNefiscal writes
// with one of them set to 1.
constexpr std::string_view kNoFlags = "\t0\t0\t0\t0\t0\t0\t";

// One command whose link failure is "Probleme la executarea comenzii: %w" and whose refusal
// is "Comanda nu a fost executata: %s".
Result<Response> simpleCommand(ReadWriteCloserConn &link, DeviceCommand number,
                               std::string_view data, bool internal) {
    auto answer = runCommand(link, number, data, internal);
    if (!answer.ok())
        return Error::wrap(answer.error(), "Probleme la executarea comenzii");
    // Here the device did answer, so the error carries its own list of reasons instead of a link
    // error.
    if (!answer->IsValidCommand())
        return Error("Comanda nu a fost executata: " + answer->GetErrorListAsCommaDelimited());
    return answer;
}

// Sends commands built beforehand in order; the first refusal or link failure ends the run.
Result<bool> sendAll(ReadWriteCloserConn &link, std::vector<Command> commands) {
    for (auto &cmd : commands) {
        auto answer = TRY(link.SendCommandAndReceive(std::move(cmd)));
        if (!answer)
            return Error("timeout waiting for response");
        if (!answer->IsValidCommand())
            return detail::deviceRefusal(*answer);
    }
    return true;
}

// For 50.00 taken out, Datecs gets the direction as a field, "1\t50.00\t", and the other branch
// gets a sign, "-50.00". The amount goes into the frame as the caller wrote it.
Result<bool> moveCash(ReadWriteCloserConn &link, bool out, std::string_view amount) {
    std::string data = isDatecs(link) ? fmt::format("{}\t{}\t", out ? "1" : "0", amount)
                                      : fmt::format("{}{}", out ? "-" : "", amount);
    TRY(simpleCommand(link, 70, data, kNotInternal));
    return true;
}

} // namespace

// Formats local time, so 5 March 2024 14:07:09 in winter gives "05-03-24 14:07:09\t", or
// ",05-03-24 14:07:09" for Daisy. The year keeps two digits and tm_mon counts from 0, hence the +
// 1.
std::string deviceClockText(SysTime now, DeviceFamily family) {
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&secs, &local);
    std::string text =
        fmt::format("{:02}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_mday, local.tm_mon + 1,
                    local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
    if (family == DeviceFamily::Daisy)
        return "," + text;
    // A negative tm_isdst means the system does not know, so only a positive value adds the
    // suffix.
    if (local.tm_isdst > 0)
        text += " DST";
    return text + "\t";
}

Result<std::string> GetDatetime(ReadWriteCloserConn &link) {
    auto answer = TRY(simpleCommand(link, 62, "", kInternal));
    return detail::field(answer.GetContent(), 0);
}

Result<bool> SetDatetime(ReadWriteCloserConn &link) {
    // Time comes from the link's environment, not the system call directly, so a substituted clock
    // decides what is sent.
    auto now = link.environment().clock->systemNow();
    TRY(simpleCommand(link, 61, deviceClockText(now, link.settings().family), kNotInternal));
    return true;
}

Result<bool> DepunereNumerar(ReadWriteCloserConn &link, std::string_view amount) {
    return moveCash(link, false, amount);
}

Result<bool> RetragereNumerar(ReadWriteCloserConn &link, std::string_view amount) {
    return moveCash(link, true, amount);
}

// Two decimals, the text form of an amount: 12.5 becomes "12.50".
std::string CashAmountText(double amount) { return fixedText(amount, 2); }

Result<bool> DeschidereSertar(ReadWriteCloserConn &link) {
    // Uses runCommand directly, so a link failure is returned without the prefix simpleCommand
    // adds.
    auto answer = TRY(runCommand(link, 106, isDatecs(link) ? "\t" : "", kInternal));
    if (!answer.IsValidCommand())
        return detail::deviceRefusal(answer);
    return true;
}

// Command 38 goes first and 39 last, with the text lines between them; sendAll keeps that order.
Result<bool> PrintBonNefiscal(ReadWriteCloserConn &link) {
    bool datecs = isDatecs(link);
    std::string title = "Bon fiscal de test";
    std::string site = settings::kSiteUrl;
    std::vector<Command> commands;
    commands.push_back(link.NewCommand(38, "", kNotInternal));
    commands.push_back(
        link.NewCommand(42, datecs ? title + "\t1\t0\t0\t0\t0\t0\t" : title, kNotInternal));
    commands.push_back(
        link.NewCommand(42, datecs ? site + "\t0\t1\t0\t0\t0\t0\t" : site, kNotInternal));
    commands.push_back(link.NewCommand(39, "", kNotInternal));
    return sendAll(link, std::move(commands));
}

// Blank messages are skipped and longer ones keep their first 42 bytes. With no usable message the
// device still gets 38 and 39.
Result<bool> PrintBonNefiscalMesajeClient(ReadWriteCloserConn &link,
                                          const std::vector<std::string> &messages) {
    bool datecs = isDatecs(link);
    std::vector<Command> commands;
    commands.push_back(link.NewCommand(38, "", kNotInternal));
    for (const auto &message : messages) {
        if (trimSpace(message).empty())
            continue;
        std::string text = message.substr(0, kTextLineBytes);
        commands.push_back(
            link.NewCommand(42, datecs ? text + std::string(kNoFlags) : text, kNotInternal));
    }
    commands.push_back(link.NewCommand(39, "", kNotInternal));
    return sendAll(link, std::move(commands));
}

} // namespace morvane::device
