// One piece of work on the device that somebody outside it must be able to settle after a kill
// (a cloud command, whose journal entry answers for it): told, once the work holds the device
// lock and before it sends its first command, what the work is; and told when the work is done
// with the device, whatever its outcome, just before it releases the lock.
#pragma once

#include <string>
#include <vector>

#include "morvane/core/result.h"

namespace morvane::device {

class ReadWriteCloserConn;
struct DeviceInformation;

// What the work says of itself as it begins.
struct DeviceWorkStart {
    std::string serialNumber;
    // EcrMode 0: a closed receipt has its Z numbers on a Datecs device.
    bool normalMode = true;
    // A fiscal receipt: its close moves the device's receipt counters (a non-fiscal one does
    // not).
    bool fiscalReceipt = false;
    // Where the work keeps its reply as well (a JSON receipt's response file); empty when
    // nowhere.
    std::string responseFile;
    // A receipt file's response lines as validated (every one "Ok"); empty otherwise.
    std::vector<std::string> responseLines;
};

// The start of a work on the device described by `info`.
DeviceWorkStart WorkStartOf(const DeviceInformation &info);

class DeviceWork {
public:
    virtual ~DeviceWork() = default;
    // The work holds the device lock and has sent nothing yet. An error: the work sends
    // nothing and answers with the error's text.
    virtual Status begins(ReadWriteCloserConn &link, const DeviceWorkStart &start) = 0;
    // The work is done with the device; it releases the lock next. Nothing when it never
    // began.
    virtual void ended() = 0;
    // The same for a receipt file's run, with its response as the response file holds it (a
    // response file that cannot be written does not keep the outcome from whoever waits for
    // it).
    virtual void endedWith(const std::string & /*response*/) { ended(); }
};

} // namespace morvane::device
