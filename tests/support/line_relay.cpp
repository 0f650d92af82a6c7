/*
 * Passes bytes both ways between the simulator's pseudo-terminal and a new one opened for the
 * tool, slipping in extra bytes at chosen counts and, on request, dropping what goes to the chip
 * after a given count. A successful start() launches one thread, which copies the tool's line rate
 * to the simulator's side and sends each read through that way's Direction. stop() joins the
 * thread before it closes descriptors and reads the tally, so neither needs a lock.
 */
#include "line_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kernel_termios2.h"

namespace testsupport {

namespace {

// Counts one direction's bytes as the simulator does and says where an
// extra byte goes in.
class Direction {
public:
    explicit Direction(std::vector<ExtraByte> extras, int64_t cutAfter = -1)
        : extras_(std::move(extras)), cutAfter_(cutAfter) {}
    // `in` with the extra bytes put in at their places, and none from the cut on.
    std::vector<uint8_t> pass(const uint8_t *in, size_t count, int &added) {
        // The bytes 00 00 00 7F 00 take the count through 1, 1, 1, 2, 3, so an extra byte due
        // after 1 lands between the first two zeros. Bytes dropped by the cut still count.
        std::vector<uint8_t> out;
        for (size_t i = 0; i < count; ++i) {
            addDue(out, added);
            if (cutAfter_ < 0 || counted_ < static_cast<uint64_t>(cutAfter_)) out.push_back(in[i]);
            // Of the opening 0x00 bytes only the first counts.
            if (!(in[i] == 0x00 && inOpeningZeros_ && counted_ > 0)) ++counted_;
            if (in[i] != 0x00) inOpeningZeros_ = false;
        }
        // Sends an extra byte due right after the last byte read now, not when more input arrives.
        addDue(out, added);
        return out;
    }

private:
    void addDue(std::vector<uint8_t> &out, int &added) {
        for (ExtraByte &e : extras_)
            if (!done(e) && e.after == counted_) {
                out.push_back(e.value);
                // The largest count marks an entry as sent, so it goes out once even while
                // repeated opening zeros hold the count still.
                e.after = ~uint64_t(0);
                ++added;
            }
    }
    static bool done(const ExtraByte &e) { return e.after == ~uint64_t(0); }

    std::vector<ExtraByte> extras_;
    int64_t cutAfter_;
    uint64_t counted_ = 0;
    bool inOpeningZeros_ = true;
};

// Both descriptors are non-blocking, so a full terminal gives EAGAIN; the rest is retried from
// where the last write stopped.
bool writeAll(int fd, const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && (errno == EINTR || errno == EAGAIN))
            usleep(100);
        else
            return false;
    }
    return true;
}

}  // namespace

LineRelay::~LineRelay() { stop(); }

bool LineRelay::start(const std::string &simPty, std::vector<ExtraByte> extras, std::string &error,
                      int64_t cutToChipAfter) {
    extras_ = std::move(extras);
    cutToChipAfter_ = cutToChipAfter;
    simSlave_ = ::open(simPty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    hostMaster_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (simSlave_ < 0 || hostMaster_ < 0 || grantpt(hostMaster_) != 0 || unlockpt(hostMaster_) != 0 ||
        !ptsname(hostMaster_)) {
        error = std::string("the relay cannot open its terminals: ") + std::strerror(errno);
        return false;
    }
    // ptsname() returns a static buffer that a later call may overwrite.
    hostPty_ = ptsname(hostMaster_);
    fcntl(hostMaster_, F_SETFL, fcntl(hostMaster_, F_GETFL) | O_NONBLOCK);
    for (int fd : {simSlave_, hostMaster_}) {
        termios mode{};
        tcgetattr(fd, &mode);
        // Raw mode keeps the terminals from echoing, translating or line-buffering binary bytes.
        cfmakeraw(&mode);
        tcsetattr(fd, TCSANOW, &mode);
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void LineRelay::run() {
    std::vector<ExtraByte> toChip, toHost;
    for (const ExtraByte &e : extras_) (e.toChip ? toChip : toHost).push_back(e);
    Direction chipward(toChip, cutToChipAfter_), hostward(toHost);
    speed_t rate = 0;
    uint8_t buffer[4096];
    for (;;) {
        // The tool's rate, on the simulator's side before the tool's bytes.
        termios2 host{};
        if (ioctl(hostMaster_, TCGETS2, &host) == 0 && host.c_ospeed != rate) {
            termios2 sim{};
            if (ioctl(simSlave_, TCGETS2, &sim) == 0) {
                sim.c_cflag = (sim.c_cflag & ~tcflag_t(CBAUD)) | kTermios2OtherRate;
                sim.c_ispeed = sim.c_ospeed = host.c_ospeed;
                // The rate is remembered only once set, so a failed attempt is repeated on the
                // next round.
                if (ioctl(simSlave_, TCSETS2, &sim) == 0) rate = host.c_ospeed;
            }
        }
        bool idle = true;
        const ssize_t fromHost = ::read(hostMaster_, buffer, sizeof buffer);
        if (fromHost > 0) {
            idle = false;
            if (!writeAll(simSlave_, chipward.pass(buffer, static_cast<size_t>(fromHost), added_))) break;
        } else if (fromHost < 0 && errno == EIO) {
            break;  // the tool has closed its port
        }
        const ssize_t fromSim = ::read(simSlave_, buffer, sizeof buffer);
        if (fromSim > 0) {
            idle = false;
            if (!writeAll(hostMaster_, hostward.pass(buffer, static_cast<size_t>(fromSim), added_))) break;
        }
        // A stop request takes effect only on a round that read nothing, so waiting bytes are
        // passed on first.
        if (idle && stopNow_) break;
        if (idle) {
            pollfd both[2] = {{hostMaster_, POLLIN, 0}, {simSlave_, POLLIN, 0}};
            // Before the tool opens its port the master reports a hang-up: then only a short nap.
            if (poll(both, 2, 20) > 0 && (both[0].revents & POLLHUP)) usleep(500);
        }
    }
    ::close(simSlave_);
    // Tells stop() that this descriptor is already closed.
    simSlave_ = -1;
}

// Also works after a failed start() or a second time: there is then no thread to join, and
// descriptors at -1 are skipped.
int LineRelay::stop() {
    stopNow_ = true;
    if (thread_.joinable()) thread_.join();
    if (simSlave_ >= 0) ::close(simSlave_);
    if (hostMaster_ >= 0) ::close(hostMaster_);
    simSlave_ = hostMaster_ = -1;
    return added_;
}

}  // namespace testsupport
