// Reading and writing the fields of the cloud records: the omission of empty keys on writing,
// and on reading the rules of the protocol's decoder (unknown keys ignored, a missing key or a
// null leaves the zero value, names match without regard to letter case, a value of the wrong
// type fails the whole record).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/core/json.h"
#include "morvane/core/json_reader.h"
#include "morvane/core/result.h"

namespace morvane::cloud::detail {

// A byte field: its Base64 text, or null when absent.
Json bytesJson(const std::optional<std::string> &bytes);
// A byte list: an array of Base64 texts, or null when absent.
Json bytesListJson(const std::optional<std::vector<std::string>> &list);

// Builds an object in key order, leaving out the keys marked as omitted when empty.
class ObjectWriter {
public:
    ObjectWriter &put(std::string key, Json value) {
        obj_.emplace_back(std::move(key), std::move(value));
        return *this;
    }
    template <class T> ObjectWriter &putUnlessEmpty(std::string key, const T &value) {
        if (!(value == T{}))
            put(std::move(key), Json(value));
        return *this;
    }
    Json done() { return Json(std::move(obj_)); }

private:
    JsonObject obj_;
};

// The compact text of a parsed value (numbers as written).
std::string compactText(const JsonNode &node);

// Reads the members of one record object.
class FieldReader {
public:
    // `typeName` names the record in decoder errors ("cloud.Receipt").
    FieldReader(const JsonNode &node, std::string_view typeName);

    // The record itself is neither an object nor null.
    Status status() const { return status_; }

    FieldReader &text(std::string_view key, std::string &out);
    FieldReader &flag(std::string_view key, bool &out);
    FieldReader &i64(std::string_view key, int64_t &out);
    FieldReader &i16(std::string_view key, int16_t &out);
    FieldReader &u64(std::string_view key, uint64_t &out);
    FieldReader &u64List(std::string_view key, std::vector<uint64_t> &out);
    FieldReader &bytes(std::string_view key, std::optional<std::string> &out);
    FieldReader &bytesList(std::string_view key, std::optional<std::vector<std::string>> &out);
    // The raw JSON text of a value; empty for a missing key (null is kept as "null").
    FieldReader &raw(std::string_view key, std::string &out);
    template <class T> FieldReader &record(std::string_view key, T &out) {
        if (const JsonNode *v = present(key))
            take(T::decode(*v), out);
        return *this;
    }
    template <class T> FieldReader &optionalRecord(std::string_view key, std::optional<T> &out) {
        if (const JsonNode *v = present(key)) {
            T value;
            if (take(T::decode(*v), value))
                out = std::move(value);
        }
        return *this;
    }
    template <class T> FieldReader &list(std::string_view key, std::vector<T> &out) {
        const JsonNode *v = present(key);
        if (!v)
            return *this;
        if (v->kind != JsonKind::Array)
            return fail(v->kind, "[]" + std::string(key));
        out.clear();
        for (const auto &item : v->items) {
            T value;
            if (!take(T::decode(item), value))
                break;
            out.push_back(std::move(value));
        }
        return *this;
    }

    // The first failure, else `value`.
    template <class T> Result<T> finish(T value) const {
        if (!status_.ok())
            return status_.error();
        return value;
    }

private:
    const JsonNode *present(std::string_view key) const;
    template <class T, class U> bool take(Result<T> r, U &out) {
        if (!status_.ok())
            return false;
        if (!r.ok()) {
            status_ = r.error();
            return false;
        }
        out = std::move(*r);
        return true;
    }
    FieldReader &fail(JsonKind kind, std::string_view type);

    const JsonNode &node_;
    std::string typeName_;
    Status status_;
};

} // namespace morvane::cloud::detail
