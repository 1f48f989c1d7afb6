// The control channel: JSON lines over a Unix socket or loopback TCP, one request object per
// line answered by one object per line. Several clients may be connected at once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devsim/server.h"

namespace devsim {

class ControlChannel {
public:
    // `where` is "unix:PATH" or "tcp:127.0.0.1:PORT" (port 0 picks a free one).
    static Result<std::unique_ptr<ControlChannel>> create(const std::string &where, Server &server);
    ~ControlChannel();

    // The TCP port, or the socket path.
    std::string address() const { return address_; }
    void stop();

private:
    ControlChannel(int listener, std::string address, std::string unixPath, Server &server);
    void acceptLoop();
    void serve(int fd);

    int listener_;
    int wake_; // an eventfd that ends the accept loop's wait when the channel stops
    std::string address_;
    std::string unixPath_;
    Server &server_;
    std::atomic<bool> stopping_{false};
    std::mutex m_;
    std::vector<int> clients_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

} // namespace devsim
