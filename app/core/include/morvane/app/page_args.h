// The arguments of one page command: one JSON object whose keys are the argument names, exactly
// as written (letter case included). A required argument that is missing or of the wrong type, or
// a value that does not fit, fails the call with a text naming the argument and the command, and
// the command's work does not run. Keys a command does not know are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/core/json_reader.h"
#include "morvane/core/result.h"

namespace morvane::app {

class PageArgs {
public:
    // `json` is the arguments' text; anything but an object fails.
    static Result<PageArgs> Parse(std::string_view command, std::string_view json);

    const std::string &command() const { return command_; }

    // A required text.
    Result<std::string> text(std::string_view key) const;
    // A text that may be missing or null.
    Result<std::optional<std::string>> optionalText(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    // A whole number from 0 to `max` (`typeName` names it in the error: "u16", "u32").
    Result<uint64_t> unsignedNumber(std::string_view key, uint64_t max,
                                    std::string_view typeName) const;
    Result<std::optional<uint64_t>> optionalUnsigned(std::string_view key, uint64_t max,
                                                     std::string_view typeName) const;
    // Any JSON value, null included (missing fails).
    Result<const JsonNode *> value(std::string_view key) const;

    // The failure of a call whose argument `key` cannot be used: `why` says what it should be.
    Error invalid(std::string_view key, std::string_view why) const;

private:
    PageArgs(std::string command, JsonNode root)
        : command_(std::move(command)), root_(std::move(root)) {}
    const JsonNode *find(std::string_view key) const;
    Error missing(std::string_view key) const;

    std::string command_;
    JsonNode root_;
};

} // namespace morvane::app
