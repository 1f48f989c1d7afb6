#include "morvane/cloud/service.h"

#include <mutex>
#include <optional>

#include "morvane/core/encoding.h"
#include "morvane/settings.h"
#include "morvane/util/crypto.h"

namespace morvane::cloud {

namespace {

std::mutex gMu;
std::optional<CloudService> gOverride;

CloudService builtService() {
    CloudService s;
    s.baseUrl = settings::kCloudBaseUrl;
    s.signedHost = settings::kCloudSignedHost;
    // A setting that is not the Base64 of 32 bytes leaves the build without a key: no answer
    // verifies, so nothing unverified is ever acted upon.
    auto key = Base64Decode(settings::kCloudVerifyKey);
    if (key.ok() && key->size() == util::kEd25519PublicKeySize)
        s.responseKey = *key;
    s.supportEmail = settings::kSupportEmail;
    return s;
}

} // namespace

CloudService CloudServiceInUse() {
    std::lock_guard lock(gMu);
    if (gOverride)
        return *gOverride;
    static const CloudService built = builtService();
    return built;
}

void UseCloudServiceForTests(CloudService service) {
    std::lock_guard lock(gMu);
    gOverride = std::move(service);
}

} // namespace morvane::cloud
