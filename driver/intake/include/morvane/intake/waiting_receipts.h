// The receipts that printed and still wait for their answer to be written (their result files
// could not be written yet), which the notice of a full disk names.
#pragma once

#include <string>
#include <vector>

namespace morvane::intake {

// The names of those receipts, oldest first, and of the one whose result files are being
// written (so that the notice of the write that fills the disk names it).
std::vector<std::string> ReceiptsWaitingForSpace();
// Only those whose result files could not be written: while there is one, no receipt is taken.
std::vector<std::string> PrintedReceiptsWaiting();

// A printed receipt whose result files are about to be written (`failed` false), or could not
// be (true): named from now on, until ForgetWaitingForSpace.
void NoteWaitingForSpace(const std::string &receipt, bool failed);
// Its result files are written.
void ForgetWaitingForSpace(const std::string &receipt);

// Why no new receipt is taken while `waiting` (not empty) wait for their answer.
std::string NotTakenWhileWaitingText(const std::vector<std::string> &waiting);

} // namespace morvane::intake
