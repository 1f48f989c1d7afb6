// The command task "CloudCommands": claims remote commands at the server's polling interval and
// carries each one out at most once. A command that changes the device is written to the
// journal, durably, before it runs; a command found in the journal is answered from there and
// never run again.
#include <algorithm>
#include <filesystem>

#include "morvane/cloud/commands.h"
#include "morvane/cloud/heartbeat.h"
#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/device/device_lock.h"

namespace morvane::cloud {

namespace {

constexpr std::chrono::minutes kStartLimit{13};

// Gives an absolute path with "." and ".." folded by text alone, so "a/./b/../c" ends in "a/c".
// When the path cannot be resolved the given text comes back unchanged, so callers have no error
// to handle.
std::string absolute(const std::string &dir) {
    std::error_code ec;
    auto p = std::filesystem::absolute(dir, ec);
    return ec ? dir : p.lexically_normal().string();
}

} // namespace

// executeCloudCommand joins this into its errors and commandNotStarted looks for it there. It
// means that nothing ran, so the journal entry may go and the command may run when it is handed
// out again.
const Error errCommandNotStarted("comanda nu a pornit");

// Only these two errors permit runCloudCommand to remove the journal entry. Any other error leaves
// the entry in place, since the command may have run and must not run a second time.
bool commandNotStarted(const Error &err) {
    return err.is(errCommandNotStarted) || err.is(ErrCommandFileRemoved);
}

bool CommandRunner::residentCommand(std::string_view type) const {
    return !embedded() && !UsesLocalHandler(type);
}

// The name is derived from the command alone, so the one written to the journal before the start
// and the one used for the run are equal. With uuid "u1", attempt "a2" and extension ".TXT" it is
// "cloud_u1_a2.txt".
std::string CommandRunner::residentCommandFile(const Command &command) const {
    std::string ext = toLowerAscii(in_.cfg.GetFirstExtensionSpecified());
    if (ext.empty())
        ext = ".inp";
    return "cloud_" + command.uuid + "_" + command.attemptUuid + ext;
}

// True means that a new entry was written and the caller must go on to run the command. False
// means that the caller must stop: the answer was already sent from here, or sendJournaled has put
// the command in waiting_.
bool CommandRunner::journalCommandStart(const Context &cmd, CommandJournal &journal,
                                        const Command &command) {
    if (auto entry = journal.Load(command.uuid)) {
        auto [stored, real] = entry->StoredResult(absolute(in_.cfg.GetResponseReceiptsDir()));
        if (real)
            in_.logger.warn().msg("Cloud: comanda " + command.uuid + " a fost executata la " +
                                  entry->startedText() +
                                  "; se retrimite rezultatul salvat, fara o executie noua");
        else
            in_.logger.warn().msg("Cloud: comanda " + command.uuid + " a pornit la " +
                                  entry->startedText() +
                                  ", dar rezultatul ei s-a pierdut; nu se executa din nou");
        // The stored result may come from an earlier attempt, but the answer has to carry the
        // attempt now being served.
        stored.attemptUuid = command.attemptUuid;
        sendJournaled(cmd, journal, command, std::move(stored));
        return false;
    }
    // The file name goes into the entry only for a command that is run through a file; the others
    // store an empty name.
    std::string file = residentCommand(command.command_type) ? residentCommandFile(command) : "";
    // A cash command's amount, for the settling of its outcome after a kill.
    std::string amount =
        commandAmount(command.command_type, command.command_content).valueOr(std::string());
    Status started = journal.Start(command.uuid, command.command_type, command.attemptUuid,
                                   SysTime{}, file, in_.clock.systemNow(), amount);
    if (started.ok())
        return true;
    in_.logger.error()
        .err(started.error())
        .msg("Cloud: comanda " + command.uuid +
             " nu s-a executat, jurnalul local al comenzilor nu poate fi scris");
    CommandResult answer =
        FailedCommand("Comanda nu s-a executat: jurnalul local al comenzilor Cloud nu poate fi "
                      "scris (" +
                      started.error().text() + ").");
    answer.attemptUuid = command.attemptUuid;
    // Nothing ran and no start was recorded, so this refusal goes straight out instead of through
    // sendJournaled.
    SendCommandResult(cmd, *in_.client, command.uuid, command.Window().ResultBy, answer, in_.logger,
                      in_.clock);
    return false;
}

// Sends a result only once the journal no longer holds it merely in memory. Until then the
// command, not the result, is put in waiting_; sendKeptResults reads the result back from the
// journal later.
void CommandRunner::sendJournaled(const Context &cmd, const CommandJournal &journal,
                                  const Command &command, CommandResult result) {
    if (journal.Kept(command.uuid)) {
        in_.logger.warn().msg("Cloud: jurnalul local nu poate pastra inca rezultatul comenzii " +
                              command.uuid +
                              "; rezultatul se trimite dupa ce este scris in jurnal, ca niciun "
                              "raspuns ulterior sa nu il contrazica");
        // A command handed out again replaces its earlier place in the list, so a single answer
        // goes out, with the latest attempt and window.
        auto same = [&](const Command &c) { return c.uuid == command.uuid; };
        waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), same), waiting_.end());
        waiting_.push_back(command);
        return;
    }
    SendCommandResult(cmd, *in_.client, command.uuid, command.Window().ResultBy, std::move(result),
                      in_.logger, in_.clock);
}

// Runs at the start of each polling round. It first tries to write the kept results, then sends
// those that got written, keeps those still unwritten and within their window, and drops the rest.
void CommandRunner::sendKeptResults() {
    CommandJournal journal(files_.journalDir);
    journal.WriteKept(in_.logger);
    std::vector<Command> still;
    for (const auto &command : waiting_) {
        // On a stop waiting_ stays as it was, because it is replaced only after the whole list has
        // been walked.
        if (in_.cloud.done())
            return;
        if (journal.Kept(command.uuid)) {
            // Past its window the server hands the command out again; the journal answers.
            if (in_.clock.systemNow() <= command.Window().ResultBy)
                still.push_back(command);
            continue;
        }
        auto entry = journal.Load(command.uuid);
        if (!entry || in_.clock.systemNow() > command.Window().ResultBy)
            continue;
        CommandResult result =
            entry->StoredResult(absolute(in_.cfg.GetResponseReceiptsDir())).first;
        result.attemptUuid = command.attemptUuid;
        // The count covers the whole send, and it goes down only after the context has been
        // cancelled.
        commandsInFlight().fetch_add(1);
        Context cmd = Context::Detached(in_.cloud, kCommandGrace, &in_.clock);
        SendCommandResult(cmd, *in_.client, command.uuid, command.Window().ResultBy,
                          std::move(result), in_.logger, in_.clock);
        cmd.cancel();
        commandsInFlight().fetch_sub(1);
    }
    waiting_ = std::move(still);
}

// Hands the command to the scan loop as a file and waits for its result. The slot holds the file's
// name meanwhile. A text that cannot be built gives a failed result rather than an error, so the
// server gets an answer and the journal a finished entry.
Result<CommandResult> CommandRunner::executeResidentCommand(const Command &command) {
    auto text = ResidentCommandContent(command.command_type, command.command_content,
                                       in_.cfg.Echipament ? in_.cfg.Echipament->NumarLogic : 0);
    if (!text.ok())
        return FailedCommand("Comanda nu poate fi executata: " + text.error().text());
    const std::string name = residentCommandFile(command);
    CloudCommandSlot &slot = *in_.slot;
    // The name must be in the slot before ExecuteResident is called, because its callback takes
    // the name out by comparing against it.
    slot.store(name);
    auto waiting = device::WaitForDevice();
    // The scan loop's run of the file stores its result in the journal as it ends.
    CommandJournal journal(files_.journalDir);
    auto ended = [&journal, &command] {
        // Looks the entry up afresh at each call, and gives nothing while the entry is absent or
        // has no result yet.
        auto entry = journal.Load(command.uuid);
        return entry ? entry->result : std::nullopt;
    };
    const std::string responseDir = absolute(in_.cfg.GetResponseReceiptsDir());
    auto result = ExecuteResident(
        in_.cloud, absolute(in_.cfg.GetScanReceiptsDir()), responseDir, name,
        [&slot, &name] { return slot.compareAndSwap(name, ""); }, *text, command.Window(),
        in_.clock, ended);
    waiting();
    // Clears the slot if the callback did not. The comparison leaves the slot alone when it no
    // longer holds this name.
    slot.compareAndSwap(name, "");
    // An empty list of response files does not change a good result; it only explains in the log
    // why the file is absent.
    if (auto files = responseFiles(responseDir, name); result.ok() && files.ok() && files->empty())
        in_.logger.warn().msg("Cloud: fisierul de raspuns al comenzii " + command.uuid +
                              " nu a putut fi scris; rezultatul ei se trimite asa cum l-a dat "
                              "executia pe casa, pastrat de jurnalul local");
    return result;
}

// The two kinds of outcome matter to runCloudCommand: a CommandResult, even a failed one, is
// stored and sent as the final answer, while an Error sends nothing to the server.
Result<CommandResult> CommandRunner::executeCloudCommand(const Context &cmd,
                                                         const Command &command) {
    // Both errors are joined, so commandNotStarted recognises the case and the stop's own cause
    // stays available.
    if (auto stopped = in_.cloud.err())
        return Error(errCommandNotStarted.text() + ": " + stopped->text(),
                     Error::join({errCommandNotStarted, *stopped}));
    const std::string &type = command.command_type;
    if (!CommandSupportedInRunMode(type, embedded() ? "embedded" : "resident"))
        return FailedCommand("Comanda nu este disponibila in modul embedded");
    if (type == kDriverLogs) {
        auto tail = ReadLogTail(files_.logFile, kLogTailLines, kLogTailBytes);
        if (!tail.ok())
            return FailedCommand("Nu s-au putut citi ultimele linii din log.");
        CommandResult r;
        r.executed = r.success = true;
        r.response = std::move(*tail);
        return r;
    }
    if (residentCommand(type))
        return executeResidentCommand(command);
    std::optional<CommandDeviceWork> work;
    // Commands that leave the device unchanged have no journal entry, so they pass a null work
    // pointer.
    if (ChangesDevice(type))
        work.emplace(files_.journalDir, command.uuid, in_.logger);
    auto result = ExecuteEmbedded(cmd, *in_.device, command, work ? &*work : nullptr);
    // Each error from ExecuteEmbedded is marked as not started, which takes the entry out of the
    // journal. This rests on ExecuteEmbedded reporting a failure after the device work began as a
    // result, not as an Error.
    if (!result.ok())
        return Error(errCommandNotStarted.text() + ": " + result.error().text(),
                     Error::join({errCommandNotStarted, result.error()}));
    return result;
}

void CommandRunner::runCloudCommand(const Command &command) {
    const Logger &log = in_.logger;
    // This check comes before the journal is touched, so a late command leaves no entry that would
    // block its next delivery.
    if (in_.clock.systemNow() > command.Window().StartBy) {
        log.warn().msg("Cloud: comanda " + command.uuid + " nu a mai pornit, limita de " +
                       durationText(kStartLimit) + " de la preluare a trecut; serverul o va " +
                       "retrimite");
        return;
    }
    Context cmd = Context::Detached(in_.cloud, kCommandGrace, &in_.clock);
    const bool journaled = ChangesDevice(command.command_type);
    CommandJournal journal(files_.journalDir);
    if (journaled && !journalCommandStart(cmd, journal, command)) {
        cmd.cancel();
        return;
    }
    log.info().msg("Cloud: comanda " + command.uuid + ", incercare " +
                   std::to_string(command.attemptNumber));
    auto result = executeCloudCommand(cmd, command);
    if (!result.ok()) {
        const Error &err = result.error();
        LogLevel level = err.is(ErrCommandFileRemoved) ? LogLevel::Warn : LogLevel::Info;
        // If the entry stayed, the next delivery would be answered as a command whose result was
        // lost, although it never ran.
        if (journaled && commandNotStarted(err))
            if (auto removed = journal.Remove(command.uuid); !removed.ok())
                log.error()
                    .err(removed.error())
                    .msg("Cloud: comanda " + command.uuid +
                         " nu a pornit, dar nu a putut fi scoasa din jurnalul local");
        log.at(level).msg("Cloud: comanda " + command.uuid +
                          " fara rezultat confirmat: " + err.text());
        cmd.cancel();
        return;
    }
    CommandResult done = std::move(*result);
    // Finish has to come before sendJournaled: if the write fails, the result is kept in memory,
    // and sendJournaled then finds it kept and holds the answer back.
    if (journaled)
        if (auto finished = journal.Finish(command.uuid, done); !finished.ok())
            log.error()
                .err(finished.error())
                .msg("Cloud: rezultatul comenzii " + command.uuid +
                     " nu a putut fi salvat in jurnalul local; se pastreaza in memorie si se "
                     "scrie cand se poate");
    if (done.success &&
        (command.command_type == kRaportZ || command.command_type == kUltimaSincronizareAnaf))
        Discard(in_.anafRefresh.offer(Signal{}), "a refresh already pending covers this one");
    done.attemptUuid = command.attemptUuid;
    if (journaled)
        sendJournaled(cmd, journal, command, std::move(done));
    else
        SendCommandResult(cmd, *in_.client, command.uuid, command.Window().ResultBy, done, log,
                          in_.clock);
    cmd.cancel();
}

// Kept results go first, so they are sent even when the poll that follows fails.
void CommandRunner::processCloudCommands() {
    sendKeptResults();
    auto commands = PollCommands(in_.cloud, *in_.client, in_.logger, in_.clock);
    if (!commands.ok()) {
        in_.logger.info().msg("Cloud: preluare comenzi nereusita: " + commands.error().text());
        return;
    }
    for (const auto &command : *commands) {
        // Raised before the stop is checked, so a command that gets past the check is already
        // counted. After a stop the remaining commands are left without a journal entry.
        commandsInFlight().fetch_add(1);
        if (!in_.cloud.done())
            runCloudCommand(command);
        commandsInFlight().fetch_sub(1);
        if (in_.cloud.done())
            break;
    }
}

// Waits for either a heartbeat outcome or the timer, and polls only while the latest outcome is
// usable. Outcomes are taken first, so a poll uses the newest interval.
void syncCloudCommands(const CommandTaskInputs &in, CommandFiles files) {
    CommandRunner runner(in, std::move(files));
    TaskTimer timer(in.clock);
    timer.arm(Clock::Duration::zero());
    HeartbeatResponse current;
    auto interval = [](const HeartbeatResponse &o) {
        return std::chrono::seconds(o.pollingIntervalInSeconds);
    };
    while (!in.cloud.done()) {
        if (auto outcome = in.outcomes.take()) {
            bool wasUsable = usableOutcome(current);
            int64_t oldPoll = current.pollingIntervalInSeconds;
            current = std::move(*outcome);
            // The first usable outcome polls at once. Later only a changed, valid interval rearms
            // the timer: going from 30 to 60 starts a fresh 60 seconds, while a repeated 30 leaves
            // the running wait alone, so frequent heartbeats cannot keep pushing the poll back.
            if (!wasUsable && usableOutcome(current))
                timer.arm(Clock::Duration::zero());
            else if (current.pollingIntervalInSeconds != oldPoll && current.ValidIntervals())
                timer.arm(interval(current));
            continue;
        }
        if (timer.fired()) {
            if (in.cloud.done())
                return;
            if (usableOutcome(current)) {
                runner.processCloudCommands();
                // The interval counts from the end of the work: with 30 seconds and a round that
                // took 12, polls start 42 seconds apart. Without a usable outcome the timer stays
                // unarmed until one arrives.
                timer.arm(interval(current));
            }
            continue;
        }
        in.outcomes.receiver().wait(in.cloud, in.clock, timer.remaining());
    }
}

} // namespace morvane::cloud
