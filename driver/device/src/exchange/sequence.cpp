/*
 * Keeps one process-wide counter for frame numbers; both functions change and read it under the
 * same lock, so concurrent callers each get the value their own call stored.
 */
#include "morvane/device/sequence.h"

#include <mutex>

#include "morvane/core/random.h"
#include "morvane/device/datecs_frame.h"

namespace morvane::device {

namespace {
std::mutex sequenceMutex;
int sequenceCounter = 0;
} // namespace

int initializeSequenceNumber() {
    std::lock_guard lock(sequenceMutex);
    sequenceCounter = static_cast<int>(RandomBelow(kSequenceModulus));
    return sequenceCounter;
}

int nextSequenceNumber() {
    std::lock_guard lock(sequenceMutex);
    // After 222 comes 0: (222 + 1) % 223.
    sequenceCounter = (sequenceCounter + 1) % kSequenceModulus;
    return sequenceCounter;
}

} // namespace morvane::device
