#include "pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kernel_termios2.h"

namespace sim {

PtyLine::~PtyLine() {
    if (!linkPath_.empty()) {
        char target[PATH_MAX];
        ssize_t n = readlink(linkPath_.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == slavePath_) unlink(linkPath_.c_str());
    }
    if (master_ >= 0) close(master_);
}

bool PtyLine::open(std::string &error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    const char *name = ptsname(master_);
    if (!name) {
        error = "cannot name the pseudo-terminal";
        return false;
    }
    slavePath_ = name;
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Until the host opens the slave the master reads nothing (EAGAIN); once
    // the last opener has closed it, the master reads EIO. No slave is held
    // here, so that a host which opens the port and closes it again, with or
    // without a word, ends the run. The master's settings are the slave's:
    // raw 8N1 at 19200 until the host sets its own mode.
    termios mode{};
    tcgetattr(master_, &mode);
    cfmakeraw(&mode);
    cfsetispeed(&mode, B19200);
    cfsetospeed(&mode, B19200);
    tcsetattr(master_, TCSANOW, &mode);
    return true;
}

bool PtyLine::makeLink(const std::string &path, std::string &error) {
    struct stat info;
    if (lstat(path.c_str(), &info) == 0) {
        if (!S_ISLNK(info.st_mode)) {
            error = path + " exists and is not a symbolic link";
            return false;
        }
        unlink(path.c_str());
    }
    if (symlink(slavePath_.c_str(), path.c_str()) != 0) {
        error = "cannot link " + path + ": " + std::strerror(errno);
        return false;
    }
    linkPath_ = path;
    return true;
}

int PtyLine::hostBaud() const {
    // The master reads the slave's settings: the rate the host really set.
    termios2 mode{};
    if (ioctl(master_, TCGETS2, &mode) != 0) return 0;
    return static_cast<int>(mode.c_ospeed);
}

PtyLine::ReadResult PtyLine::read(std::vector<uint8_t> &bytes) {
    bytes.clear();
    uint8_t buffer[4096];
    for (;;) {
        ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) {
            bytes.insert(bytes.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        // EIO (or end of file): the host has closed the port. What it wrote
        // before closing is handed over first.
        if (bytes.empty()) return ReadResult::Closed;
        break;
    }
    return bytes.empty() ? ReadResult::Nothing : ReadResult::Data;
}

size_t PtyLine::write(const uint8_t *bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(master_, bytes + done, count - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return done;
}

bool PtyLine::waitOnce(int64_t timeoutUs) {
    pollfd p{master_, POLLIN, 0};
    timespec limit{static_cast<time_t>(timeoutUs / 1000000), static_cast<long>(timeoutUs % 1000000) * 1000};
    int r = ppoll(&p, 1, timeoutUs < 0 ? nullptr : &limit, nullptr);
    // With no slave open the master reports a hang-up at once; sleep instead of spinning.
    if (r > 0 && !(p.revents & POLLIN))
        usleep(static_cast<useconds_t>(std::min<int64_t>(timeoutUs < 0 ? 5000 : timeoutUs, 5000)));
    return r > 0;
}

bool PtyLine::watch(std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
        if (waitOnce(0)) return true;
        sched_yield();
    }
    return false;
}

void PtyLine::wait(int64_t timeoutUs, bool punctual) {
    if (!punctual || timeoutUs < 0) {
        waitOnce(timeoutUs);
        return;
    }
    // A sleeper wakes some microseconds after its time. When the wake-up hands
    // a byte to the host, that would be the byte's delay: sleep until a little
    // before, and spend the rest looking at the line.
    constexpr int64_t kLookUs = 30;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::microseconds(timeoutUs);
    if (timeoutUs > kLookUs && waitOnce(timeoutUs - kLookUs)) return;
    while (Clock::now() < until)
        if (waitOnce(0)) return;
}

}  // namespace sim
