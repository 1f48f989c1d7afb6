/*
 * Carries out the small jobs of the cash register: reading and setting the clock, moving cash in
 * and out, opening the drawer and printing non-fiscal receipts. Requests whose form depends on the
 * device come from the link's Family, and the functions here send them and judge the answer. A
 * receipt is built as a whole list of commands first and then sent in order by sendAll.
 */
#include "morvane/device/clock_cash.h"

#include <fmt/format.h>

#include "morvane/device/answers.h"
#include "morvane/settings.h"

namespace morvane::device {

using detail::runCommand;

namespace {

using enum CommandId;

// Counted in bytes, not characters.
constexpr size_t kTextLineBytes = 42;
// The style fields of the test receipt's lines: none, bold, italic.
const TextStyle kPlain{{"0", "0", "0", "0", "0", "0"}};
const TextStyle kBold{{"1", "0", "0", "0", "0", "0"}};
const TextStyle kItalic{{"0", "1", "0", "0", "0", "0"}};

// One command whose link failure is "Probleme la executarea comenzii: %w" and whose refusal
// is "Comanda nu a fost executata: %s".
Result<Response> simpleCommand(ReadWriteCloserConn &link, const CommandRequest &request) {
    auto answer = runCommand(link, request);
    if (!answer.ok())
        return Error::wrap(answer.error(), "Probleme la executarea comenzii");
    // The link failure must be ruled out first, since only a good result holds an answer to ask.
    if (!answer->IsValidCommand())
        return Error("Comanda nu a fost executata: " + answer->GetErrorListAsCommaDelimited());
    return answer;
}

// Sends commands built beforehand in order; the first refusal or link failure ends the run.
Status sendAll(ReadWriteCloserConn &link, std::vector<Command> commands) {
    // Each command is moved into the link, so the list is used up by one run.
    for (auto &cmd : commands) {
        auto answer = TRY(link.SendCommandAndReceive(std::move(cmd)));
        if (!answer.IsValidCommand())
            return detail::deviceRefusal(answer);
    }
    return okStatus();
}

// The amount goes to the family as the caller's text, without a check here, and the content of the
// answer is dropped.
Status moveCash(ReadWriteCloserConn &link, CashDirection direction, std::string_view amount) {
    TRY(simpleCommand(link, link.family().cashMove(direction, amount)));
    return okStatus();
}

} // namespace

std::string deviceClockText(SysTime now, DeviceFamily family) {
    return familyOf(family).clockText(now);
}

Result<std::string> GetDatetime(ReadWriteCloserConn &link) {
    auto answer = TRY(simpleCommand(link, {ReadClock, ""}));
    return detail::field(answer.GetContent(), 0);
}

Status SetDatetime(ReadWriteCloserConn &link) {
    // The time comes from the clock in the link's environment, and the family gives it the form
    // its device takes.
    auto now = link.environment().clock->systemNow();
    TRY(simpleCommand(link, link.family().setClock(now)));
    return okStatus();
}

Status DepunereNumerar(ReadWriteCloserConn &link, std::string_view amount) {
    return moveCash(link, CashDirection::In, amount);
}

Status RetragereNumerar(ReadWriteCloserConn &link, std::string_view amount) {
    return moveCash(link, CashDirection::Out, amount);
}

std::string CashAmountText(double amount) { return fixedText(amount, 2); }

Status DeschidereSertar(ReadWriteCloserConn &link) {
    // This goes past simpleCommand, so a link failure reaches the caller without the added prefix,
    // and a refusal is worded by deviceRefusal.
    auto answer = TRY(runCommand(link, link.family().openDrawer()));
    if (!answer.IsValidCommand())
        return detail::deviceRefusal(answer);
    return okStatus();
}

Status PrintBonNefiscal(ReadWriteCloserConn &link) {
    const Family &family = link.family();
    std::string title = "Bon fiscal de test";
    std::string site = settings::kSiteUrl;
    std::vector<Command> commands;
    // The text lines must stand between the opening and the closing command, and sendAll keeps the
    // order of the list.
    commands.push_back(link.NewCommand({OpenNonFiscalReceipt, ""}));
    commands.push_back(link.NewCommand(family.textLine(PrintNonFiscalText, title, kBold)));
    commands.push_back(link.NewCommand(family.textLine(PrintNonFiscalText, site, kItalic)));
    commands.push_back(link.NewCommand({CloseNonFiscalReceipt, ""}));
    return sendAll(link, std::move(commands));
}

Status PrintBonNefiscalMesajeClient(ReadWriteCloserConn &link,
                                    const std::vector<std::string> &messages) {
    const Family &family = link.family();
    std::vector<Command> commands;
    commands.push_back(link.NewCommand({OpenNonFiscalReceipt, ""}));
    for (const auto &message : messages) {
        // Blank messages print no line; if all are blank, the receipt is still opened and closed.
        if (trimSpace(message).empty())
            continue;
        // A message of 50 bytes loses its last 8, and a shorter one is taken whole.
        std::string text = message.substr(0, kTextLineBytes);
        commands.push_back(link.NewCommand(family.textLine(PrintNonFiscalText, text, kPlain)));
    }
    commands.push_back(link.NewCommand({CloseNonFiscalReceipt, ""}));
    return sendAll(link, std::move(commands));
}

} // namespace morvane::device
