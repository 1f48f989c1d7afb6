/*
 * Reads scripted faults from JSON, writes them back and decides whether one applies. faultTargets
 * only compares, while takeOccurrence spends a count, so the target has to be tested first or an
 * unrelated transfer uses the fault up.
 */
#include "devsim/store/anaf_faults.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace devsim::store {

using nlohmann::json;

namespace {

// The one link between kinds and their JSON names, searched in both directions. A new kind needs a
// row here and a larger size; a size raised without a row would leave an entry with an empty name.
constexpr std::array<std::pair<AnafFaultKind, std::string_view>, 8> kKinds{{
    {AnafFaultKind::AccessDenied, "access_denied"},
    {AnafFaultKind::WrongSize, "wrong_size"},
    {AnafFaultKind::EmptyChunks, "empty_chunks"},
    {AnafFaultKind::InvalidBase64, "invalid_base64"},
    {AnafFaultKind::UnsafeName, "unsafe_name"},
    {AnafFaultKind::FailTimes, "file_fails"},
    {AnafFaultKind::StopStream, "stream_stop"},
    {AnafFaultKind::SplitEscape, "split_escape"},
}};

} // namespace

std::string_view AnafFaultKindName(AnafFaultKind kind) {
    for (const auto &[k, name] : kKinds)
        if (k == kind)
            return name;
    return "";
}

bool IsAnafFaultKind(std::string_view name) {
    for (const auto &[k, n] : kKinds)
        if (n == name)
            return true;
    return false;
}

// Only "kind" is required; an absent key keeps the default declared in AnafFault. A missing kind
// or a value of the wrong type throws inside the try block and comes back as an error.
morvane::Result<AnafFault> ParseAnafFault(const json &j) {
    if (!j.is_object())
        return morvane::errorf("anaf fault: must be an object");
    AnafFault f;
    try {
        auto kind = j.at("kind").get<std::string>();
        bool known = false;
        for (const auto &[k, name] : kKinds)
            if (name == kind) {
                f.kind = k;
                known = true;
            }
        if (!known)
            return morvane::errorf("anaf fault: unknown kind " + kind);
        f.target = j.value("target", f.target);
        f.times = j.value("times", f.times);
        f.skip = j.value("skip", f.skip);
        f.chunk = j.value("chunk", f.chunk);
        f.count = j.value("count", f.count);
        f.delta = j.value("delta", f.delta);
        f.declared = j.value("declared", f.declared);
        f.saveAs = j.value("saveAs", f.saveAs);
        f.mode = j.value("mode", f.mode);
        f.code = j.value("code", f.code);
        f.block = j.value("block", f.block);
    } catch (const json::exception &e) {
        return morvane::errorf(std::string("anaf fault: ") + e.what());
    }
    // Checked for every kind, even those that do not use the mode; an absent one passes as
    // "refuse".
    if (f.mode != "refuse" && f.mode != "corrupt")
        return morvane::errorf("anaf fault: mode must be refuse or corrupt");
    // times may be -1, meaning for ever, and 0 gives a fault that never applies. delta is left out
    // because a negative one declares less than the true size.
    if (f.times < -1 || f.skip < 0 || f.chunk < 0 || f.count < 0 || f.block < 0)
        return morvane::errorf("anaf fault: negative count");
    return f;
}

// Writes every field whatever the kind, so ParseAnafFault can read the result back.
json AnafFaultJson(const AnafFault &f) {
    return {{"kind", AnafFaultKindName(f.kind)},
            {"target", f.target},
            {"times", f.times},
            {"skip", f.skip},
            {"chunk", f.chunk},
            {"count", f.count},
            {"delta", f.delta},
            {"declared", f.declared},
            {"saveAs", f.saveAs},
            {"mode", f.mode},
            {"code", f.code},
            {"block", f.block}};
}

// The whole name must match: "Z1" does not cover "Z12".
bool faultTargets(const AnafFault &fault, std::string_view name) {
    return fault.target == "*" || fault.target == name;
}

bool takeOccurrence(AnafFault &fault) {
    if (fault.times == 0)
        return false;
    // Only positive counts go down, so -1 stays -1 and applies each time; 2 gives true, true, then
    // false.
    if (fault.times > 0)
        --fault.times;
    return true;
}

} // namespace devsim::store
