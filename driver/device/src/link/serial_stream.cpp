/*
 * Opens a serial port and hands it out as a Stream. OpenSerialPort opens the descriptor
 * non-blocking, gives it to a SerialStream, and configure then puts the line into raw mode with 8
 * data bits, no parity and one stop bit. Reads and writes share one pattern: fix a deadline, try
 * the system call, and wait in waitFor only when the call makes no progress, looking for a closed
 * stream on each turn.
 */
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "fd_stream.h"
#include "serial_speed.h"

namespace morvane::device {

namespace {

// B0 stands for a speed without a case here, and configure then goes through setSerialSpeed:
// 115200 gives B115200, 250000 gives B0.
speed_t standardSpeed(uint64_t baud) {
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 921600:
        return B921600;
    default:
        return B0;
    }
}

class SerialStream : public detail::FdStream {
public:
    SerialStream(int fd, SerialOptions options) : FdStream(fd), options_(std::move(options)) {}

    Result<size_t> readSome(char *buf, size_t n, Duration maxWait) override {
        // The deadline is fixed once, so retries after a signal or a wait use up the same maxWait
        // instead of starting it anew.
        auto until = detail::deadlineAfter(maxWait);
        // Bytes that are there already are taken without a wait (the port is non-blocking, so
        // its inter-character time-out does not hold the read); the wait comes only when none
        // are. After a wait, a read of nothing is the end of the stream.
        bool waited = false;
        for (;;) {
            if (closed())
                return closedError("read");
            ssize_t got = ::read(fd_, buf, n);
            if (got > 0)
                return static_cast<size_t>(got);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno != EAGAIN)
                return systemError("read", options_.port, errno);
            // A zero before the first wait only means that nothing has come yet, so it goes on to
            // waitFor. After a wait, the remaining time is spent in pause, so a caller that reads
            // in a loop does not spin.
            if (got == 0 && waited) {
                // End of stream on a terminal: nothing to read before the silence ends.
                if (pause(detail::leftUntil(until)) == detail::Wait::Closed)
                    return closedError("read");
                return size_t{0};
            }
            switch (waitFor(POLLIN, detail::leftUntil(until))) {
            case detail::Wait::Closed:
                return closedError("read");
            case detail::Wait::Timeout:
                // Silence is a success with zero bytes here, while the TCP stream gives
                // ErrIoTimeout for it.
                return size_t{0};
            case detail::Wait::Ready:
                waited = true;
                break;
            }
        }
    }

    Status writeAll(std::string_view bytes, Duration maxWait) override {
        auto until = detail::deadlineAfter(maxWait);
        while (!bytes.empty()) {
            if (closed())
                return closedError("write");
            ssize_t put = ::write(fd_, bytes.data(), bytes.size());
            if (put > 0) {
                // The port may take only part of the bytes: if 6 of 10 are taken, the next turn
                // offers the last 4.
                bytes.remove_prefix(static_cast<size_t>(put));
                continue;
            }
            if (put < 0 && errno != EAGAIN && errno != EINTR)
                return systemError("write", options_.port, errno);
            auto w = waitFor(POLLOUT, detail::leftUntil(until));
            if (w == detail::Wait::Closed)
                return closedError("write");
            if (w == detail::Wait::Timeout)
                return Error("write " + options_.port + ": " + ErrIoTimeout.text(), ErrIoTimeout);
        }
        return okStatus();
    }

    Status discardInput() override {
        if (::tcflush(fd_, TCIFLUSH) != 0)
            return systemError("tcflush", options_.port, errno);
        return okStatus();
    }

    Status drain() override {
        while (::tcdrain(fd_) != 0) {
            if (errno != EINTR)
                return systemError("tcdrain", options_.port, errno);
        }
        return okStatus();
    }

private:
    Error closedError(const char *op) const {
        return Error(std::string(op) + " " + options_.port + ": file already closed",
                     ErrClosedStream);
    }

    SerialOptions options_;
};

Status configure(int fd, const SerialOptions &options) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0)
        return systemError("open", options.port, errno);
    ::cfmakeraw(&t);
    // CSIZE is a field of several bits, so it must be cleared before CS8 is set.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    auto tenths =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.interCharacterTimeout)
            .count() /
        100;
    // VTIME counts tenths of a second in one byte: 250 ms gives 2, and 30 s would be 300 and is
    // held at 255.
    t.c_cc[VTIME] = static_cast<cc_t>(tenths > 255 ? 255 : tenths);
    speed_t speed = standardSpeed(options.baudRate);
    if (speed != B0) {
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
    }
    if (::tcsetattr(fd, TCSANOW, &t) != 0)
        return systemError("open", options.port, errno);
    // This must follow tcsetattr: setSerialSpeed reads the settings back and changes only the
    // speed, and a later tcsetattr from t would overwrite it.
    if (speed == B0 && !detail::setSerialSpeed(fd, options.baudRate))
        return systemError("open", options.port, errno);
    ::tcflush(fd, TCIOFLUSH);
    return okStatus();
}

} // namespace

Result<std::shared_ptr<Stream>> OpenSerialPort(const SerialOptions &options) {
    // Without O_NONBLOCK the open could wait for a carrier signal, and readSome counts on reads
    // that return at once.
    int fd = ::open(options.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return systemError("open", options.port, errno);
    auto stream = std::make_shared<SerialStream>(fd, options);
    TRY(configure(fd, options));
    return std::shared_ptr<Stream>(std::move(stream));
}

} // namespace morvane::device
