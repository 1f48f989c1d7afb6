/*
 * Edits Json values in place and writes them out as text. Objects are lists of key and value pairs
 * that keep insertion order and are searched from the front, so lookups take time in proportion to
 * their size. WriteJson hands the value to a Writer, which recurses through it and appends to one
 * string, using appendQuoted for keys and strings and JsonNumber for doubles. A number that JSON
 * cannot express makes the whole result an error.
 */
#include "morvane/core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "morvane/core/text.h"

namespace morvane {

// A value that is not an object is replaced by an empty one, losing what it held. An existing key
// keeps its place and gets the new value. Use the returned reference before the next change to
// this object, which may move the members.
Json &Json::set(std::string key, Json value) {
    if (!isObject())
        v_ = JsonObject{};
    auto &m = members();
    for (auto &[k, v] : m)
        if (k == key) {
            v = std::move(value);
            return v;
        }
    m.emplace_back(std::move(key), std::move(value));
    return m.back().second;
}

// Null means that the key is absent or that this is no object; a key holding JSON null gives a
// pointer to that null value.
const Json *Json::find(std::string_view key) const {
    if (!isObject())
        return nullptr;
    for (const auto &[k, v] : members())
        if (k == key)
            return &v;
    return nullptr;
}

bool Json::erase(std::string_view key) {
    if (!isObject())
        return false;
    auto &m = members();
    auto it = std::find_if(m.begin(), m.end(), [&](const auto &kv) { return kv.first == key; });
    if (it == m.end())
        return false;
    m.erase(it);
    return true;
}

// As with set, a value of another kind is discarded and becomes an empty array first.
Json &Json::push(Json value) {
    if (!isArray())
        v_ = JsonArray{};
    items().push_back(std::move(value));
    return items().back();
}

namespace {

const char *kHex = "0123456789abcdef";

// Walks the bytes and advances i on each path: ASCII is copied or escaped, whole UTF-8 characters
// are copied, and a byte belonging to no valid character becomes the escape for U+FFFD, so the
// output is valid UTF-8 whatever the input.
void appendQuoted(std::string &out, std::string_view s, bool escapeHtml) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20 || (escapeHtml && (c == '<' || c == '>' || c == '&'))) {
                switch (c) {
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                }
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // Find the length of a valid UTF-8 sequence starting here.
        size_t len = 0;
        std::string_view rest = s.substr(i, 4);
        // The start of a longer character is not valid by itself, so the first length that passes
        // is exactly one character. The two bytes C3 A9 pass at n = 2.
        for (size_t n = 2; n <= 4 && n <= rest.size(); ++n) {
            if (isValidUtf8(rest.substr(0, n))) {
                len = n;
                break;
            }
        }
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        std::string_view rune = s.substr(i, len);
        // U+2028 and U+2029 are legal in JSON strings but ended a line in older JavaScript, so
        // they are escaped whatever escapeHtml says.
        if (rune == "\xE2\x80\xA8") {
            out += "\\u2028";
        } else if (rune == "\xE2\x80\xA9") {
            out += "\\u2029";
        } else {
            out.append(rune);
        }
        i += len;
    }
    out += '"';
}

struct Writer {
    // A reference: the options must outlive the Writer.
    const JsonWriteOptions &opt;
    std::string out;
    // Holds the first failure. Writing goes on after it, but WriteJson then drops the partial
    // text.
    std::optional<Error> failure;

    // An empty indent means compact output, with no line breaks at all.
    void newline(int depth) {
        if (opt.indent.empty())
            return;
        out += '\n';
        for (int i = 0; i < depth; ++i)
            out += opt.indent;
    }

    // depth is the level of the value itself: children are indented one deeper and the closing
    // bracket returns to depth. Each nesting level costs one level of recursion.
    void write(const Json &v, int depth) {
        std::visit(
            [&](const auto &x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, Json::Null>) {
                    out += "null";
                } else if constexpr (std::is_same_v<T, bool>) {
                    out += x ? "true" : "false";
                } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
                    out += std::to_string(x);
                } else if constexpr (std::is_same_v<T, double>) {
                    auto r = JsonNumber(x);
                    if (!r.ok()) {
                        if (!failure)
                            failure = r.error();
                        return;
                    }
                    out += r.value();
                } else if constexpr (std::is_same_v<T, std::string>) {
                    appendQuoted(out, x, opt.escapeHtml);
                } else if constexpr (std::is_same_v<T, JsonArray>) {
                    // Empty containers stay on one line even when indenting.
                    if (x.empty()) {
                        out += "[]";
                        return;
                    }
                    out += '[';
                    for (size_t i = 0; i < x.size(); ++i) {
                        if (i)
                            out += ',';
                        newline(depth + 1);
                        write(x[i], depth + 1);
                    }
                    newline(depth);
                    out += ']';
                } else {
                    if (x.empty()) {
                        out += "{}";
                        return;
                    }
                    // Sorting pointers leaves the value untouched and copies no members. The
                    // stable sort keeps equal keys in their stored order.
                    std::vector<const std::pair<std::string, Json> *> order;
                    for (const auto &kv : x)
                        order.push_back(&kv);
                    if (opt.sortKeys)
                        std::stable_sort(order.begin(), order.end(),
                                         [](auto *a, auto *b) { return a->first < b->first; });
                    out += '{';
                    for (size_t i = 0; i < order.size(); ++i) {
                        if (i)
                            out += ',';
                        newline(depth + 1);
                        appendQuoted(out, order[i]->first, opt.escapeHtml);
                        out += opt.indent.empty() ? ":" : ": ";
                        write(order[i]->second, depth + 1);
                    }
                    newline(depth);
                    out += '}';
                }
            },
            v.variant());
    }
};

} // namespace

Result<std::string> JsonNumber(double v) {
    if (std::isnan(v) || std::isinf(v))
        return Error("json: unsupported value: " + floatText(v));
    double a = std::fabs(v);
    char buf[64];
    std::to_chars_result r;
    // Zero is excluded because it is below 1e-6 yet must be written plainly. 1e20 is written out
    // in full, 1e21 as "1e+21". These bounds also keep the fixed form well within buf.
    bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    if (exp)
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    else
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (exp) {
        // to_chars writes e+21 / e-07; the JSON form is e+21 / e-7.
        auto e = s.find('e');
        std::string mant = s.substr(0, e);
        // The scientific form has a sign right after the 'e' and at least two digits, so both
        // positions exist. For 1e-07 the digits "07" become "7"; the loop leaves at least one
        // digit.
        char sign = s[e + 1];
        std::string digits = s.substr(e + 2);
        while (digits.size() > 1 && digits[0] == '0')
            digits.erase(0, 1);
        s = mant + "e" + sign + digits;
    }
    if (s == "-0")
        s = "-0";
    return s;
}

std::string JsonQuote(std::string_view s, bool escapeHtml) {
    std::string out;
    appendQuoted(out, s, escapeHtml);
    return out;
}

Result<std::string> WriteJson(const Json &value, const JsonWriteOptions &options) {
    Writer w{options, {}, {}};
    w.write(value, 0);
    if (w.failure)
        return *w.failure;
    // w is about to go, so its text is moved into the result instead of copied.
    return std::move(w.out);
}

} // namespace morvane
