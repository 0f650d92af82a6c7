// Serial device layer on termios. The descriptor stays non-blocking: every
// read is either for bytes that FIONREAD or poll() said are there, or is
// allowed to find none, so no call can hang on a quiet line.

#include "serial_device.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace quorb {

struct SerialDeviceState {
    int fd = -1;
};

namespace {

bool speedFor(int32_t baudRate, speed_t &speed)
{
    static const struct {
        int32_t rate;
        speed_t speed;
    } rates[] = {
        {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200},
        {300, B300}, {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400},
        {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
        {57600, B57600}, {115200, B115200}, {230400, B230400},
#ifdef B460800
        {460800, B460800},
#endif
#ifdef B500000
        {500000, B500000}, {576000, B576000}, {921600, B921600},
        {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
#endif
    };
    for (const auto &entry : rates) {
        if (entry.rate == baudRate) {
            speed = entry.speed;
            return true;
        }
    }
    return false;
}

// A bare "COMn" (n from 1) is the n-th built-in port, as on the other platform.
bool comPortNumber(const std::string &port, unsigned long &number)
{
    if (port.size() < 4 || port.compare(0, 3, "COM") != 0) return false;
    for (size_t i = 3; i < port.size(); ++i) {
        if (port[i] < '0' || port[i] > '9') return false;
    }
    errno = 0;
    number = std::strtoul(port.c_str() + 3, nullptr, 10);
    return errno == 0 && number >= 1;
}

bool hungUp(short revents)
{
    return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

SerialDevice::SerialDevice() : state_(new SerialDeviceState) {}

SerialDevice::~SerialDevice()
{
    close();
    delete state_;
}

std::string SerialDevice::pathFor(const std::string &port)
{
    if (port.find('/') != std::string::npos) return port;
    unsigned long number = 0;
    if (comPortNumber(port, number)) return "/dev/ttyS" + std::to_string(number - 1);
    return "/dev/" + port;
}

bool SerialDevice::open(const std::string &port)
{
    close();
    // O_NONBLOCK also keeps open() from waiting for carrier before CLOCAL is set.
    const int fd = ::open(pathFor(port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // The lock stops a second writer even where TIOCEXCL does not (root).
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    ioctl(fd, TIOCEXCL);
    state_->fd = fd;
    return true;
}

void SerialDevice::close()
{
    if (state_->fd < 0) return;
    ioctl(state_->fd, TIOCNXCL);
    ::close(state_->fd);  // also drops the lock
    state_->fd = -1;
}

bool SerialDevice::isValid() const { return state_->fd >= 0; }

LineResult SerialDevice::setLine(int32_t baudRate)
{
    speed_t speed;
    if (!speedFor(baudRate, speed)) return LineResult::unsupportedRate;
    termios line;
    if (state_->fd < 0 || tcgetattr(state_->fd, &line) != 0) return LineResult::failed;

    line.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                      IXANY | INPCK | IMAXBEL);
    line.c_oflag &= ~OPOST;
    line.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    line.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
    line.c_cflag |= CS8 | CLOCAL | CREAD;  // CRTSCTS stays as it was
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    cfsetispeed(&line, speed);
    cfsetospeed(&line, speed);
    if (tcsetattr(state_->fd, TCSANOW, &line) != 0) return LineResult::failed;
    return LineResult::ok;
}

int32_t SerialDevice::queued()
{
    int count = 0;
    if (state_->fd < 0 || ioctl(state_->fd, FIONREAD, &count) != 0) return -1;
    return count;
}

int32_t SerialDevice::readWaiting(uint8_t *buffer, int32_t count)
{
    if (state_->fd < 0) return -1;
    if (count <= 0) return 0;
    for (;;) {
        const ssize_t got = ::read(state_->fd, buffer, size_t(count));
        if (got > 0) return int32_t(got);
        if (got == 0) return -1;  // end of file: the line hung up
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

int32_t SerialDevice::readWait(uint8_t *buffer, int32_t count, int32_t timeoutMs)
{
    if (state_->fd < 0) return -1;
    if (count <= 0) return 0;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd waiter = {state_->fd, POLLIN, 0};
        const int ready = poll(&waiter, 1, int(std::max<int64_t>(left.count(), 0)));
        if (ready < 0 && errno != EINTR) return -1;
        if (ready > 0) {
            if (waiter.revents & POLLIN) {
                const int32_t got = readWaiting(buffer, count);
                if (got != 0) return got;
            }
            if (hungUp(waiter.revents)) return -1;
        }
        if (Clock::now() >= deadline) return 0;
    }
}

int32_t SerialDevice::write(const uint8_t *bytes, int32_t length)
{
    if (state_->fd < 0 || length <= 0) return 0;
    int32_t written = 0;
    while (written < length) {
        const ssize_t put = ::write(state_->fd, bytes + written, size_t(length - written));
        if (put > 0) {
            written += int32_t(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The output queue is full: wait for room as a blocking write would.
            pollfd waiter = {state_->fd, POLLOUT, 0};
            if (poll(&waiter, 1, -1) < 0 && errno != EINTR) break;
            if (hungUp(waiter.revents)) break;
            continue;
        }
        break;
    }
    return written;
}

bool SerialDevice::drain()
{
    if (state_->fd < 0) return false;
    while (tcdrain(state_->fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace quorb
