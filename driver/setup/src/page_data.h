// What the page templates see of the page records: plain values in named fields. Stored
// passwords never reach a template; it only learns whether one is stored.
#pragma once

#include "morvane/core/json.h"
#include "morvane/setup/config_server.h"

namespace morvane::setup {

Json configPageJson(const PageData &page);
Json setupPageJson(const setupPageData &page);

} // namespace morvane::setup
