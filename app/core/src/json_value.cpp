/*
 * Converts a parsed JSON tree into the application's own Json values, calling itself for array
 * items and object members. Numbers stay whole where they fit in 64 bits. When an object repeats a
 * key the last value wins in both key modes, which differ only in the order of the members.
 */
#include "morvane/app/json_value.h"

#include <charconv>
#include <map>
#include <string_view>
#include <unordered_map>

namespace morvane::app {

namespace {

Json numberValue(const std::string &literal) {
    const char *b = literal.data();
    const char *e = b + literal.size();
    // Without a point or exponent, "-5" becomes a signed and "5" an unsigned integer.
    // "18446744073709551616" is one above the unsigned range, so it falls through to the double
    // below.
    if (literal.find_first_of(".eE") == std::string::npos) {
        if (!literal.empty() && literal[0] == '-') {
            int64_t v = 0;
            auto r = std::from_chars(b, e, v);
            if (r.ec == std::errc() && r.ptr == e)
                return Json(v);
        } else {
            uint64_t v = 0;
            auto r = std::from_chars(b, e, v);
            if (r.ec == std::errc() && r.ptr == e)
                return Json(v);
        }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    // A number beyond the range of double, such as 1e999, becomes null.
    return r.ec == std::errc() ? Json(d) : Json();
}

} // namespace

// The parser bounds the depth, so the recursion is bounded too.
Json JsonFromNode(const JsonNode &node, JsonKeys keys) {
    switch (node.kind) {
    case JsonKind::Null:
        return Json();
    case JsonKind::Bool:
        return Json(node.boolean);
    case JsonKind::Number:
        return numberValue(node.text);
    case JsonKind::String:
        return Json(node.text);
    case JsonKind::Array: {
        JsonArray items;
        items.reserve(node.items.size());
        for (const auto &item : node.items)
            items.push_back(JsonFromNode(item, keys));
        return Json(std::move(items));
    }
    case JsonKind::Object: {
        JsonObject members;
        if (keys == JsonKeys::Sorted) {
            // Holds pointers into `node`, so values are converted only after the duplicates are
            // settled. The assignment lets a later duplicate replace an earlier one.
            std::map<std::string, const JsonNode *> sorted;
            for (const auto &m : node.members)
                sorted[m.first] = &m.second;
            members.reserve(sorted.size());
            for (const auto &[key, value] : sorted)
                members.emplace_back(key, JsonFromNode(*value, keys));
            return Json(std::move(members));
        }
        // Where each key stands, so that a large object is built in one pass.
        std::unordered_map<std::string_view, size_t> at;
        at.reserve(node.members.size());
        for (const auto &m : node.members) {
            // The size before the append is the index the new member will get. For
            // {"a":1,"b":2,"a":3} the second "a" finds index 0, and the result is a:3, b:2.
            auto [it, added] = at.try_emplace(m.first, members.size());
            if (added)
                members.emplace_back(m.first, JsonFromNode(m.second, keys));
            else
                members[it->second].second = JsonFromNode(m.second, keys);
        }
        return Json(std::move(members));
    }
    }
    return Json();
}

} // namespace morvane::app
