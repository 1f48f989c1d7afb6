// A stand-in for the cloud's side of "/api/config/cloud": it keeps the endpoint's contract (the
// request checks, the three actions, a save before the change counts, the JSON answers) without
// a cloud service. The code kGoodCode enrolls as kEnrolledUuid with a clock warning; every
// other code is refused.
#pragma once

#include <string>

#include "morvane/core/encoding.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/text.h"
#include "morvane/setup/config_server.h"

namespace morvane::setup::testing {

inline constexpr const char *kGoodCode = "COD-BUN-123";
inline constexpr const char *kEnrolledUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char *kClockWarning =
    "Ceasul calculatorului este cu 2m0s în urmă față de ora serverului Morvane. Cloud folosește "
    "ora serverului, dar reglați data și ora calculatorului.";

// The returned function changes a copy of the configuration and assigns it to cfg only after the
// save went through, so every refusal leaves cfg as it was.
inline CloudConfigureFunction cloudStandIn() {
    return [](http::ResponseWriter &w, http::Request &r, Config &cfg,
              const SaveConfigFunction &save, const Logger &) {
        if (r.Method != "POST" || r.Header.Get("X-Morvane-Config") != "1")
            return writeConfigError(w, 403, "Acces nepermis la configurarea Cloud.");
        auto body = ParseJson(r.Body);
        if (!r.BodyComplete || !body.ok() || body->kind != JsonKind::Object)
            return writeConfigError(w, 400, "Cerere Cloud invalidă.");
        // A missing key, or a value that does not convert to text, reads as empty text. A request
        // without an action therefore ends in the unknown action branch.
        auto text = [&](const char *key) {
            const JsonNode *v = body->member(key);
            auto s = v ? JsonToString(*v) : Result<std::string>(std::string());
            return s.ok() ? *s : std::string();
        };
        const JsonNode *enabled = body->member("enabled");
        Config copy = cfg;
        std::string warning;
        const std::string action = text("action");
        if (action == "enroll") {
            if (trimSpaceCopy(text("code")) != kGoodCode)
                return writeConfigError(w, 400, "codul temporar nu a fost acceptat");
            // The whole section is replaced and switched on; "enabled" plays no part in enroll or
            // restore.
            copy.Cloud = CloudConfig{true, kEnrolledUuid};
            warning = kClockWarning;
        } else if (action == "restore") {
            std::string uuid = trimSpaceCopy(text("uuid"));
            if (!ValidUUID(uuid))
                return writeConfigError(w, 400, "UUID-ul de inrolare nu este valid");
            // The UUID is stored in lower case, so ABCDEF01 at its start is saved and answered as
            // abcdef01.
            copy.Cloud = CloudConfig{true, toLowerAscii(uuid)};
        } else if (action == "toggle") {
            // Only a JSON true switches the cloud on; a missing value or the text "true" switches
            // it off. The enrollment UUID stays, so switching on again needs no code.
            copy.Cloud.Active = enabled && enabled->kind == JsonKind::Bool && enabled->boolean;
        } else {
            return writeConfigError(w, 400, "actiune Cloud necunoscuta");
        }
        // The save comes before the assignment to cfg. In the other order a failed save would
        // leave the running configuration different from the stored one.
        if (!save(copy).ok())
            return writeConfigError(w, 500,
                                    "Configurația nu poate fi salvată. Ștergeți dispozitivul din "
                                    "contul web și reluați înrolarea cu un cod nou.");
        cfg = copy;
        Json answer = Json::object(
            {{"active", cfg.Cloud.Active}, {"enrollmentUUID", cfg.Cloud.EnrollmentUUID}});
        // The key appears only after an enrollment; the other actions answer without it.
        if (!warning.empty())
            answer.set("warning", warning);
        writeConfigJSON(w, 200, answer);
    };
}

} // namespace morvane::setup::testing
