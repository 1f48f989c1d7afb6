// The cloud enrollment of the command line (-cloud with -code or -uuid): its check of the
// configuration before anything else, and the enrollment or restore once the device is
// connected.
#include <chrono>

#include "driver_state.h"
#include "morvane/cloud/cloud_device.h"
#include "morvane/cloud/enrollment.h"
#include "morvane/core/discard.h"
#include "morvane/core/text.h"

namespace morvane::cli {

namespace {

constexpr int kEnrollExitBadOptions = 2;
constexpr std::chrono::seconds kEnrollmentTimeout{60};

} // namespace

std::optional<int> refuseCloudConfiguration(DriverState &d) {
    if (!d.options().cloud)
        return std::nullopt;
    auto basics = cloud::validateCloudBasics(d.cfg);
    if (basics.ok())
        return std::nullopt;
    d.console.err("Inrolarea Cloud nu poate continua: " + basics.error().text() + "\n");
    return kEnrollExitBadOptions;
}

std::optional<int> runCloudEnrollment(DriverState &d) {
    const OptionValues &v = d.options();
    if (!v.cloud)
        return std::nullopt;
    // The journal position is read under a device lock of its own, taken with one try.
    if (d.startLock)
        Discard(d.startLock->unlock(), "a lock that does not release goes with its descriptor");
    std::string code = trimSpaceCopy(v.code);
    Context ctx = Context::WithTimeout(Context::Background(), kEnrollmentTimeout);
    auto request =
        cloud::BuildCloudEnrollmentRequest(ctx, d.link.get(), d.info.get(), d.cfg, !code.empty());
    if (!request.ok()) {
        d.console.err("Inrolarea Cloud nu poate continua: " + request.error().text() + "\n");
        return kEnrollExitBadOptions;
    }
    auto warning = code.empty() ? cloud::RestoreEnrollment(ctx, d.cfg, v.uuid, *request, d.logger)
                                : cloud::Enroll(ctx, d.cfg, code, *request, d.logger);
    ctx.cancel();
    if (!warning.ok()) {
        d.console.err("Inrolarea Cloud a esuat: " + warning.error().text() + "\n");
        return kEnrollExitBadOptions;
    }
    const std::string &uuid = d.cfg.Cloud.EnrollmentUUID;
    if (auto saved = d.cfg.SaveTo(kConfigFileName); !saved.ok()) {
        // The server holds the enrollment and the key file its key: the UUID lets the user
        // restore it once config.json can be written.
        d.console.err("Inrolarea Cloud a fost confirmata, dar configuratia nu a putut fi "
                      "salvata: " +
                      saved.error().text() + " (UUID-ul inrolarii: " + uuid +
                      "; restaurati cu -cloud -uuid=" + uuid + ")\n");
        return kEnrollExitBadOptions;
    }
    d.console.out("Inrolarea Cloud a fost finalizata cu succes pentru UUID-ul " + uuid + ".\n");
    if (!warning->empty())
        d.console.err(*warning + "\n");
    return 0;
}

} // namespace morvane::cli
