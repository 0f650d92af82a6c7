// The found settings, kept where a signal handler can reach them. A slot is
// filled before its descriptor is published and emptied with the ending
// signals blocked, so the handler never sees half a slot.

#include "port_restore.h"

#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace quorb {

#ifdef ZOLVANE_LINE_SETTINGS2
bool readLine(int fd, LineSettings &line) { return ioctl(fd, TCGETS2, &line) == 0; }
bool writeLine(int fd, const LineSettings &line) { return ioctl(fd, TCSETS2, &line) == 0; }
#else
bool readLine(int fd, LineSettings &line) { return tcgetattr(fd, &line) == 0; }
bool writeLine(int fd, const LineSettings &line) { return tcsetattr(fd, TCSANOW, &line) == 0; }
#endif

void putBack(int fd, const FoundSettings &found) {
    if (found.haveLine) writeLine(fd, found.line);
#ifdef __linux__
    if (found.haveSerial) ioctl(fd, TIOCSSERIAL, &found.serial);
#endif
}

namespace {

// The terminal closed (SIGHUP) and a reader gone from the output (SIGPIPE,
// "zolvane ... | head") end the process as surely as ^C and kill do.
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr int kSignals = sizeof kEndingSignals / sizeof kEndingSignals[0];

constexpr int kPortSlots = 8;
struct PortSlot {
    volatile sig_atomic_t fd = -1;
    FoundSettings found;
};
PortSlot portSlots[kPortSlots];
std::atomic<const char *> interruptNotice{nullptr};
static_assert(std::atomic<const char *>::is_always_lock_free, "the signal handler reads the notice");
int portsHeld = 0;
struct sigaction previousActions[kSignals];
bool handlerInstalled[kSignals] = {};

extern "C" void putBackOnSignal(int signalNumber) {
    const int savedErrno = errno;
    for (const PortSlot &slot : portSlots) {
        if (slot.fd < 0) continue;
        // Bytes still queued are of no use now, and a serial driver's close
        // at the process's end would wait for a stuck line to take them.
        tcflush(slot.fd, TCOFLUSH);
        putBack(slot.fd, slot.found);
    }
    if (const char *notice = interruptNotice.load()) {
        size_t length = 0;
        while (notice[length] != '\0') ++length;
        const ssize_t ignored = ::write(STDERR_FILENO, notice, length);
        (void)ignored;
    }
    // The signal is blocked while this handler runs: raised again under its
    // former action, it ends the process with the signal's usual status as
    // soon as the handler returns.
    for (int i = 0; i < kSignals; ++i) {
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

void installHandlers() {
    for (int s = 0; s < kSignals; ++s) {
        struct sigaction current;
        // A signal the process was started to ignore stays ignored.
        if (sigaction(kEndingSignals[s], nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = putBackOnSignal;
        sigemptyset(&action.sa_mask);
        for (int signalNumber : kEndingSignals) sigaddset(&action.sa_mask, signalNumber);
        handlerInstalled[s] = sigaction(kEndingSignals[s], &action, &previousActions[s]) == 0;
    }
}

void restoreHandlers() {
    for (int s = 0; s < kSignals; ++s) {
        if (handlerInstalled[s]) sigaction(kEndingSignals[s], &previousActions[s], nullptr);
        handlerInstalled[s] = false;
    }
}

}  // namespace

void setInterruptNotice(const char *line) { interruptNotice.store(line); }

int holdPort(int fd, const FoundSettings &found) {
    EndingSignalsBlocked blocked;
    for (int i = 0; i < kPortSlots; ++i) {
        if (portSlots[i].fd >= 0) continue;
        portSlots[i].found = found;
        portSlots[i].fd = fd;
        if (portsHeld++ == 0) installHandlers();
        return i;
    }
    return -1;
}

void releasePort(int slot) {
    EndingSignalsBlocked blocked;
    if (slot < 0 || slot >= kPortSlots || portSlots[slot].fd < 0) return;
    putBack(portSlots[slot].fd, portSlots[slot].found);
    portSlots[slot].fd = -1;
    if (--portsHeld == 0) restoreHandlers();
}

}  // namespace quorb
