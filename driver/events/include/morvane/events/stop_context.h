// stopContext: the cancellable context that the entry makes for a resident or embedded run and
// cancels at shutdown. The scan loop and the FTP poller end with it; the resource monitor and
// the daily clean-up get a context that ends with it as well.
#pragma once

#include "morvane/core/context.h"

namespace morvane {

using StopContext = Context;

inline StopContext NewStopContext() { return Context::WithCancel(Context::Background()); }

} // namespace morvane
