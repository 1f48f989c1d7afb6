/*
 * Builds and takes apart the tab-separated text of device commands: an answer is a code plus
 * fields, a request is split into fields and its numbers are parsed strictly.
 */
#include "devsim/store/answer.h"

#include <charconv>

#include <fmt/format.h>

namespace devsim::store {

// The parameter number is padded to two digits, so 3 gives "-112103".
std::string syntaxErrorCode(int parameter) { return fmt::format("-1121{:02d}", parameter); }
std::string badValueCode(int parameter) { return fmt::format("-1122{:02d}", parameter); }

// A tab also follows the last value, and the code alone still ends in one.
std::string Answer::datecsData() const {
    std::string out = code;
    out += '\t';
    for (const auto &f : fields) {
        out += f;
        out += '\t';
    }
    return out;
}

Answer Answer::accept(std::vector<std::string> fields) {
    Answer a;
    a.fields = std::move(fields);
    return a;
}

Answer Answer::refuse(std::string_view code) {
    Answer a;
    a.code = std::string(code);
    return a;
}

// Empty fields inside are kept, but a trailing tab opens no new one: "0\t\tA\t" gives "0", "" and
// "A".
std::vector<std::string> splitFields(std::string_view data) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < data.size()) {
        size_t tab = data.find('\t', start);
        if (tab == std::string_view::npos) {
            out.emplace_back(data.substr(start));
            break;
        }
        out.emplace_back(data.substr(start, tab - start));
        start = tab + 1;
    }
    return out;
}

// The whole text must be digits that fit 64 bits; "", "+5" and "12a" give no value.
std::optional<uint64_t> parseUnsigned(std::string_view s) {
    uint64_t v = 0;
    if (s.empty())
        return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

} // namespace devsim::store
