// Strict JSON reading: a parsed tree that keeps member order, duplicate keys and the literal
// text of numbers, so callers can refuse a wrong type, a fraction for an integer, a negative
// number for an unsigned field or a number out of range. Key lookup ignores ASCII letter case.
// Input nested deeper than kJsonMaxDepth arrays and objects is refused, so that no outside
// document can make a walk over the tree run out of stack.
#pragma once

#include <cstddef>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/core/result.h"

namespace morvane {

enum class JsonKind { Null, Bool, Number, String, Array, Object };

// The kind's name in decoder messages: "null", "bool", "number", "string", "array", "object".
const char *JsonKindName(JsonKind kind);

// The deepest nesting of arrays and objects a parsed text may have; a real document of the
// driver (configuration, receipt, request body) stays below ten levels.
inline constexpr std::size_t kJsonMaxDepth = 512;

struct JsonMember;

struct JsonNode {
    JsonNode();
    explicit JsonNode(JsonKind k);
    JsonNode(const JsonNode &);
    JsonNode(JsonNode &&) noexcept;
    JsonNode &operator=(const JsonNode &);
    JsonNode &operator=(JsonNode &&) noexcept;
    // Frees the tree level by level without recursion, however deep it is.
    ~JsonNode();

    JsonKind kind = JsonKind::Null;
    bool boolean = false;
    // A string's value, or a number's literal text as written ("12", "1.50", "1e3").
    std::string text;
    std::vector<JsonNode> items;
    std::vector<JsonMember> members;

    bool isNull() const { return kind == JsonKind::Null; }
    // The member for a field name: the last member whose key equals `name` exactly or ignoring
    // ASCII letter case (a decoder meets the keys in order and the last one wins); nullptr when
    // there is none.
    const JsonNode *member(std::string_view name) const;
    // The last member whose key equals `name` exactly.
    const JsonNode *exactMember(std::string_view name) const;
    // True when an object at any depth holds the same key twice.
    bool hasDuplicateKeys() const;
};

// One key and value of an object, in the order of the text.
struct JsonMember {
    std::string first;
    JsonNode second;
    JsonMember() = default;
    JsonMember(std::string key, JsonNode value) : first(std::move(key)), second(std::move(value)) {}
};

// Defined once JsonMember is complete.
inline JsonNode::JsonNode() = default;
inline JsonNode::JsonNode(JsonKind k) : kind(k) {}
inline JsonNode::JsonNode(const JsonNode &) = default;
inline JsonNode::JsonNode(JsonNode &&) noexcept = default;
inline JsonNode &JsonNode::operator=(const JsonNode &) = default;
inline JsonNode &JsonNode::operator=(JsonNode &&) noexcept = default;

// What a parser does with bytes inside a string that are not UTF-8: refuse the text, or read
// each such byte as U+FFFD, as the decoders of the HTTP API's peers do (shop software often
// writes CP1250). Bytes outside strings are a syntax error either way.
enum class InvalidUtf8 { Refuse, Replace };

// Parses a text that holds exactly one JSON value (white space around it is allowed). Both
// parsers refuse a text nested deeper than kJsonMaxDepth with a "json: " error.
Result<JsonNode> ParseJson(std::string_view text, InvalidUtf8 strings = InvalidUtf8::Refuse);

// Parses the first JSON value of a text and gives what follows it unread.
struct FirstJsonValue {
    JsonNode value;
    std::string_view rest;
};
Result<FirstJsonValue> ParseFirstJson(std::string_view text,
                                      InvalidUtf8 strings = InvalidUtf8::Refuse);

// A JSON text read as a stream of events instead of a tree, for documents that may be too large
// to hold whole: scalars come as nodes (so that the strict conversions below apply to them),
// containers as their start and end, each member's key before its value. An event that fails
// ends the reading with its error.
class JsonEvents {
public:
    virtual ~JsonEvents() = default;
    // null, a boolean, a number (its literal) or a string.
    virtual Status scalar(JsonNode value) = 0;
    virtual Status startObject() = 0;
    virtual Status key(std::string key) = 0;
    virtual Status endObject() = 0;
    virtual Status startArray() = 0;
    virtual Status endArray() = 0;
};

// Reads the first JSON value of a text as ParseFirstJson does (the same refusals, nesting
// included), handing its events to `events` without building it.
Status StreamFirstJson(std::string_view text, JsonEvents &events,
                       InvalidUtf8 strings = InvalidUtf8::Refuse);

// The text with every byte inside a string that is not part of a UTF-8 character read as U+FFFD
// (what InvalidUtf8::Replace parses); none when the text needs no repair. For a text read more
// than once, so that it is repaired once.
std::optional<std::string> WithValidUtf8Strings(std::string_view text);

// Strict conversions. Errors read "json: cannot unmarshal <kind or literal> into Go value of
// type <type>" so that callers can wrap them with the field they decode.
Result<bool> JsonToBool(const JsonNode &node);
Result<std::string> JsonToString(const JsonNode &node);
Result<double> JsonToDouble(const JsonNode &node);
// Integers: the literal must be a whole number within [min, max]; typeName names the target in
// the error ("int", "int64", "uint16", ...).
Result<int64_t> JsonToInt(const JsonNode &node, int64_t min, int64_t max,
                          std::string_view typeName);
Result<uint64_t> JsonToUint(const JsonNode &node, uint64_t max, std::string_view typeName);

} // namespace morvane
