// A parsed JSON value (the strict reader's tree) as a value the writer writes: whole numbers as
// integers when they fit, every other number as a float; of a key repeated in one object the last
// value is kept.
#pragma once

#include "morvane/core/json.h"
#include "morvane/core/json_reader.h"

namespace morvane::app {

enum class JsonKeys {
    // Each key where it first appears.
    AsWritten,
    // Ascending byte order at every level.
    Sorted,
};

Json JsonFromNode(const JsonNode &node, JsonKeys keys);

} // namespace morvane::app
