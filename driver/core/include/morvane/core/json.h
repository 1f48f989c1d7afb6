// JSON values in declared key order and the writer with the system's output rules:
// <, >, &, U+2028 and U+2029 escaped; invalid UTF-8 written as U+FFFD; floats in the shortest
// round-trip form without exponent between 1e-6 and 1e21; integers as integers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morvane/core/result.h"

namespace morvane {

class Json;
using JsonArray = std::vector<Json>;
// An object keeps its keys in the order they were set.
using JsonObject = std::vector<std::pair<std::string, Json>>;

class Json {
public:
    struct Null {
        bool operator==(const Null &) const = default;
    };
    using Variant =
        std::variant<Null, bool, int64_t, uint64_t, double, std::string, JsonArray, JsonObject>;

    Json() : v_(Null{}) {}
    Json(std::nullptr_t) : v_(Null{}) {}
    Json(bool b) : v_(b) {}
    Json(int i) : v_(int64_t{i}) {}
    Json(long i) : v_(int64_t{i}) {}
    Json(long long i) : v_(int64_t{i}) {}
    Json(unsigned u) : v_(uint64_t{u}) {}
    Json(unsigned long u) : v_(uint64_t{u}) {}
    Json(unsigned long long u) : v_(uint64_t{u}) {}
    Json(double d) : v_(d) {}
    Json(const char *s) : v_(std::string(s)) {}
    Json(std::string s) : v_(std::move(s)) {}
    Json(std::string_view s) : v_(std::string(s)) {}
    Json(JsonArray a) : v_(std::move(a)) {}
    Json(JsonObject o) : v_(std::move(o)) {}

    static Json array(JsonArray items = {}) { return Json(std::move(items)); }
    static Json object(JsonObject members = {}) { return Json(std::move(members)); }

    bool isNull() const { return std::holds_alternative<Null>(v_); }
    bool isObject() const { return std::holds_alternative<JsonObject>(v_); }
    bool isArray() const { return std::holds_alternative<JsonArray>(v_); }
    bool isString() const { return std::holds_alternative<std::string>(v_); }
    const Variant &variant() const { return v_; }
    Variant &variant() { return v_; }

    // Object access: set replaces an existing key in place, else appends.
    Json &set(std::string key, Json value);
    const Json *find(std::string_view key) const;
    bool erase(std::string_view key);
    // Appends to an array.
    Json &push(Json value);

    const JsonObject &members() const { return std::get<JsonObject>(v_); }
    JsonObject &members() { return std::get<JsonObject>(v_); }
    const JsonArray &items() const { return std::get<JsonArray>(v_); }
    JsonArray &items() { return std::get<JsonArray>(v_); }
    const std::string &str() const { return std::get<std::string>(v_); }

    bool operator==(const Json &other) const = default;

private:
    Variant v_;
};

struct JsonWriteOptions {
    // "" for the compact form, " " or "  " for one or two blanks per level.
    std::string indent;
    // Sorts object keys in ascending byte order (event lines).
    bool sortKeys = false;
    // Escapes <, > and & as \u003c, \u003e, \u0026.
    bool escapeHtml = true;
};

// Encodes a value; fails only for a float that has no JSON form (NaN, infinities).
Result<std::string> WriteJson(const Json &value, const JsonWriteOptions &options = {});
// The quoted JSON form of one text.
std::string JsonQuote(std::string_view s, bool escapeHtml = true);
// The JSON form of one float ("19", "100.01", "1e+21", "1e-7"); fails for NaN and infinities.
Result<std::string> JsonNumber(double v);

} // namespace morvane
