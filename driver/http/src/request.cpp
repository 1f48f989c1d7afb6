/*
 * Turns the text of an HTTP request into usable parts: it decodes and encodes percent escapes,
 * finds headers without regard to ASCII case, and picks single values out of a raw query. Paths
 * and query parts share one decoder, which differs between them only in how it reads "+". Request
 * objects are meant to be filled again, so Reuse empties them but keeps small buffers. The writer
 * helpers at the end find a deadline through nested writers and record a reply in memory.
 */
#include "morvane/http/request.h"

#include <algorithm>

#include "morvane/core/encoding.h"

namespace morvane::http {

const Error ErrNotSupported("feature not supported");

namespace {

// Folds only A-Z ('A' is 65, plus 32 gives 'a', 97), so the result does not depend on the locale.
// The size test must come first: std::equal is given no end for `b`.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// %XX escapes (and "+" as a blank for query parts) into `out`; false for a malformed escape.
bool unescapeInto(std::string_view s, bool plusIsBlank, std::string &out) {
    // `out` is emptied before `s` is read, so `s` must not be a view into `out`.
    out.clear();
    size_t plain = s.find_first_of(plusIsBlank ? "%+" : "%");
    if (plain == std::string_view::npos) {
        out.assign(s);
        return true;
    }
    // Decoding never makes the text longer, so this one reservation is enough.
    out.reserve(s.size());
    out.append(s.substr(0, plain));
    for (size_t i = plain; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // A digit past the end counts as -1, so a cut escape such as "%4" is refused. "%2F"
            // gives 2 * 16 + 15 = 47, which is '/'. On failure `out` keeps what was decoded so
            // far.
            int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
            int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                return false;
            out += char(hi * 16 + lo);
            // Skips both digits, so decoded text is not decoded again: "%2541" becomes "%41", not
            // "A".
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return true;
}

std::optional<std::string> unescape(std::string_view s, bool plusIsBlank) {
    std::string out;
    if (!unescapeInto(s, plusIsBlank, out))
        return std::nullopt;
    return out;
}

} // namespace

std::string Headers::Get(std::string_view name) const {
    const std::string *value = Find(name);
    return value ? *value : std::string();
}

// Returns the first field of that name, null when there is none. The pointer leads into fields_,
// so do not hold it across Add, Del or Set.
const std::string *Headers::Find(std::string_view name) const {
    for (const auto &[k, v] : fields_)
        if (sameName(k, name))
            return &v;
    return nullptr;
}

bool Headers::Has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const auto &f) { return sameName(f.first, name); });
}

// Every field of that name goes, whatever its case, and the new one lands at the end. `value` must
// not view a field being replaced: Del destroys it before Add copies.
void Headers::Set(std::string_view name, std::string_view value) {
    Del(name);
    Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
    std::erase_if(fields_, [&](const auto &f) { return sameName(f.first, name); });
}

std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key) {
    while (!rawQuery.empty()) {
        size_t amp = rawQuery.find('&');
        std::string_view pair = rawQuery.substr(0, amp);
        rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
        // A pair holding ';' is dropped whole: "a=1;b=2&c=3" has only the key c.
        if (pair.empty() || pair.find(';') != std::string_view::npos)
            continue;
        size_t eq = pair.find('=');
        auto name = unescape(pair.substr(0, eq), true);
        // A key without "=" is present with an empty value, which differs from the nullopt of a
        // missing key.
        auto value = unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
        // A malformed pair does not end the search: for key a, "a=%zz&a=1" gives "1".
        if (!name || !value)
            continue;
        if (*name == key)
            return value;
    }
    return std::nullopt;
}

std::string Request::Query(std::string_view key) const {
    return QueryValue(RawQuery, key).value_or("");
}

// For a body not read whole, the declared length counts if it is larger: 100 bytes read of a
// declared 5000 give 5000.
uint64_t Request::BodySize() const {
    if (BodyComplete || !ContentLength)
        return Body.size();
    return std::max<uint64_t>(Body.size(), *ContentLength);
}

std::optional<std::string> DecodePath(std::string_view escaped) { return unescape(escaped, false); }

bool DecodePath(std::string_view escaped, std::string &out) {
    return unescapeInto(escaped, false, out);
}

void Request::Reuse() {
    // Past this, a text's memory is not worth keeping for the next request.
    constexpr size_t kKept = 4 * 1024;
    auto clear = [](std::string &s) {
        // clear() keeps the capacity, so only the swap with a new string gives a large buffer
        // back.
        s.clear();
        if (s.capacity() > kKept)
            std::string().swap(s);
    };
    clear(Method);
    clear(Target);
    clear(Path);
    clear(RawQuery);
    Header.Clear();
    if (Header.fields().capacity() > 64)
        Header = Headers();
    clear(Body);
    BodyComplete = true;
    ContentLength.reset();
    // The addresses are those of the same connection; the contexts are set for each request
    // before its handler runs.
    deviceWork = nullptr;
}

std::string EscapePath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned, or one above 127 could index kHex below zero. Byte 195 gives 12
    // and 3, so "%C3". '%' is escaped too, while '/' stays and keeps the path's elements apart.
    for (unsigned char c : path) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

Status SetWriteDeadline(ResponseWriter &w, Context::TimePoint deadline) {
    // Goes from the outermost writer inwards. The first one that gives any answer decides, even if
    // that answer is an error.
    for (ResponseWriter *p = &w; p; p = p->Unwrap())
        if (auto moved = p->SetWriteDeadline(deadline))
            return *moved;
    return ErrNotSupported;
}

void RecordingWriter::WriteHeader(int s) {
    // Only the first call counts. Headers changed after it do not reach sentHeaders_.
    if (wroteHeader)
        return;
    wroteHeader = true;
    status = s;
    sentHeaders_ = headers;
}

Status RecordingWriter::Write(std::string_view data) {
    if (!wroteHeader)
        WriteHeader(200);
    // bodyBytes counts everything written, body keeps only what fits: with a limit of 10 and 8
    // held, 5 more bytes add 2 to body and bring bodyBytes to 13.
    bodyBytes += data.size();
    size_t room = body.size() < bodyLimit_ ? bodyLimit_ - body.size() : 0;
    body.append(data.substr(0, std::min(room, data.size())));
    return okStatus();
}

} // namespace morvane::http
