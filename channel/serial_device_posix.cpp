// Serial device layer on termios. No call can hang on a quiet line: every
// read is either for bytes that FIONREAD or poll() said are there, or is
// allowed to find none, or is bounded by the terminal's own read timer.
//
// A wait of whole tenths of a second, the wait for each block's reply among
// them, is one read() with the terminal's read timer (VMIN 0, VTIME the
// wait) on a blocking descriptor: one system call and no timer of the
// process's own, where poll() and read() are two. The descriptor is
// non-blocking until the first such wait, and VMIN stays 0 from then on, so
// that a read returns as soon as a byte is there or the timer runs out.
//
// Writes cannot hang either: each one goes out on a non-blocking descriptor
// and has a deadline, the time its bytes and those queued ahead of them take
// on the line plus a reply's wait. A line that stops taking bytes (hardware
// flow control held off, a peer that no longer reads) ends the write short.
//
// The line settings and serial flags found at open are put back at close
// (port_restore.h), after the output has drained, and by the signals that end
// the process while the port is open.

#include "serial_device.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "port_restore.h"

namespace quorb {

namespace {

// The serial flags with low latency asked for: the driver then hands on
// received bytes at once (a USB adapter's latency timer goes to 1 ms).
// Devices without serial flags, a pseudo-terminal among them, refuse the
// request, which is of no harm.
void askForLowLatency(int fd, FoundSettings &found) {
#ifdef __linux__
    serial_struct serial;
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
    found.serial = serial;
    if (serial.flags & ASYNC_LOW_LATENCY) return;
    serial.flags |= ASYNC_LOW_LATENCY;
    found.haveSerial = ioctl(fd, TIOCSSERIAL, &serial) == 0;
#else
    (void)fd;
    (void)found;
#endif
}

}  // namespace

struct SerialDeviceState {
    int fd = -1;
    std::string openFailure;  // why the latest open() failed
    FoundSettings found;
    int slot = -1;            // from holdPort(); -1 when none was free
    bool timedReads = false;  // blocking, VMIN 0: reads end by the read timer
    int fileFlags = 0;        // the descriptor's flags while reads are timed (blocking)
    int readTimer = 0;        // VTIME on the line, in tenths of a second
    int32_t lineRate = 0;     // bit/s as last set, 0 before
    // The latest write, for the time its bytes take on the line.
    std::chrono::steady_clock::time_point lastWriteEnd;
    int32_t lastWriteBytes = 0;
};

namespace {

bool speedFor(int32_t baudRate, speed_t &speed) {
    static const struct {
        int32_t rate;
        speed_t speed;
    } rates[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},
#ifdef B460800
        {460800, B460800},
#endif
#ifdef B500000
        {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
        {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
        {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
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
bool comPortNumber(const std::string &port, unsigned long &number) {
    if (port.size() < 4 || port.compare(0, 3, "COM") != 0) return false;
    for (size_t i = 3; i < port.size(); ++i) {
        if (port[i] < '0' || port[i] > '9') return false;
    }
    errno = 0;
    number = std::strtoul(port.c_str() + 3, nullptr, 10);
    return errno == 0 && number >= 1;
}

bool hungUp(short revents) { return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0; }

using Clock = std::chrono::steady_clock;

// The terminal's read timer counts tenths of a second, up to 255 of them.
constexpr int32_t kTimerTickMs = 100;
constexpr int32_t kLongestTimer = 255;
// The timer counts the kernel's clock ticks and may end a tick early.
constexpr auto kTimerSlack = std::chrono::milliseconds(20);

// Reads bytes known to be there (or a hang-up): the count, -1 when the line
// failed or hung up (a hung-up line reads 0), 0 when there were none after all.
int32_t readReady(int fd, uint8_t *buffer, int32_t count) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, static_cast<size_t>(count));
        if (got > 0) return static_cast<int32_t>(got);
        if (got == 0) return -1;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

// Puts the read timer on the line: VMIN 0 and VTIME tenths, then a blocking
// descriptor. Serial drivers leave the hardware alone when only these change.
// False when the line refuses, and the caller waits with poll() instead.
bool startReadTimer(SerialDeviceState &state, int32_t tenths) {
    if (state.timedReads && state.readTimer == tenths) return true;
    LineSettings line;
    if (!readLine(state.fd, line)) return false;
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = static_cast<cc_t>(tenths);
    if (!writeLine(state.fd, line)) return false;
    state.readTimer = tenths;
    if (!state.timedReads) {
        const int flags = fcntl(state.fd, F_GETFL);
        if (flags < 0 || fcntl(state.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
        state.fileFlags = flags & ~O_NONBLOCK;
        state.timedReads = true;
    }
    return true;
}

// How long close() lets the output drain before the settings go back: a
// stuck line (flow control held off, a hung adapter) must not hang the close.
constexpr auto kDrainBound = std::chrono::milliseconds(100);

// Waits until the driver's output queue is empty and, where the driver can
// tell, the transmitter has sent its last bit; at most kDrainBound. Bytes
// still queued would leave at the found rate once it is back. A driver that
// cannot tell (a USB adapter, with a FIFO of its own; a pseudo-terminal) gets
// the time that the latest write's bytes take on the line once they have
// left the queue. False when the driver's queue still held bytes at the bound.
bool drainBounded(const SerialDeviceState &state) {
    const Clock::time_point deadline = Clock::now() + kDrainBound;
    bool transmitterKnown = false;
    for (;;) {
        int queued = 0;
        bool sending = ioctl(state.fd, TIOCOUTQ, &queued) == 0 && queued > 0;
#ifdef TIOCSERGETLSR
        unsigned int lineStatus = 0;
        if (!sending && ioctl(state.fd, TIOCSERGETLSR, &lineStatus) == 0) {
            transmitterKnown = true;
            sending = !(lineStatus & TIOCSER_TEMT);
        }
#endif
        if (Clock::now() >= deadline) return queued <= 0;
        if (!sending) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (transmitterKnown || state.lineRate <= 0 || state.lastWriteBytes <= 0) return true;
    // Ten bits a byte: a start bit, eight data bits and a stop bit.
    const auto onTheLine =
        std::chrono::microseconds(int64_t(state.lastWriteBytes) * 10 * 1000000 / state.lineRate + 1);
    std::this_thread::sleep_until(std::min(deadline, std::max(Clock::now(), state.lastWriteEnd) + onTheLine));
    return true;
}

// A write waits for room no longer than its bytes, and those still queued
// ahead of them, take on the line, plus this: as long as the writer waits for
// a reply.
constexpr int64_t kWriteGraceMs = 64;

Clock::time_point writeDeadline(const SerialDeviceState &state, int32_t length) {
    int queued = 0;
    if (ioctl(state.fd, TIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
    const int64_t rate = state.lineRate > 0 ? state.lineRate : 9600;
    // Ten bits a byte: a start bit, eight data bits and a stop bit.
    const int64_t lineMs = (int64_t(queued) + length) * 10 * 1000 / rate + 1;
    return Clock::now() + std::chrono::milliseconds(lineMs + kWriteGraceMs);
}

// "<path>: <the system's reason> (<what to do>)" for an open that failed with error.
std::string describeOpenFailure(const std::string &path, int error) {
    std::string text = path + ": " + std::strerror(error);
    switch (error) {
    case EACCES:
    case EPERM: {
        struct stat info;
        const group *owner = stat(path.c_str(), &info) == 0 ? getgrgid(info.st_gid) : nullptr;
        text += owner ? std::string(" (add yourself to the group that owns it, \"") + owner->gr_name +
                            "\" here, and log in again)"
                      : std::string(" (add yourself to the group that owns it, and log in again)");
        break;
    }
    case EBUSY: text += " (another program holds the port)"; break;
    case ENOENT: text += " (ls /dev/ttyUSB* /dev/ttyACM* lists the adapters)"; break;
    case EISDIR: text += " (not a serial port)"; break;
    default: break;
    }
    return text;
}

}  // namespace

SerialDevice::SerialDevice() : state_(new SerialDeviceState) {}

SerialDevice::~SerialDevice() {
    close();
    delete state_;
}

std::string SerialDevice::pathFor(const std::string &port) {
    if (port.find('/') != std::string::npos) return port;
    unsigned long number = 0;
    if (comPortNumber(port, number)) return "/dev/ttyS" + std::to_string(number - 1);
    return "/dev/" + port;
}

bool SerialDevice::open(const std::string &port) {
    close();
    const std::string path = pathFor(port);
    // O_NONBLOCK also keeps open() from waiting for carrier before CLOCAL is set.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        state_->openFailure = describeOpenFailure(path, errno);
        return false;
    }
    // The lock stops a second writer even where TIOCEXCL does not (root).
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        state_->openFailure = describeOpenFailure(path, error);
        return false;
    }
    state_->openFailure.clear();
    ioctl(fd, TIOCEXCL);
    state_->fd = fd;
    state_->timedReads = false;
    state_->readTimer = 0;
    state_->lineRate = 0;
    state_->lastWriteBytes = 0;
    state_->found = FoundSettings();
    state_->found.haveLine = readLine(fd, state_->found.line);
    askForLowLatency(fd, state_->found);
    state_->slot = holdPort(fd, state_->found);
    return true;
}

const std::string &SerialDevice::openFailure() const { return state_->openFailure; }

void SerialDevice::close() {
    if (state_->fd < 0) return;
    // The last byte of a run may still be on its way (the confirmation of a
    // file without data): it must leave at the write rate.
    // What a stuck line still holds would leave at the found rate, and a
    // serial driver's close() would wait up to half a minute for it to leave.
    if (!drainBounded(*state_)) tcflush(state_->fd, TCOFLUSH);
    if (state_->slot >= 0)
        releasePort(state_->slot);
    else
        putBack(state_->fd, state_->found);
    state_->slot = -1;
    ioctl(state_->fd, TIOCNXCL);
    ::close(state_->fd);  // also drops the lock
    state_->fd = -1;
}

bool SerialDevice::isValid() const { return state_->fd >= 0; }

LineResult SerialDevice::setLine(int32_t baudRate) {
    if (state_->fd < 0) return LineResult::failed;
    if (baudRate <= 0) return LineResult::unsupportedRate;
    termios line;
    if (tcgetattr(state_->fd, &line) != 0) return LineResult::failed;

    line.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK | IMAXBEL);
    line.c_oflag &= ~OPOST;
    line.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    line.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
    line.c_cflag |= CS8 | CLOCAL | CREAD;  // CRTSCTS stays as it was
    // Once reads are timed by the terminal a read must never wait for a byte
    // without its timer (VMIN 0); before, the descriptor does not block.
    line.c_cc[VMIN] = state_->timedReads ? 0 : 1;
    line.c_cc[VTIME] = static_cast<cc_t>(state_->timedReads ? state_->readTimer : 0);

    speed_t speed;
    if (speedFor(baudRate, speed)) {
        cfsetispeed(&line, speed);
        cfsetospeed(&line, speed);
        if (tcsetattr(state_->fd, TCSANOW, &line) != 0) return LineResult::failed;
        state_->lineRate = baudRate;
        return LineResult::ok;
    }
#ifdef ZOLVANE_LINE_SETTINGS2
    // A rate with no B constant: the driver makes what it can of it and says
    // so in the speed it reports back. Unless that is within 1 % of the rate
    // asked for, the line goes back to what it was.
    LineSettings before;
    if (!readLine(state_->fd, before)) return LineResult::unsupportedRate;
    LineSettings wanted = before;
    wanted.c_iflag = line.c_iflag;
    wanted.c_oflag = line.c_oflag;
    wanted.c_lflag = line.c_lflag;
    wanted.c_cflag = (line.c_cflag & ~(CBAUD | CIBAUD)) | kTermios2OtherRate;  // input speed: as the output
    wanted.c_cc[VMIN] = line.c_cc[VMIN];
    wanted.c_cc[VTIME] = line.c_cc[VTIME];
    wanted.c_ispeed = wanted.c_ospeed = static_cast<speed_t>(baudRate);
    LineSettings taken;
    if (writeLine(state_->fd, wanted) && readLine(state_->fd, taken)) {
        const int64_t off = static_cast<int64_t>(taken.c_ospeed) - static_cast<int64_t>(baudRate);
        if (std::llabs(off) * 100 <= baudRate) {
            state_->lineRate = baudRate;
            return LineResult::ok;
        }
    }
    writeLine(state_->fd, before);
#endif
    return LineResult::unsupportedRate;
}

int32_t SerialDevice::queued() {
    int count = 0;
    if (state_->fd < 0 || ioctl(state_->fd, FIONREAD, &count) != 0) return -1;
    return count;
}

int32_t SerialDevice::readWaiting(uint8_t *buffer, int32_t count) {
    if (state_->fd < 0) return -1;
    if (count <= 0) return 0;
    // A blocking read of an empty queue would wait for the read timer.
    if (state_->timedReads) {
        const int32_t there = queued();
        if (there <= 0) return there;
    }
    return readReady(state_->fd, buffer, count);
}

int32_t SerialDevice::readWait(uint8_t *buffer, int32_t count, int32_t timeoutMs) {
    if (state_->fd < 0) return -1;
    if (count <= 0) return 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    if (timeoutMs >= kTimerTickMs && timeoutMs % kTimerTickMs == 0 &&
        timeoutMs / kTimerTickMs <= kLongestTimer && startReadTimer(*state_, timeoutMs / kTimerTickMs)) {
        const ssize_t got = ::read(state_->fd, buffer, static_cast<size_t>(count));
        if (got > 0) return static_cast<int32_t>(got);
        if (got < 0 && errno != EINTR) return -1;
        // Nothing: the timer ran out, or the read ended early (a signal, a
        // hung-up line), in which case poll() below waits out the rest and
        // tells a hang-up.
        if (got == 0 && Clock::now() >= deadline - kTimerSlack) return 0;
    }
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd waiter = {state_->fd, POLLIN, 0};
        const int ready = poll(&waiter, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready < 0 && errno != EINTR) return -1;
        if (ready > 0) {
            if (waiter.revents & POLLIN) {
                const int32_t got = readReady(state_->fd, buffer, count);
                if (got != 0) return got;
            }
            if (hungUp(waiter.revents)) return -1;
        }
        if (Clock::now() >= deadline) return 0;
    }
}

int32_t SerialDevice::write(const uint8_t *bytes, int32_t length) {
    if (state_->fd < 0 || length <= 0) return 0;
    const Clock::time_point deadline = writeDeadline(*state_, length);
    // A blocking write() would wait for room past any deadline: while reads
    // are timed (a blocking descriptor) the write goes out non-blocking.
    const bool blocking = state_->timedReads;
    if (blocking && fcntl(state_->fd, F_SETFL, state_->fileFlags | O_NONBLOCK) != 0) return 0;
    int32_t written = 0;
    while (written < length) {
        const ssize_t put = ::write(state_->fd, bytes + written, static_cast<size_t>(length - written));
        if (put > 0) {
            written += static_cast<int32_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The output queue is full: wait for room until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd waiter = {state_->fd, POLLOUT, 0};
            if (poll(&waiter, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
            if (hungUp(waiter.revents)) break;
            continue;
        }
        break;
    }
    if (blocking) fcntl(state_->fd, F_SETFL, state_->fileFlags);
    state_->lastWriteEnd = Clock::now();
    state_->lastWriteBytes = written;
    return written;
}

bool SerialDevice::drain() {
    if (state_->fd < 0) return false;
    while (tcdrain(state_->fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace quorb
