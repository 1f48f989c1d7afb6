// The receipts that printed and still wait for their answer to be written (their response file
// could not be written yet), which the notice of a full disk names.
#pragma once

#include <string>
#include <vector>

namespace morvane::intake {

// The names of those receipts, oldest first. Empty for now: a receipt's outcome is not yet kept
// past its step when its response file cannot be written, so none is known to wait; the
// record that keeps it is the place to fill this from.
std::vector<std::string> ReceiptsWaitingForSpace();

} // namespace morvane::intake
