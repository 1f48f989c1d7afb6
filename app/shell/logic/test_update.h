// Test builds only: the update's server and key from the environment, so that the desktop tests
// reach the loopback fake release server, and a fault in the install's renames.
#pragma once

#include "morvane/app/update.h"

namespace morvane::app {

// With MORVANE_TEST_APP_UPDATE_PORT set: the feed "https://releases.morvane.test/downloads/
// latest.json" sent to that loopback port, the CA of MORVANE_TEST_APP_UPDATE_CA, the key of
// MORVANE_TEST_APP_UPDATE_KEY; MORVANE_TEST_APP_UPDATE_FAIL_RENAME=N fails the Nth rename of an
// install.
void UseTestUpdateEndpoint(UpdateSettings &settings);

} // namespace morvane::app
