#include "morvane/intake/waiting_receipts.h"

namespace morvane::intake {

std::vector<std::string> ReceiptsWaitingForSpace() { return {}; }

} // namespace morvane::intake
