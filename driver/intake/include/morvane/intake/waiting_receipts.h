// The receipts that printed and still wait for a result file to be written (a full disk),
// which the notice of a full disk names.
#pragma once

#include <string>
#include <vector>

namespace morvane::intake {

// How far a printed receipt's result files got.
enum class WaitingFor {
    // They are being written now.
    Writing,
    // Its response or ".nrb" file could not be written: while there is one, no receipt is
    // taken.
    Answer,
    // It is answered; only its executed copy could not be written (the receipt file stays
    // taken, with its record, until it is).
    ExecutedCopy,
};

// The names of the receipts whose answer is not written yet, oldest first, and of the one whose
// result files are being written (so that the notice of the write that fills the disk names
// it).
std::vector<std::string> ReceiptsWaitingForSpace();
// Only those whose response or ".nrb" file could not be written: while there is one, no
// receipt is taken.
std::vector<std::string> PrintedReceiptsWaiting();
// Those answered whose executed copy could not be written.
std::vector<std::string> ReceiptsWaitingForTheirCopy();

// A printed receipt whose result files are about to be written or could not be: named from
// now on, until ForgetWaitingForSpace. `Writing` does not undo a failure told before.
void NoteWaitingForSpace(const std::string &receipt, WaitingFor what);
// Its result files are written.
void ForgetWaitingForSpace(const std::string &receipt);

// Why no new receipt is taken while `waiting` (not empty) wait for their answer.
std::string NotTakenWhileWaitingText(const std::vector<std::string> &waiting);

} // namespace morvane::intake
