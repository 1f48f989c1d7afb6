// Test builds only: the update's server and key from the environment, so that the desktop tests
// reach the loopback fake release server, the version the installed copy takes itself for, and a
// fault or the process's end at a step of the install.
#pragma once

#include "morvane/app/update.h"

namespace morvane::app {

// With MORVANE_TEST_APP_UPDATE_PORT set: the feed "https://releases.morvane.test/downloads/
// latest.json" sent to that loopback port, the CA of MORVANE_TEST_APP_UPDATE_CA, the key of
// MORVANE_TEST_APP_UPDATE_KEY; MORVANE_TEST_APP_UPDATE_INSTALLED_VERSION in place of the
// application's own version; MORVANE_TEST_APP_UPDATE_FAIL_RENAME=N fails the Nth rename of an
// install; MORVANE_TEST_APP_UPDATE_KILL_AT=STEP ends the process with SIGKILL at that step of the
// download or the install (installStepFunc).
void UseTestUpdateEndpoint(UpdateSettings &settings);

} // namespace morvane::app
