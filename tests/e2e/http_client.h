// The loopback HTTP client of the tests under its former name, for the sources that still
// include it so.
#pragma once

#include "morvane/testing/http_client.h"
