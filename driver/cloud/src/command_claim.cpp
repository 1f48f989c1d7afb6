// The two exchanges of remote commands: the claim of a batch and the result of each command.
#include "morvane/cloud/commands.h"
#include "morvane/core/encoding.h"
#include "morvane/core/text.h"

namespace morvane::cloud {

// Tells whether resending is pointless. A 4xx answer such as 404 is final; 408, 429, 5xx and
// errors that carry no HTTP status are worth another try.
bool finalResultError(const Error &err) {
    const HTTPError *e = AsHTTPError(err);
    return e && e->Status >= 400 && e->Status <= 499 && e->Status != 408 && e->Status != 429;
}

CommandResult fitCommandResult(CommandResult result) {
    result.error = truncateUTF8(result.error, kResultErrorLimit);
    auto encoded = EncodeRecord(result.toJson());
    // The limit applies to the whole encoded record, not to the response alone. An oversized
    // response is dropped and the error says so, while the success flag stays as it was. The
    // notice lengthens the error, hence the second truncation.
    if (encoded.ok() && encoded->size() > kResultJsonLimit) {
        result.response.reset();
        result.error =
            truncateUTF8("Raspunsul original depaseste 2 MiB si nu a fost trimis. " + result.error,
                         kResultErrorLimit);
    }
    return result;
}

Result<std::vector<Command>> PollCommands(const Context &ctx, Client &client, const Logger &logger,
                                          Clock &clock) {
    ClaimResponse claim;
    TRY(client.Post(ctx, kClaimPath, Json::object(), &claim));
    SysTime claimedAt = clock.systemNow();
    // An oversized batch is refused whole; none of its commands gets a result.
    if (claim.commands.size() > kMaxClaimedCommands)
        return Error("serverul a returnat prea multe comenzi");
    if (!claim.commands.empty())
        logger.info().msg("Cloud: " + std::to_string(claim.commands.size()) + " comenzi primite");
    std::vector<Command> kept;
    for (auto &command : claim.commands) {
        command.ClaimedAt = claimedAt;
        // The uuid forms the result path and attemptUuid goes into the result, so a command with
        // either one malformed is dropped with a log line and no reply.
        if (!ValidUUID(command.uuid) || !ValidUUID(command.attemptUuid)) {
            logger.info().msg("Cloud: identificator comanda invalid");
            continue;
        }
        if (auto valid = ValidateCommand(command); !valid.ok()) {
            logger.info().msg("Cloud: comanda " + command.uuid + " respinsa la validare");
            CommandResult refused = FailedCommand(valid.error().text());
            refused.attemptUuid = command.attemptUuid;
            // Sent from inside the loop, so its retries hold back the rest of the batch.
            SendCommandResult(ctx, client, command.uuid, command.Window().ResultBy, refused, logger,
                              clock);
            continue;
        }
        kept.push_back(std::move(command));
    }
    return kept;
}

// Posts the same body until the server confirms it, refuses it for good, the time runs out or the
// context ends. Nothing is returned; apart from the context ending during a wait, the log tells
// how it went.
void SendCommandResult(const Context &ctx, Client &client, const std::string &uuid,
                       SysTime resultBy, CommandResult result, const Logger &logger, Clock &clock) {
    result = fitCommandResult(std::move(result));
    // resultBy is wall-clock time while the context deadline is on the steady clock, so the time
    // left is carried over: 90 seconds left becomes steady now plus 90 seconds.
    auto left = std::chrono::duration_cast<Clock::Duration>(resultBy - clock.systemNow());
    Context bounded = Context::WithDeadline(ctx, clock.steadyNow() + left, &clock);
    Clock::Duration delay = kResultRetryFirst;
    const std::string path = CommandStatusPath(uuid);
    const Json body = result.toJson();
    for (int attempt = 1;; ++attempt) {
        Status sent = client.Post(bounded, path, body);
        if (sent.ok()) {
            logger.info().msg("Cloud: rezultat comanda " + uuid +
                              " confirmat, success=" + (result.success ? "true" : "false"));
            break;
        }
        const Error &err = sent.error();
        if (finalResultError(err)) {
            logger.info().msg("Cloud: rezultat comanda " + uuid +
                              " respins de server: " + err.text());
            break;
        }
        // Gives up at once if the next attempt would start after resultBy, instead of sleeping for
        // nothing.
        if (clock.systemNow() + delay > resultBy) {
            logger.warn().msg("Cloud: rezultatul comenzii " + uuid + " nu a fost confirmat dupa " +
                              std::to_string(attempt) + " incercari: " + err.text());
            break;
        }
        logger.info().msg("Cloud: rezultat comanda " + uuid + " neconfirmat, se reincearca in " +
                          durationText(delay) + ": " + err.text());
        if (!clock.sleepFor(delay, &bounded))
            break;
        delay = std::min<Clock::Duration>(delay * 2, kResultRetryCap);
    }
    bounded.cancel();
}

} // namespace morvane::cloud
