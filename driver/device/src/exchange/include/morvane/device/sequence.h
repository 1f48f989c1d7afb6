// The frame sequence counter of the process: 0 to 222, advanced under its own mutex, so
// command builders in any task may take numbers.
#pragma once

namespace morvane::device {

// Sets the counter to a random start and gives it.
int initializeSequenceNumber();
// Advances the counter (modulo 223) and gives the new value.
int nextSequenceNumber();

} // namespace morvane::device
