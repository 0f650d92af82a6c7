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
// The line settings and serial flags found at open are put back at close,
// and by SIGINT or SIGTERM while the port is open, so that a run leaves the
// port as it found it.

#include "serial_device.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#ifdef __linux__
#include <linux/serial.h>
#endif

// Linux keeps the line's speeds as whole numbers in termios2, which also takes
// rates that have no B constant. glibc declares neither the record nor
// BOTHER; this is the kernel's generic layout.
#if defined(__linux__) && defined(TCGETS2) &&                                                \
    (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || \
     defined(__riscv))
#define ZOLVANE_LINE_SETTINGS2 1
struct termios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
#endif

namespace quorb {

namespace {

#ifdef ZOLVANE_LINE_SETTINGS2
using LineSettings = termios2;
constexpr tcflag_t kOtherRate = 0010000;  // BOTHER: the speeds are in c_ispeed and c_ospeed
bool readLine(int fd, LineSettings &line) { return ioctl(fd, TCGETS2, &line) == 0; }
bool writeLine(int fd, const LineSettings &line) { return ioctl(fd, TCSETS2, &line) == 0; }
#else
using LineSettings = termios;
bool readLine(int fd, LineSettings &line) { return tcgetattr(fd, &line) == 0; }
bool writeLine(int fd, const LineSettings &line) { return tcsetattr(fd, TCSANOW, &line) == 0; }
#endif

// What the port held when it was opened.
struct FoundSettings {
    bool haveLine = false;
    LineSettings line;
#ifdef __linux__
    bool haveSerial = false;  // set when this process changed the serial flags
    serial_struct serial;
#endif
};

// Everything here is a system call, so the signal handler may run it too.
void putBack(int fd, const FoundSettings &found) {
    if (found.haveLine) writeLine(fd, found.line);
#ifdef __linux__
    if (found.haveSerial) ioctl(fd, TIOCSSERIAL, &found.serial);
#endif
}

// The ports this process holds open, for SIGINT and SIGTERM. A slot is filled
// before its descriptor is published and emptied with both signals blocked.
constexpr int kPortSlots = 8;
struct PortSlot {
    volatile sig_atomic_t fd = -1;
    FoundSettings found;
};
PortSlot portSlots[kPortSlots];
int portsHeld = 0;
const int kEndingSignals[] = {SIGINT, SIGTERM};
struct sigaction previousActions[2];
bool handlerInstalled[2] = {false, false};

extern "C" void putBackOnSignal(int signalNumber) {
    const int savedErrno = errno;
    for (const PortSlot &slot : portSlots) {
        if (slot.fd >= 0) putBack(slot.fd, slot.found);
    }
    // The signal is blocked while this handler runs: raised again under its
    // former action, it ends the process with the signal's usual status as
    // soon as the handler returns.
    for (int i = 0; i < 2; ++i) {
        if (kEndingSignals[i] == signalNumber && handlerInstalled[i]) {
            sigaction(signalNumber, &previousActions[i], nullptr);
            handlerInstalled[i] = false;
        }
    }
    raise(signalNumber);
    errno = savedErrno;
}

class EndingSignalsBlocked {
public:
    EndingSignalsBlocked() {
        sigset_t block;
        sigemptyset(&block);
        for (int signalNumber : kEndingSignals) sigaddset(&block, signalNumber);
        pthread_sigmask(SIG_BLOCK, &block, &previous_);
    }
    ~EndingSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    EndingSignalsBlocked(const EndingSignalsBlocked &) = delete;
    EndingSignalsBlocked &operator=(const EndingSignalsBlocked &) = delete;

private:
    sigset_t previous_;
};

// Returns the slot, or -1 when all are taken (the port is then only put back at close).
int holdPort(int fd, const FoundSettings &found) {
    EndingSignalsBlocked blocked;
    for (int i = 0; i < kPortSlots; ++i) {
        if (portSlots[i].fd >= 0) continue;
        portSlots[i].found = found;
        portSlots[i].fd = fd;
        if (portsHeld++ == 0) {
            for (int s = 0; s < 2; ++s) {
                struct sigaction current;
                // A signal the process was started to ignore stays ignored.
                if (sigaction(kEndingSignals[s], nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
                    continue;
                struct sigaction action;
                std::memset(&action, 0, sizeof action);
                action.sa_handler = putBackOnSignal;
                sigemptyset(&action.sa_mask);
                for (int signalNumber : kEndingSignals) sigaddset(&action.sa_mask, signalNumber);
                handlerInstalled[s] = sigaction(kEndingSignals[s], &action, &previousActions[s]) == 0;
            }
        }
        return i;
    }
    return -1;
}

void releasePort(int slot) {
    EndingSignalsBlocked blocked;
    if (slot < 0 || portSlots[slot].fd < 0) return;
    putBack(portSlots[slot].fd, portSlots[slot].found);
    portSlots[slot].fd = -1;
    if (--portsHeld == 0) {
        for (int s = 0; s < 2; ++s) {
            if (handlerInstalled[s]) sigaction(kEndingSignals[s], &previousActions[s], nullptr);
            handlerInstalled[s] = false;
        }
    }
}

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
    FoundSettings found;
    int slot = -1;            // in portSlots; -1 when none was free
    bool timedReads = false;  // blocking, VMIN 0: reads end by the read timer
    int readTimer = 0;        // VTIME on the line, in tenths of a second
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
        state.timedReads = true;
    }
    return true;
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
    state_->timedReads = false;
    state_->readTimer = 0;
    state_->found = FoundSettings();
    state_->found.haveLine = readLine(fd, state_->found.line);
    askForLowLatency(fd, state_->found);
    state_->slot = holdPort(fd, state_->found);
    return true;
}

void SerialDevice::close() {
    if (state_->fd < 0) return;
    // Bytes still queued may leave at the found rate; every caller closes
    // after its last frame was answered, or after a failure that needs a new
    // boot of the chip anyway.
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
    wanted.c_cflag = (line.c_cflag & ~(CBAUD | CIBAUD)) | kOtherRate;  // input speed: as the output
    wanted.c_cc[VMIN] = line.c_cc[VMIN];
    wanted.c_cc[VTIME] = line.c_cc[VTIME];
    wanted.c_ispeed = wanted.c_ospeed = static_cast<speed_t>(baudRate);
    LineSettings taken;
    if (writeLine(state_->fd, wanted) && readLine(state_->fd, taken)) {
        const int64_t off = static_cast<int64_t>(taken.c_ospeed) - static_cast<int64_t>(baudRate);
        if (std::llabs(off) * 100 <= baudRate) return LineResult::ok;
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
    int32_t written = 0;
    while (written < length) {
        const ssize_t put = ::write(state_->fd, bytes + written, static_cast<size_t>(length - written));
        if (put > 0) {
            written += static_cast<int32_t>(put);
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

bool SerialDevice::drain() {
    if (state_->fd < 0) return false;
    while (tcdrain(state_->fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace quorb
