/*
 * Carries out the ANAF archive tasks the cloud server hands out: it reads files or file lists from
 * the device and uploads content, read errors or a closing "done" message. syncCloudAnafArchive is
 * the long-running loop; its timer starts turns only while the heartbeat status is "active". Each
 * turn asks for the tasks and runs them in order on one anafArchiveTurn, and its outcome selects
 * the delay before the next. An error that leaves a task ends the turn, while a file that stays
 * unreadable is reported and the turn goes on.
 */
#include "morvane/cloud/anaf_archive.h"

#include <charconv>

#include "morvane/cloud/cloud_device.h"
#include "morvane/cloud/uploads.h"
#include "morvane/core/encoding.h"
#include "morvane/core/text.h"
#include "morvane/device/family.h"

namespace morvane::cloud {

namespace {

constexpr int kAttempts = 3;
constexpr size_t kArchiveReadErrorLimit = 500;
constexpr const char *kPeriodSaveAs = "Perioada_raportare.p7b";

// A marker used inside period: its reader returns it, readAndUpload passes it on without a retry,
// and period turns it into an empty "done" message.
const Error errMonthWithoutZ("luna nu are niciun raport Z");

// The device's file list could not be read after three attempts.
struct AnafListError {};

// The AnafListError detail is how backfill and zRange tell an unreadable list from the errors that
// must end the turn.
Error anafListError(const Error &cause) {
    return Error::withDetail("lista de fisiere: " + cause.text(), AnafListError{}, cause);
}

bool isTransport(const Error &err) { return err.as<device::XmlTransportError>() != nullptr; }

std::string attemptText(int attempt) {
    return std::to_string(attempt) + "/" + std::to_string(kAttempts);
}

// A year-month-day text as the start of that day.
std::optional<ZonedTime> taskDay(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    int y = 0, m = 0, d = 0;
    auto num = [&](size_t at, size_t n, int &v) {
        // from_chars may stop early, so the end must match the end of the field: "1x" parses as 1
        // but is refused.
        auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + n, v);
        return ec == std::errc() && end == text.data() + at + n;
    };
    if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d))
        return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(m)),
                                    std::chrono::day(unsigned(d))};
    // Digits alone do not make a date: "2024-02-30" gets this far and is refused.
    if (!ymd.ok())
        return std::nullopt;
    return ZonedTime{std::chrono::sys_days(ymd), Zone::Utc};
}

Result<std::pair<ZonedTime, ZonedTime>> anafTaskDates(const AnafTask &task) {
    auto from = taskDay(task.from), to = taskDay(task.to);
    if (!from || !to || to->time < from->time)
        return Error("sarcina " + task.id + " are un interval invalid");
    return std::make_pair(*from, *to);
}

// The error that ends the turn: the cloud stopping or the device staying busy.
std::optional<Error> anafStopTurn(const Context &ctx, const Error &err) {
    // The context comes first: a read cut short by its end may fail with some other error, and the
    // stop must win over it.
    if (ctx.done())
        return ctx.err().value_or(ErrCanceled);
    if (err.is(ErrDeviceBusy))
        return err;
    return std::nullopt;
}

// The state of one turn.
class anafArchiveTurn {
public:
    anafArchiveTurn(const AnafArchiveRemote &remote, AnafArchiveDevice &device, Logger logger)
        : remote_(remote), device_(device), logger_(std::move(logger)) {}

    Status run(const Context &ctx, const AnafTask &task) {
        if (task.type == "z")
            return zRange(ctx, task);
        if (task.type == "period")
            return period(ctx, task);
        if (task.type == "backfill")
            return backfill(ctx, task);
        logger_.warn().msg("Cloud XML ANAF: sarcina necunoscuta " + quote(task.type) + " ignorata");
        return okStatus();
    }

    // Files stored and inventories reported.
    int count = 0;

private:
    using Reader = std::function<Result<std::string>()>;

    // Tries up to three times. Only when all attempts fail does the error become an AnafListError;
    // a stop or transport error goes back unchanged from the attempt that met it.
    Result<std::vector<device::XmlFile>>
    readList(const Context &ctx, const device::XmlSelection &selection, const AnafTask &task) {
        std::optional<Error> last;
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            auto list = device_.ReadAnafList(ctx, selection);
            if (list.ok())
                return list;
            if (auto stop = anafStopTurn(ctx, list.error()))
                return *stop;
            if (isTransport(list.error()))
                return list.error();
            logger_.warn().msg("Cloud XML ANAF: lista pentru " + task.id +
                               " nu a putut fi citita (incercarea " + attemptText(attempt) +
                               "): " + list.error().text());
            last = list.error();
        }
        return anafListError(*last);
    }

    Status backfill(const Context &ctx, const AnafTask &task) {
        auto days = TRY(anafTaskDates(task));
        auto list = readList(ctx, device::XmlSelectionByDate(days.first, days.second), task);
        if (!list.ok()) {
            // An unreadable list sends no "done" and lets the next task run. An empty inventory in
            // its place would tell the server that the range has no files.
            if (!list.error().as<AnafListError>())
                return list.error();
            logger_.error().msg("Cloud XML ANAF: inventarul " + task.id +
                                " a fost amanat: " + list.error().text());
            return okStatus();
        }
        std::vector<uint64_t> zs;
        for (const auto &f : *list)
            if (f.ZNumber != 0)
                zs.push_back(f.ZNumber);
        TRY(done(ctx, task, std::move(zs)));
        ++count;
        return okStatus();
    }

    // Uploads the listed files of the range, then "done" with their Z numbers. A file whose read
    // error was uploaded is named too, because readAndUpload then succeeds. If the device lists Z5
    // and Z7 for the range 5 to 7, "done" carries 5 and 7.
    Status zRange(const Context &ctx, const AnafTask &task) {
        // A start of 0 must be refused here, because the loop of uploadRangeReadError stops at z
        // equal to 0.
        if (task.fromZ == 0 || task.toZ < task.fromZ)
            return Error("sarcina " + task.id + " are un interval Z invalid");
        auto selection = device::XmlSelectionByZ(task.fromZ, task.toZ);
        auto list = readList(ctx, selection, task);
        if (!list.ok()) {
            if (list.error().as<AnafListError>())
                return uploadRangeReadError(ctx, list.error(), task);
            return list.error();
        }
        std::vector<uint64_t> zs;
        for (const auto &f : *list) {
            if (f.ZNumber < task.fromZ || f.ZNumber > task.toZ)
                continue;
            AnafFileRequest request;
            request.taskId = task.id;
            request.kind = "z";
            request.zNumber = f.ZNumber;
            request.deviceFileName = f.DeviceName;
            request.saveAs = f.SaveAs;
            request.closedAt = f.ClosedAt;
            // An error leaves before "done" is sent, so a range cut short is not reported as
            // finished.
            TRY(readAndUpload(ctx, zFileReader(ctx, f, selection), request));
            zs.push_back(f.ZNumber);
        }
        return done(ctx, task, std::move(zs));
    }

    // Reads a listed file keeping the selection the listing left on the device; a first
    // access-denied refusal reads it once more at once with the range's selection.
    Reader zFileReader(const Context &ctx, const device::XmlFile &file,
                       const device::XmlSelection &range) {
        // The flag is shared by all attempts on one file and by copies of the reader. Only the
        // first refusal causes the extra read; a later one goes back to readAndUpload as an
        // ordinary failure.
        auto selectionUsed = std::make_shared<bool>(false);
        // ctx is captured by reference, so the reader must not outlive the zRange call; name and
        // range are copies.
        return [this, &ctx, name = file.DeviceName, range, selectionUsed] {
            auto read = device_.ReadAnafFile(ctx, device::XmlSelection{}, name);
            if (!read.ok() && device::IsXmlAccessDenied(read.error()) && !*selectionUsed) {
                *selectionUsed = true;
                return device_.ReadAnafFile(ctx, range, name);
            }
            return read;
        };
    }

    // Sends no "done" after an uploaded file, unlike zRange; only a month without any Z report
    // gets one, with no Z numbers.
    Status period(const Context &ctx, const AnafTask &task) {
        auto days = TRY(anafTaskDates(task));
        auto selection = device::XmlSelectionByDate(days.first, days.second);
        AnafFileRequest request;
        request.taskId = task.id;
        request.kind = "period";
        request.month = task.month;
        request.deviceFileName = kPeriodDeviceName;
        request.saveAs = kPeriodSaveAs;
        Reader reader = [&]() -> Result<std::string> {
            auto read = device_.ReadAnafFile(ctx, selection, kPeriodDeviceName);
            if (read.ok() || !device::IsXmlAccessDenied(read.error()))
                return read;
            // A refused period file: a month without any Z report has no file list either.
            auto list = TRY(device_.ReadAnafList(ctx, selection));
            // A list with entries means the refusal has another cause, so the original error goes
            // back and counts as a failed attempt.
            if (!list.empty())
                return read.error();
            return errMonthWithoutZ;
        };
        auto result = readAndUpload(ctx, reader, request);
        if (!result.ok() && result.error().is(errMonthWithoutZ))
            return done(ctx, task, {});
        return result;
    }

    // Each attempt reads the file afresh before uploading it, so read failures and server refusals
    // share the three attempts: a failed read and then a refused upload leave one more try. After
    // the third, the last error is uploaded instead of the content.
    Status readAndUpload(const Context &ctx, const Reader &reader, const AnafFileRequest &request) {
        std::optional<Error> last;
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            auto content = reader();
            if (!content.ok()) {
                const Error &err = content.error();
                if (auto stop = anafStopTurn(ctx, err))
                    return *stop;
                if (err.is(errMonthWithoutZ) || isTransport(err))
                    return err;
                if (err.is(device::ErrXmlFileTooLarge))
                    return uploadReadError(ctx, err, request);
                logger_.warn().msg("Cloud XML ANAF: " + request.saveAs +
                                   " nu a putut fi citit (incercarea " + attemptText(attempt) +
                                   "): " + err.text());
                last = err;
                continue;
            }
            auto status = remote_.upload(ctx, request.WithAnafContent(*content));
            if (!status.ok()) {
                const Error &err = status.error();
                if (err.is(ErrRequestTooLarge))
                    return uploadReadError(ctx, device::ErrXmlFileTooLarge, request);
                const HTTPError *e = AsHTTPError(err);
                // Only this refusal concerns the bytes just read, which another read may mend;
                // other upload errors end the turn.
                if (!e || e->Status != 400 || e->Code != "invalid_anaf_file")
                    return err;
                logger_.warn().msg("Cloud XML ANAF: serverul a refuzat " + request.saveAs +
                                   " (incercarea " + attemptText(attempt) + ")");
                last = err;
                continue;
            }
            // Other statuses are a success too but leave count alone, which decides between the
            // work and the idle delay.
            if (*status == "stored")
                ++count;
            return okStatus();
        }
        return uploadReadError(ctx, *last, request);
    }

    // Success here means that the server took the reason, so the task can go on with its next
    // file. A failed upload of the reason ends the turn.
    Status uploadReadError(const Context &ctx, const Error &err, const AnafFileRequest &request) {
        logger_.error().msg("Cloud XML ANAF: " + request.saveAs +
                            " nu a putut fi citit de pe casa: " + err.text());
        std::string reason = err.is(device::ErrXmlFileTooLarge) ? "file_too_large" : err.text();
        TRY(remote_.upload(ctx, request.WithAnafReadError(reason)));
        return okStatus();
    }

    // Without a list there are no file names, so each Z number gets its own read error: the range
    // 5 to 7 makes three uploads. No "done" follows.
    Status uploadRangeReadError(const Context &ctx, const Error &err, const AnafTask &task) {
        logger_.error().msg("Cloud XML ANAF: Z" + std::to_string(task.fromZ) + "-Z" +
                            std::to_string(task.toZ) +
                            " nu au putut fi listate de pe casa: " + err.text());
        for (uint64_t z = task.fromZ; z <= task.toZ && z != 0; ++z) {
            AnafFileRequest request;
            request.taskId = task.id;
            request.kind = "z";
            request.zNumber = z;
            request.readError = truncateUTF8(err.text(), kArchiveReadErrorLimit);
            TRY(remote_.upload(ctx, request));
            // Leaves before ++z can wrap: with toZ at UINT64_MAX, z <= toZ holds for every z.
            if (z == UINT64_MAX)
                break;
        }
        return okStatus();
    }

    Status done(const Context &ctx, const AnafTask &task, std::vector<uint64_t> zs) {
        AnafFileRequest request;
        request.taskId = task.id;
        request.kind = "done";
        request.zNumbers = std::move(zs);
        TRY(remote_.upload(ctx, request));
        return okStatus();
    }

    const AnafArchiveRemote &remote_;
    AnafArchiveDevice &device_;
    Logger logger_;
};

} // namespace

// Both functions hold the shared client by value, so they keep it alive after the caller drops its
// own pointer.
AnafArchiveRemote newAnafArchiveRemote(std::shared_ptr<Client> client) {
    AnafArchiveRemote r;
    r.state = [client](const Context &ctx, const std::string &date) {
        return AnafState(ctx, *client, date);
    };
    r.upload = [client](const Context &ctx, const AnafFileRequest &request) {
        return UploadAnafFile(ctx, *client, request);
    };
    return r;
}

Clock::Duration runAnafArchiveTurn(const Context &ctx, const AnafArchiveRemote &remote,
                                   AnafArchiveDevice &device, DeviceClock &deviceClock,
                                   const Logger &logger) {
    // The server is asked by the device's date, the first ten characters of this text; a shorter
    // text holds no full date.
    std::string now = deviceClock.get().first;
    if (now.size() < 10)
        return kArchiveClockUnknownTurn;
    auto state = remote.state(ctx, now.substr(0, 10));
    if (!state.ok()) {
        logger.warn().msg("Cloud XML ANAF: sarcinile nu au putut fi cerute: " +
                          state.error().text());
        return kArchiveErrorTurn;
    }
    if (!state->enabled)
        return kArchiveIdleTurn;
    anafArchiveTurn turn(remote, device, logger);
    Status result = okStatus();
    for (const auto &task : state->tasks) {
        result = turn.run(ctx, task);
        if (!result.ok())
            break;
    }
    // Checked before the result, so that stopping the cloud is not logged as a failed turn.
    if (ctx.done())
        return kArchiveIdleTurn;
    if (!result.ok()) {
        if (result.error().is(ErrDeviceBusy)) {
            logger.debug().msg("Cloud XML ANAF: casa este ocupata, tura se reia in 15 secunde");
            return kArchiveBusyTurn;
        }
        logger.warn().msg("Cloud XML ANAF: tura oprita: " + result.error().text());
        return kArchiveErrorTurn;
    }
    if (turn.count == 0)
        return kArchiveIdleTurn;
    logger.info().msg("Cloud XML ANAF: " + std::to_string(turn.count) +
                      " fisiere sau inventare urcate");
    return kArchiveWorkTurn;
}

// Handles one event per pass, an outcome before a Z report before the timer, and then starts over.
// An outcome that arrived during a long turn is therefore seen before another turn begins. The
// wait uses the waker of outcomes alone, so zReport must be built on the same waker to end it.
void syncCloudAnafArchive(const Context &cloud, const AnafArchiveRemote &remote,
                          AnafArchiveDevice &device, DeviceClock &deviceClock,
                          Mailbox<HeartbeatResponse> &outcomes, Trigger &zReport,
                          const Logger &logger, Clock &clock) {
    TaskTimer timer(clock);
    bool active = false;
    while (!cloud.done()) {
        if (auto outcome = outcomes.take()) {
            bool nowActive = outcome->status == "active";
            // Only the change to active starts a turn at once. A repeated "active" leaves the
            // timer alone, or each heartbeat would start a turn.
            if (nowActive && !active)
                timer.arm(Clock::Duration::zero());
            else if (!nowActive)
                timer.stop();
            active = nowActive;
            continue;
        }
        if (zReport.take()) {
            // Replaces the time already armed, be it earlier or later; a trigger taken while
            // inactive is dropped.
            if (active)
                timer.arm(kArchiveAfterZReport);
            continue;
        }
        // fired() has unarmed the timer; the delay that the turn returns arms it again, counted
        // from the end of the turn.
        if (timer.fired()) {
            if (active)
                timer.arm(runAnafArchiveTurn(cloud, remote, device, deviceClock, logger));
            continue;
        }
        outcomes.receiver().wait(cloud, clock, timer.remaining());
    }
}

bool cloudArchiveConfigured(const Config &cfg) {
    return cfg.Cloud.Active && ValidUUID(cfg.Cloud.EnrollmentUUID) && cfg.Rulare &&
           (cfg.Rulare->Rezident || cfg.Rulare->Embedded) && device::familyOf(cfg).servesCloud();
}

// True only when the server confirms that the archive covers the month. A short device time, a
// failed question, a disabled archive or an empty start month gives false, and the old export
// runs.
bool skipLegacyXmlExport(const Context &ctx, const AnafStateRequestFn &state,
                         const std::string &deviceTime, const std::string &month,
                         const Logger &logger) {
    if (deviceTime.size() < 10)
        return false;
    Context limited = Context::WithTimeout(ctx, kLegacyExportQuestionLimit);
    auto answer = state(limited, deviceTime.substr(0, 10));
    limited.cancel();
    if (!answer.ok()) {
        logger.warn()
            .err(answer.error())
            .msg("Cloud XML ANAF: serverul nu a raspuns, exportul lunar ruleaza ca inainte");
        return false;
    }
    // The months compare as text, which follows the calendar if both put the year first and pad
    // the month: "2024-10" >= "2024-09" holds and skips the export.
    if (answer->enabled && !answer->startMonth.empty() && month >= answer->startMonth) {
        logger.info().msg("Cloud XML ANAF: fisierele pentru " + month +
                          " sunt salvate in Cloud, exportul lunar la pornire nu mai ruleaza");
        return true;
    }
    return false;
}

bool SkipLegacyXmlExport(const Context &ctx, const device::DeviceInformation &info,
                         const Config &cfg, const std::string &month, const Logger &logger) {
    // A configuration without the cloud archive leaves here, before a client is made or the server
    // asked.
    if (!cloudArchiveConfigured(cfg) || !validateCloudBasics(cfg).ok())
        return false;
    auto remote = newRemote(info, cfg, logger);
    if (!remote.ok()) {
        logger.warn().err(remote.error()).msg("Cloud XML ANAF: exportul lunar ruleaza ca inainte");
        return false;
    }
    auto state = newAnafArchiveRemote(remote->client).state;
    return skipLegacyXmlExport(ctx, state, remote->device.currentDateTime, month, logger);
}

} // namespace morvane::cloud
