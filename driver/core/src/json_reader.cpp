/*
 * Reads JSON text as a stream of events or as a JsonNode tree, and converts nodes to C++ values
 * with range checks. The nlohmann parser does the tokenising; EventsSax passes its callbacks on to
 * a JsonEvents receiver and limits nesting, and TreeBuilder is the receiver that assembles trees.
 * Unlike a map, the tree keeps duplicate keys, and numbers stay as text until a converter is told
 * the wanted type. The functions for a first value find its end by a light scan, then let the
 * parser judge that part alone.
 */
#include "morvane/core/json_reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "morvane/core/text.h"

namespace morvane {

const char *JsonKindName(JsonKind kind) {
    switch (kind) {
    case JsonKind::Null:
        return "null";
    case JsonKind::Bool:
        return "bool";
    case JsonKind::Number:
        return "number";
    case JsonKind::String:
        return "string";
    case JsonKind::Array:
        return "array";
    case JsonKind::Object:
        return "object";
    }
    return "value";
}

JsonNode::~JsonNode() {
    // Nodes emptied by takeChildren leave here, which is what stops the recursion.
    if (items.empty() && members.empty())
        return;
    // Children move to a work list before their parent goes, so every node is destroyed
    // childless and the destructor never calls itself.
    std::vector<JsonNode> pending;
    auto takeChildren = [&pending](JsonNode &n) {
        for (auto &item : n.items)
            pending.push_back(std::move(item));
        for (auto &m : n.members)
            pending.push_back(std::move(m.second));
        n.items.clear();
        n.members.clear();
    };
    takeChildren(*this);
    while (!pending.empty()) {
        // Moved out before pop_back: takeChildren appends to pending, which may reallocate, so a
        // reference into it would not survive.
        JsonNode n = std::move(pending.back());
        pending.pop_back();
        takeChildren(n);
    }
}

// The last match wins, and an exact match has no priority over one that differs in case: with a =
// 1 followed by A = 2, member("a") gives 2 while exactMember("a") gives 1. Null when nothing
// matches.
const JsonNode *JsonNode::member(std::string_view name) const {
    const JsonNode *found = nullptr;
    for (const auto &[k, v] : members)
        if (k == name || equalFold(k, name))
            found = &v;
    return found;
}

const JsonNode *JsonNode::exactMember(std::string_view name) const {
    const JsonNode *found = nullptr;
    for (const auto &[k, v] : members)
        if (k == name)
            found = &v;
    return found;
}

// Keys are compared exactly, so "a" and "A" are not duplicates. Each object has its own set: a key
// may occur again in a nested object. The views point into members, which does not change
// meanwhile.
bool JsonNode::hasDuplicateKeys() const {
    if (kind == JsonKind::Object) {
        std::set<std::string_view> seen;
        for (const auto &[k, v] : members) {
            if (!seen.insert(k).second)
                return true;
            if (v.hasDuplicateKeys())
                return true;
        }
    }
    for (const auto &item : items)
        if (item.hasDuplicateKeys())
            return true;
    return false;
}

namespace {

// Builds JsonNode trees from a text's events, keeping duplicates and literals.
class TreeBuilder : public JsonEvents {
public:
    // Set when the outermost value is complete; until then it is a default node.
    JsonNode root;

    Status scalar(JsonNode value) override { return add(std::move(value)); }
    Status startObject() override { return open(JsonKind::Object); }
    Status key(std::string k) override {
        pendingKey_ = std::move(k);
        return okStatus();
    }
    Status endObject() override { return close(); }
    Status startArray() override { return open(JsonKind::Array); }
    Status endArray() override { return close(); }

private:
    std::vector<JsonNode> stack_;
    // The key under which each open container will be stored, parallel to stack_: both are pushed
    // in open and popped in close.
    std::vector<std::string> keys_;
    std::string pendingKey_;

    Status add(JsonNode n) {
        if (stack_.empty()) {
            root = std::move(n);
            return okStatus();
        }
        JsonNode &top = stack_.back();
        // The key event came just before this value, so pendingKey_ names it. Arrays ignore the
        // key.
        if (top.kind == JsonKind::Object)
            top.members.emplace_back(std::move(pendingKey_), std::move(n));
        else
            top.items.push_back(std::move(n));
        return okStatus();
    }
    // Keys inside the container overwrite pendingKey_, so its own key is put aside first. For
    // {"a":{"b":1}} the inner open saves "a", "b" is used for 1, and close brings "a" back before
    // adding the inner object to the outer one.
    Status open(JsonKind kind) {
        keys_.push_back(std::move(pendingKey_));
        stack_.push_back(JsonNode{kind});
        return okStatus();
    }
    Status close() {
        JsonNode n = std::move(stack_.back());
        stack_.pop_back();
        pendingKey_ = std::move(keys_.back());
        keys_.pop_back();
        return add(std::move(n));
    }
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds where the first JSON value of a text ends (the text is known to start with a value
// once white space is skipped); gives npos when no complete value is found.
size_t firstValueEnd(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isJsonSpace(s[i]))
        ++i;
    if (i == s.size())
        return std::string_view::npos;
    char c = s[i];
    if (c == '{' || c == '[') {
        // Braces and brackets share one counter; whether they pair up properly is left to the
        // parser. Those inside strings are skipped, so {"a":"}"} ends at 9, not at 7.
        int depth = 0;
        bool inString = false;
        for (; i < s.size(); ++i) {
            char ch = s[i];
            if (inString) {
                // Steps over the escaped character, so an escaped quote does not end the string.
                if (ch == '\\')
                    ++i;
                else if (ch == '"')
                    inString = false;
                continue;
            }
            if (ch == '"')
                inString = true;
            else if (ch == '{' || ch == '[')
                ++depth;
            else if (ch == '}' || ch == ']') {
                if (--depth == 0)
                    return i + 1;
            }
        }
        return std::string_view::npos;
    }
    if (c == '"') {
        for (++i; i < s.size(); ++i) {
            if (s[i] == '\\')
                ++i;
            else if (s[i] == '"')
                return i + 1;
        }
        return std::string_view::npos;
    }
    // A literal or a number: up to the next delimiter.
    while (i < s.size() && !isJsonSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}' &&
           s[i] != '{' && s[i] != '[' && s[i] != '"')
        ++i;
    return i;
}

// The text with every byte that is not part of a valid UTF-8 character, inside a string,
// replaced by U+FFFD (one for each such byte); none when the text needs no repair. Bytes
// outside strings stay: they are a syntax error either way.
std::optional<std::string> withValidStrings(std::string_view s) {
    if (isValidUtf8(s))
        return std::nullopt;
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    bool inString = false;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (!inString) {
            inString = c == '"';
            out += s[i++];
            continue;
        }
        // The escaped byte is copied along, so an escaped quote does not look like the end of the
        // string. A byte of 0x80 or more is left for the next round, where it is checked like the
        // others.
        if (c == '\\') {
            out += s[i++];
            if (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80)
                out += s[i++];
            continue;
        }
        if (c == '"')
            inString = false;
        if (c < 0x80) {
            out += s[i++];
            continue;
        }
        size_t len = utf8CharLength(s, i);
        // Only this one byte is replaced and the scan resumes at the next, so a cut-off character
        // of two bytes gives two replacements.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

// A parser's refusal: the library's texts start with "[json.exception.parse_error.101] "; what
// follows is kept.
Error parserError(std::string msg) {
    auto p = msg.find("] ");
    if (p != std::string::npos)
        msg = msg.substr(p + 2);
    return Error("json: " + msg);
}

// Hands the library's SAX events on as JsonEvents, within the nesting limit; the first failure
// of an event stops the parse and is kept.
class EventsSax : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit EventsSax(JsonEvents &events) : events_(events) {}
    // Two channels for failure: failed holds the receiver's own error and is returned unchanged,
    // while error holds the text of a parser or nesting failure, which gets the "json: " prefix.
    std::optional<Error> failed;
    std::string error;

    bool null() override { return scalar(JsonNode{JsonKind::Null}); }
    bool boolean(bool v) override {
        JsonNode n{JsonKind::Bool};
        n.boolean = v;
        return scalar(std::move(n));
    }
    bool number_integer(number_integer_t v) override { return number(std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return number(std::to_string(v)); }
    // Passes the source text on, not the converted double, so "1.50" keeps its digits. Integers
    // too large for 64 bits also arrive here and keep theirs.
    bool number_float(number_float_t, const string_t &s) override { return number(s); }
    bool string(string_t &v) override {
        JsonNode n{JsonKind::String};
        n.text = std::move(v);
        return scalar(std::move(n));
    }
    bool binary(binary_t &) override { return false; }
    // The nesting check comes first, so a container beyond the limit is never announced to the
    // receiver.
    bool start_object(std::size_t) override { return open() && ok(events_.startObject()); }
    bool key(string_t &k) override { return ok(events_.key(std::move(k))); }
    bool end_object() override {
        --depth_;
        return ok(events_.endObject());
    }
    bool start_array(std::size_t) override { return open() && ok(events_.startArray()); }
    bool end_array() override {
        --depth_;
        return ok(events_.endArray());
    }
    bool parse_error(std::size_t, const std::string &,
                     const nlohmann::detail::exception &ex) override {
        error = ex.what();
        return false;
    }

private:
    // Returning false is how a SAX handler tells the library to stop.
    bool ok(Status s) {
        if (!s.ok())
            failed = s.error();
        return s.ok();
    }
    bool scalar(JsonNode n) { return ok(events_.scalar(std::move(n))); }
    bool number(std::string literal) {
        JsonNode n{JsonKind::Number};
        n.text = std::move(literal);
        return scalar(std::move(n));
    }
    bool open() {
        // depth_ counts the containers now open, so exactly kJsonMaxDepth levels are accepted.
        if (depth_ >= kJsonMaxDepth) {
            error = "exceeded max depth of " + std::to_string(kJsonMaxDepth) +
                    " nested arrays and objects";
            return false;
        }
        ++depth_;
        return true;
    }

    JsonEvents &events_;
    std::size_t depth_ = 0;
};

// Reads a text that holds exactly one value as events; with Replace, bytes inside its strings
// that are not UTF-8 are read as U+FFFD.
Status streamWhole(std::string_view original, JsonEvents &events,
                   InvalidUtf8 strings = InvalidUtf8::Refuse) {
    // Owns the repaired copy that text may point into, so it has to live until the parse is over.
    std::optional<std::string> repaired;
    if (strings == InvalidUtf8::Replace)
        repaired = withValidStrings(original);
    std::string_view text = repaired ? std::string_view(*repaired) : original;
    EventsSax sax(events);
    // The library insists on reading to the end, so anything but white space after the value is an
    // error. Events sent before a failure have already reached the receiver.
    if (nlohmann::json::sax_parse(text.begin(), text.end(), &sax))
        return okStatus();
    // The parse also reports false when the receiver stopped it, so its error is looked at before
    // the parser's text.
    if (sax.failed)
        return *sax.failed;
    return parserError(sax.error);
}

// The tree is handed out on success alone; TRY returns the error and the half-built tree is
// dropped.
Result<JsonNode> parseWhole(std::string_view text, InvalidUtf8 strings) {
    TreeBuilder b;
    TRY(streamWhole(text, b, strings));
    return std::move(b.root);
}

// Numbers are quoted with their text, other kinds by name: "json: cannot unmarshal number 300 into
// Go value of type uint8".
Error unmarshalError(const JsonNode &node, std::string_view typeName) {
    std::string what =
        node.kind == JsonKind::Number ? "number " + node.text : JsonKindName(node.kind);
    return Error("json: cannot unmarshal " + what + " into Go value of type " +
                 std::string(typeName));
}

} // namespace

Result<JsonNode> ParseJson(std::string_view text, InvalidUtf8 strings) {
    return parseWhole(text, strings);
}

// For "1 2" this gives the value 1 and the rest " 2". The rest is a view into the caller's text,
// which must outlive it, and it is not checked here.
Result<FirstJsonValue> ParseFirstJson(std::string_view text, InvalidUtf8 strings) {
    size_t end = firstValueEnd(text);
    if (end == std::string_view::npos) {
        // Let the parser describe what is wrong (unexpected end, bad token).
        auto r = parseWhole(text, strings);
        if (!r.ok())
            return r.error();
        // Reached if the scan found no end but the parser accepted the text; the call still has to
        // fail, as there is no position to split at.
        return Error("json: unexpected end of JSON input");
    }
    // The cut is made in the original text and any repair happens within the part, so the longer
    // replacement bytes do not shift the start of the rest.
    auto r = parseWhole(text.substr(0, end), strings);
    if (!r.ok())
        return r.error();
    return FirstJsonValue{std::move(r).value(), text.substr(end)};
}

// Works like ParseFirstJson but builds no tree and does not tell where the value ended. On an
// error the receiver may already have seen some events and must discard what it made of them.
Status StreamFirstJson(std::string_view text, JsonEvents &events, InvalidUtf8 strings) {
    size_t end = firstValueEnd(text);
    if (end == std::string_view::npos) {
        // Let the parser describe what is wrong (unexpected end, bad token).
        TRY(streamWhole(text, events, strings));
        return Error("json: unexpected end of JSON input");
    }
    return streamWhole(text.substr(0, end), events, strings);
}

// An empty optional means the text was valid already and can be used as it stands, without a copy.
std::optional<std::string> WithValidUtf8Strings(std::string_view text) {
    return withValidStrings(text);
}

// Like the other converters it expects the exact kind: null, 0 and "true" as a string are errors.
Result<bool> JsonToBool(const JsonNode &node) {
    if (node.kind != JsonKind::Bool)
        return unmarshalError(node, "bool");
    return node.boolean;
}

Result<std::string> JsonToString(const JsonNode &node) {
    if (node.kind != JsonKind::String)
        return unmarshalError(node, "string");
    return node.text;
}

Result<double> JsonToDouble(const JsonNode &node) {
    if (node.kind != JsonKind::Number)
        return unmarshalError(node, "float64");
    double v = 0;
    auto r = std::from_chars(node.text.data(), node.text.data() + node.text.size(), v);
    // A number beyond the range of double, such as 1e999, is an error and not infinity.
    if (r.ec != std::errc() || std::isinf(v))
        return unmarshalError(node, "float64");
    return v;
}

Result<int64_t> JsonToInt(const JsonNode &node, int64_t min, int64_t max,
                          std::string_view typeName) {
    if (node.kind != JsonKind::Number)
        return unmarshalError(node, typeName);
    int64_t v = 0;
    const char *b = node.text.data();
    const char *e = b + node.text.size();
    auto r = std::from_chars(b, e, v);
    // Stopping before the end means a fraction or exponent, so "1.0" and "1e3" are refused
    // although their values are whole. Both limits are inclusive: with max 255, 255 passes and 256
    // fails.
    if (r.ec != std::errc() || r.ptr != e || v < min || v > max)
        return unmarshalError(node, typeName);
    return v;
}

Result<uint64_t> JsonToUint(const JsonNode &node, uint64_t max, std::string_view typeName) {
    if (node.kind != JsonKind::Number)
        return unmarshalError(node, typeName);
    uint64_t v = 0;
    const char *b = node.text.data();
    const char *e = b + node.text.size();
    // Any leading minus is refused, so "-0" fails just as "-5" does.
    if (b != e && *b == '-')
        return unmarshalError(node, typeName);
    auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e || v > max)
        return unmarshalError(node, typeName);
    return v;
}

} // namespace morvane
