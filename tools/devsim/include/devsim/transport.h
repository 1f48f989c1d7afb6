// The device side of the wire: a TCP listener serving one client at a time, or the master of a
// pseudo-terminal whose slave is published under a symbolic link.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "devsim/frame.h"

namespace devsim {

class Transport {
public:
    struct Event {
        enum Kind { None, Connected, Closed, Data };
        Kind kind = None;
        Bytes data;
        std::string detail;    // peer address, close reason
        bool replaced = false; // a new TCP client took the place of a connected one
        // Data that arrived while the pseudo-terminal's slave side was set to another speed
        // than the device's line speed: what a device hears of such bytes is noise.
        bool wrongSpeed = false;
    };

    virtual ~Transport() = default;

    // TCP on host:port (port 0 picks a free one).
    static Result<std::unique_ptr<Transport>> tcp(const std::string &host, int port);
    // A pseudo-terminal in raw mode whose slave is linked at `linkPath`. With a `lineSpeed`
    // (baud), bytes written while the slave is set to another speed arrive as noise.
    static Result<std::unique_ptr<Transport>> pty(const std::string &linkPath, int lineSpeed = 0);

    // What the first line of output names: the bound port or the link path.
    virtual std::string address() const = 0;
    virtual bool isTcp() const = 0;
    // Waits up to `timeout` for a connection, a close or bytes.
    virtual Event poll(std::chrono::milliseconds timeout) = 0;
    virtual bool connected() const = 0;
    virtual Status write(std::string_view bytes) = 0;
    // Ends the current connection: TCP closes the client with FIN or, with `reset`, RST.
    virtual void drop(bool reset) = 0;
    // Makes a waiting poll return at once (used to stop).
    virtual void wake() = 0;
};

} // namespace devsim
