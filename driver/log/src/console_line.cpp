// The console form of a record.
#include <algorithm>
#include <map>

#include "morvane/core/text.h"
#include "morvane/log/log.h"

namespace morvane {
namespace {

constexpr std::string_view kTimeKey = "tm";
constexpr std::string_view kLevelKey = "lvl";
constexpr std::string_view kMessageKey = "msg";
constexpr std::string_view kErrorKey = "error";

constexpr int kRed = 31;
constexpr int kGreen = 32;
constexpr int kYellow = 33;
constexpr int kMagenta = 35;
constexpr int kCyan = 36;
constexpr int kDarkGray = 90;
constexpr int kBold = 1;

void appendColoured(std::string &out, std::string_view text, int colour, bool colours) {
    if (!colours) {
        out.append(text);
        return;
    }
    out.append("\x1b[").append(std::to_string(colour)).append("m");
    out.append(text);
    out.append("\x1b[0m");
}

struct LevelLook {
    std::string_view letters;
    int colour;
    bool bold;
};

LevelLook levelLook(LogLevel level) {
    switch (level) {
    case LogLevel::Debug:
        return {"DBG", kYellow, false};
    case LogLevel::Info:
        return {"INF", kGreen, false};
    case LogLevel::Warn:
        return {"WRN", kRed, false};
    case LogLevel::Error:
        return {"ERR", kRed, true};
    case LogLevel::Fatal:
        return {"FTL", kMagenta, true};
    }
    return {"???", kBold, false};
}

// Texts that hold a blank, a control character, a byte outside printable ASCII, a backslash
// or a double quote are quoted.
bool needsQuote(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c <= ' ' || c > '~' || c == '\\' || c == '"';
    });
}

std::string valueText(const Json &value) {
    if (value.isString()) {
        const std::string &s = value.str();
        return needsQuote(s) ? quote(s) : s;
    }
    JsonWriteOptions options;
    auto json = WriteJson(value, options);
    return json ? std::move(json).value() : std::string("null");
}

const Json *findLast(const JsonObject &fields, std::string_view key) {
    const Json *found = nullptr;
    for (const auto &[k, v] : fields) {
        if (k == key) {
            found = &v;
        }
    }
    return found;
}

// The time and the message as they are, except for control characters: a name from outside
// inside a message must not end the line and forge another one for the reader of the console.
std::string plainText(const Json *value) {
    if (value == nullptr) {
        return {};
    }
    return value->isString() ? escapeControls(value->str()) : valueText(*value);
}

void appendPart(std::string &out, std::string_view text, int colour, bool colours) {
    if (text.empty()) {
        return;
    }
    if (!out.empty()) {
        out.push_back(' ');
    }
    appendColoured(out, text, colour, colours);
}

void appendField(std::string &out, std::string_view name, const Json &value, bool colours) {
    if (!out.empty()) {
        out.push_back(' ');
    }
    bool isError = name == kErrorKey;
    appendColoured(out, escapeControls(name) + "=", isError ? kRed : kCyan, colours);
    std::string text = valueText(value);
    if (isError && colours) {
        appendColoured(out, text, kRed, colours);
    } else {
        out.append(text);
    }
}

} // namespace

std::string ConsoleLine(LogLevel level, const JsonObject &fields, bool colours) {
    std::string out;
    appendPart(out, plainText(findLast(fields, kTimeKey)), kDarkGray, colours);
    LevelLook look = levelLook(level);
    std::string letters;
    appendColoured(letters, look.letters, look.colour, colours);
    appendPart(out, letters, kBold, colours && look.bold);
    appendPart(out, plainText(findLast(fields, kMessageKey)), 0, false);

    // One value per name (the last one set), "error" first, the rest in byte order.
    std::map<std::string_view, const Json *> others;
    const Json *error = nullptr;
    for (const auto &[key, value] : fields) {
        if (key == kTimeKey || key == kLevelKey || key == kMessageKey) {
            continue;
        }
        if (key == kErrorKey) {
            error = &value;
        } else {
            others[key] = &value;
        }
    }
    if (error != nullptr) {
        appendField(out, kErrorKey, *error, colours);
    }
    for (const auto &[key, value] : others) {
        appendField(out, key, *value, colours);
    }
    out.push_back('\n');
    return out;
}

} // namespace morvane
