/*
 * Reads and writes the fields of the cloud's JSON records. FieldReader walks one object in a chain
 * of calls that copy fields into the caller's variables, and it holds one shared status: after the
 * first error later calls do nothing, so a single check at the end is enough. A missing or null
 * field leaves its variable as it was, apart from raw, which keeps null as text. The free
 * functions write optional bytes as Base64 and turn a parsed node back into compact text.
 */
#include "record_fields.h"

#include <limits>

#include "morvane/core/encoding.h"

namespace morvane::cloud::detail {

// null stands for bytes that were not set; set but empty bytes give an empty string, so the two
// stay apart.
Json bytesJson(const std::optional<std::string> &bytes) {
    return bytes ? Json(Base64Encode(*bytes)) : Json(nullptr);
}

Json bytesListJson(const std::optional<std::vector<std::string>> &list) {
    if (!list)
        return Json(nullptr);
    JsonArray items;
    for (const auto &b : *list)
        items.emplace_back(Base64Encode(b));
    return Json(std::move(items));
}

std::string compactText(const JsonNode &node) {
    switch (node.kind) {
    case JsonKind::Null:
        return "null";
    case JsonKind::Bool:
        return node.boolean ? "true" : "false";
    case JsonKind::Number:
        // The number's stored text is returned without conversion, so a long one such as
        // 9007199254740993 is not rounded through a double.
        return node.text;
    case JsonKind::String:
        return JsonQuote(node.text, false);
    case JsonKind::Array: {
        std::string out = "[";
        for (size_t i = 0; i < node.items.size(); ++i) {
            if (i > 0)
                out += ',';
            out += compactText(node.items[i]);
        }
        return out + "]";
    }
    case JsonKind::Object: {
        std::string out = "{";
        for (size_t i = 0; i < node.members.size(); ++i) {
            if (i > 0)
                out += ',';
            out +=
                JsonQuote(node.members[i].first, false) + ":" + compactText(node.members[i].second);
        }
        return out + "}";
    }
    }
    return "null";
}

FieldReader::FieldReader(const JsonNode &node, std::string_view typeName)
    : node_(node), typeName_(typeName) {
    // null is accepted like an empty object and leaves the fields at their defaults; an array,
    // string, number or boolean is an error.
    if (node.kind != JsonKind::Object && node.kind != JsonKind::Null)
        fail(node.kind, typeName_);
}

const JsonNode *FieldReader::present(std::string_view key) const {
    if (!status_.ok() || node_.kind != JsonKind::Object)
        return nullptr;
    const JsonNode *v = node_.member(key);
    return v && !v->isNull() ? v : nullptr;
}

FieldReader &FieldReader::fail(JsonKind kind, std::string_view type) {
    // The first error stays, since it names the field type that really stopped the chain.
    if (status_.ok())
        status_ = Error("json: cannot unmarshal " + std::string(JsonKindName(kind)) +
                        " into Go value of type " + std::string(type));
    return *this;
}

FieldReader &FieldReader::text(std::string_view key, std::string &out) {
    if (const JsonNode *v = present(key))
        take(JsonToString(*v), out);
    return *this;
}

FieldReader &FieldReader::flag(std::string_view key, bool &out) {
    if (const JsonNode *v = present(key))
        take(JsonToBool(*v), out);
    return *this;
}

FieldReader &FieldReader::i64(std::string_view key, int64_t &out) {
    if (const JsonNode *v = present(key))
        take(JsonToInt(*v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                       "int64"),
             out);
    return *this;
}

FieldReader &FieldReader::i16(std::string_view key, int16_t &out) {
    if (const JsonNode *v = present(key)) {
        // Range-checked at full width before the cast: 40000 is refused instead of turning into
        // -25536.
        int64_t wide = 0;
        if (take(JsonToInt(*v, std::numeric_limits<int16_t>::min(),
                           std::numeric_limits<int16_t>::max(), "int16"),
                 wide))
            out = static_cast<int16_t>(wide);
    }
    return *this;
}

FieldReader &FieldReader::u64(std::string_view key, uint64_t &out) {
    if (const JsonNode *v = present(key))
        take(JsonToUint(*v, std::numeric_limits<uint64_t>::max(), "uint64"), out);
    return *this;
}

FieldReader &FieldReader::u64List(std::string_view key, std::vector<uint64_t> &out) {
    const JsonNode *v = present(key);
    if (!v)
        return *this;
    if (v->kind != JsonKind::Array)
        return fail(v->kind, "[]uint64");
    // Filled in place, so after an error the numbers read before it remain in out; the status
    // tells that they are incomplete.
    out.clear();
    for (const auto &item : v->items) {
        uint64_t n = 0;
        if (!take(JsonToUint(item, std::numeric_limits<uint64_t>::max(), "uint64"), n))
            break;
        out.push_back(n);
    }
    return *this;
}

FieldReader &FieldReader::bytes(std::string_view key, std::optional<std::string> &out) {
    if (const JsonNode *v = present(key)) {
        std::string text;
        std::string decoded;
        // Decoding runs only once the string has been read, and out is set after both succeed.
        if (take(JsonToString(*v), text) && take(Base64Decode(text), decoded))
            out = std::move(decoded);
    }
    return *this;
}

FieldReader &FieldReader::bytesList(std::string_view key,
                                    std::optional<std::vector<std::string>> &out) {
    const JsonNode *v = present(key);
    if (!v)
        return *this;
    if (v->kind != JsonKind::Array)
        return fail(v->kind, "[][]uint8");
    std::vector<std::string> list;
    for (const auto &item : v->items) {
        std::string text, decoded;
        if (item.isNull()) {
            // A null item becomes an empty entry, so the items after it keep their positions.
            list.emplace_back();
            continue;
        }
        if (!take(JsonToString(item), text) || !take(Base64Decode(text), decoded))
            return *this;
        list.push_back(std::move(decoded));
    }
    // Assigned only when the whole list is read, so an error leaves out unchanged.
    out = std::move(list);
    return *this;
}

FieldReader &FieldReader::raw(std::string_view key, std::string &out) {
    if (!status_.ok() || node_.kind != JsonKind::Object)
        return *this;
    // Looks the member up directly, because present would hide an explicit null, which has to come
    // through as text.
    if (const JsonNode *v = node_.member(key))
        out = compactText(*v);
    return *this;
}

} // namespace morvane::cloud::detail
