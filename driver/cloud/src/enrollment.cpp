/*
 * Ties this driver to a cloud account, either with a one-time code or by proving that a locally
 * kept key still belongs to a known UUID. BuildCloudEnrollmentRequest gathers the device data
 * first, and its result feeds Enroll or RestoreEnrollment. Both paths share two key files, a
 * pending one and a final one, and a key moves to the final file only once the server has accepted
 * it. On success both set the UUID and the active flag in the caller's Config and return the clock
 * skew text.
 */
#include "morvane/cloud/enrollment.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "morvane/cloud/client.h"
#include "morvane/cloud/cloud_device.h"
#include "morvane/cloud/keys.h"
#include "morvane/core/encoding.h"
#include "morvane/core/text.h"
#include "morvane/util/crypto.h"

namespace morvane::cloud {

namespace {

// A candidate key of a restore.
struct restoreKey {
    std::string key;
    // True when the key came from the pending file, which means restoreEnrollment must move it to
    // the final file once it is verified.
    bool pending = false;
};

// The error code is dropped on purpose: a pending file that stays behind is only one more
// candidate for restoreKeys.
void removeQuietly(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

Result<std::shared_ptr<Client>> enrollmentClient(const Config &cfg, const Logger &logger,
                                                 std::string uuid, const std::string &serial,
                                                 const std::string &key) {
    Client::Options o;
    o.enrollmentUuid = std::move(uuid);
    o.serial = serial;
    o.privateKey = key;
    o.http = HTTPClient(cfg, logger);
    return Client::NewClient(std::move(o));
}

// The order matters: save the pending key, post, save the final key, remove the pending file, then
// change cfg. Any early return leaves cfg untouched.
Result<std::string> enroll(const Context &ctx, Config &cfg, EnrollmentRequest request,
                           std::string code, const Logger &logger) {
    auto key = TRY(util::GenerateEd25519Key());
    // Saved before the request goes out, because the server may enroll the public key while its
    // answer gets lost. The private key is then still on disk for a restore.
    if (auto saved = SaveKey(PendingKeyPath(kConfigFileName), key); !saved.ok())
        return Error::wrap(saved.error(), "cheia Cloud nu a putut fi salvata inainte de inrolare");
    request.publicKey = std::string(util::Ed25519PublicKey(key));
    request.code = std::move(code);
    // The UUID is empty because the server assigns it in its answer.
    auto client = TRY(enrollmentClient(cfg, logger, "", request.device.serialNumber, key));

    EnrollmentResponse answer;
    TRY(client->Post(ctx, kEnrollmentsPath, request.toJson(), &answer));
    if (!ValidUUID(answer.deviceUuid))
        return Error("serverul a returnat un UUID invalid");
    // The enrollment already exists on the server at this point, so the message carries the UUID.
    // The pending file has not been removed yet, and RestoreEnrollment can use it with that UUID.
    if (auto saved = SaveKey(KeyPath(kConfigFileName), key); !saved.ok())
        return Error::wrap(saved.error(), "inrolarea a reusit (UUID " + answer.deviceUuid +
                                              "), dar cheia Cloud nu a putut fi salvata; "
                                              "restaurati cu acest UUID");
    removeQuietly(PendingKeyPath(kConfigFileName));
    cfg.Cloud.EnrollmentUUID = answer.deviceUuid;
    cfg.Cloud.Active = true;
    return ClockSkewMessage(client->ClockOffset());
}

// The heartbeat of the enrollment with this key: it must be active with sane intervals.
Result<std::chrono::nanoseconds> verifyEnrollment(const Context &ctx, const Config &cfg,
                                                  const std::string &uuid, const std::string &key,
                                                  const EnrollmentRequest &request,
                                                  const Logger &logger) {
    auto client = TRY(enrollmentClient(cfg, logger, uuid, request.device.serialNumber, key));
    HeartbeatRequest heartbeat;
    heartbeat.device = request.device;
    HeartbeatResponse answer;
    if (auto posted = client->Post(ctx, kHeartbeatPath, heartbeat.toJson(), &answer); !posted.ok())
        return Error::wrap(posted.error(), "UUID-ul nu a putut fi verificat");
    // A successful post is not enough: the answer itself must say active, otherwise the key is not
    // accepted for this UUID.
    if (answer.status != "active" || !answer.ValidIntervals())
        return Error("UUID-ul nu apartine unui dispozitiv Cloud activ");
    return client->ClockOffset();
}

// The final key comes first, so the pending one is tried only if that fails. A key that cannot be
// loaded is skipped without an error, and the list may be empty.
std::vector<restoreKey> restoreKeys() {
    std::vector<restoreKey> keys;
    if (auto k = LoadKey(KeyPath(kConfigFileName)); k.ok())
        keys.push_back({*k, false});
    if (auto k = LoadKey(PendingKeyPath(kConfigFileName)); k.ok())
        keys.push_back({*k, true});
    return keys;
}

Result<std::string> restoreEnrollment(const Context &ctx, Config &cfg, std::string_view uuidText,
                                      const EnrollmentRequest &request, const Logger &logger) {
    // Lower case gives the stored UUID one spelling, however the user typed it.
    std::string uuid = toLowerAscii(trimSpace(uuidText));
    auto keys = restoreKeys();
    if (keys.empty())
        return Error("cheia Cloud locala nu mai este disponibila; folositi un cod nou de inrolare");
    std::optional<Error> last;
    for (const auto &candidate : keys) {
        auto offset = verifyEnrollment(ctx, cfg, uuid, candidate.key, request, logger);
        if (!offset.ok()) {
            last = offset.error();
            continue;
        }
        // A pending key that verifies is promoted before cfg changes. If saving fails, the
        // function returns with cfg untouched and the pending file still in place.
        if (candidate.pending) {
            TRY(SaveKey(KeyPath(kConfigFileName), candidate.key));
            removeQuietly(PendingKeyPath(kConfigFileName));
        }
        cfg.Cloud.EnrollmentUUID = uuid;
        cfg.Cloud.Active = true;
        return ClockSkewMessage(*offset);
    }
    // Always set here: the list was not empty, and each candidate that did not return stored its
    // error. With two failures the caller sees the pending key's error.
    return *last;
}

} // namespace

// info is always required, but link may be null when initialCursor is false, since only the
// starting position is read from the device.
Result<EnrollmentRequest> BuildCloudEnrollmentRequest(const Context &ctx,
                                                      device::ReadWriteCloserConn *link,
                                                      const device::DeviceInformation *info,
                                                      const Config &cfg, bool initialCursor) {
    if (!info)
        return Error("informatiile echipamentului nu sunt disponibile");
    TRY(validateCloudBasics(cfg));
    EnrollmentRequest request;
    request.device = TRY(CloudDeviceInfo(*info, cfg));
    if (initialCursor) {
        if (!link)
            return Error("informatiile echipamentului nu sunt disponibile");
        auto position = TRY(initialJournalPosition(ctx, *link, cfg));
        // The cursor names the last document to skip: ReadJournalDocuments starts at cursor + 1,
        // so with position 120 the first document read is 121.
        request.initialCursor.documentNumber = position.position;
        request.initialDeviceTimestamp = position.deviceTime;
    }
    return request;
}

Result<std::string> Enroll(const Context &ctx, Config &cfg, std::string_view code,
                           EnrollmentRequest request, const Logger &logger) {
    std::string trimmed = trimSpaceCopy(code);
    // A blank code is refused before a key is generated, so it cannot overwrite an earlier pending
    // key.
    if (trimmed.empty())
        return Error("introduceti codul temporar");
    return enroll(ctx, cfg, std::move(request), std::move(trimmed), logger);
}

Result<std::string> RestoreEnrollment(const Context &ctx, Config &cfg, std::string_view uuid,
                                      const EnrollmentRequest &request, const Logger &logger) {
    // Checks the trimmed text, and restoreEnrollment trims again, so surrounding spaces are
    // accepted in both places.
    if (!ValidUUID(trimSpace(uuid)))
        return Error("UUID-ul de inrolare nu este valid");
    return restoreEnrollment(ctx, cfg, uuid, request, logger);
}

} // namespace morvane::cloud
