// SerialCtrl on real pseudo-terminals: the tool opens the slave side by its
// path, and the test plays the device on the master side.

#include "serial_ctrl.h"
#include "serial_device.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <functional>
#include <future>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "thread_time.h"

namespace quorb {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using thread_time::sleeps;
using thread_time::Stopwatch;

Bytes counting(uint32_t n) {
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), uint8_t(0));
    return bytes;
}

// The device's side of the line.
class PtyPeer {
public:
    PtyPeer() {
        char name[128];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
        path_ = name;
        // Leave the pty in its cooked default (echo, ICRNL, ONLCR, ISIG, IXON):
        // the channel's own raw settings must be what lets every byte through.
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPeer() {
        if (peer_.joinable()) peer_.join();
        hangUp();
        if (slave_ >= 0) ::close(slave_);
    }

    bool ok() const { return master_ >= 0; }
    const char *path() const { return path_.c_str(); }

    void send(const Bytes &bytes) { sendRaw(bytes.data(), bytes.size()); }
    void send(const char *text) { sendRaw(text, std::strlen(text)); }

    // Bytes the tool wrote, up to n, waiting at most timeoutMs for each.
    Bytes receive(size_t n, int timeoutMs = 1000) {
        Bytes got;
        uint8_t buffer[4096];
        while (got.size() < n) {
            pollfd waiter = {master_, POLLIN, 0};
            if (poll(&waiter, 1, timeoutMs) <= 0) break;
            const ssize_t r = ::read(master_, buffer, std::min(sizeof buffer, n - got.size()));
            if (r <= 0) break;
            got.insert(got.end(), buffer, buffer + r);
        }
        return got;
    }

    // The speed the tool set on the line.
    termios line() const {
        termios settings{};
        tcgetattr(master_, &settings);
        return settings;
    }

    void hangUp() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    // Runs the device's part on its own thread; joined at the end of the test.
    template <typename F>
    void run(F part) {
        peer_ = std::thread(part);
    }
    void join() {
        if (peer_.joinable()) peer_.join();
    }

private:
    void sendRaw(const void *bytes, size_t n) {
        const uint8_t *p = static_cast<const uint8_t *>(bytes);
        while (n > 0) {
            const ssize_t w = ::write(master_, p, n);
            if (w < 0) {
                pollfd waiter = {master_, POLLOUT, 0};
                if (poll(&waiter, 1, 1000) <= 0) return;
                continue;
            }
            p += w;
            n -= size_t(w);
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::thread peer_;
};

class SerialCtrlPty : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(port.open(peer.path(), 19200)) << port.lastError();
    }

    // Waits until the channel holds at least n received bytes.
    bool waitAvailable(int32_t n) {
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (port.available(0) < n) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    Bytes readBytes(int32_t n, int32_t timeout) {
        Bytes out(size_t(n) + 4, 0xEE);
        out.resize(size_t(port.read(out.data(), n, timeout)));
        return out;
    }

    PtyPeer peer;
    SerialCtrl port;
};

TEST(SerialDevicePath, MapsPortNamesToDevices) {
    const struct {
        const char *port;
        const char *path;
    } cases[] = {
        {"COM1", "/dev/ttyS0"},
        {"COM10", "/dev/ttyS9"},
        {"COM100", "/dev/ttyS99"},
        {"ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/ttyACM0", "/dev/ttyACM0"},
        {"/dev/pts/3", "/dev/pts/3"},
        {"./ttyLocal", "./ttyLocal"},
        {"COM", "/dev/COM"},
        {"COM0", "/dev/COM0"},
        {"COMx1", "/dev/COMx1"},
        {"serial/by-id/usb-board-if00", "serial/by-id/usb-board-if00"},
    };
    for (const auto &c : cases) EXPECT_EQ(SerialDevice::pathFor(c.port), c.path) << c.port;
}

TEST(SerialCtrl, ReportsItsStateInTheErrorText) {
    SerialCtrl port;
    uint8_t byte = 0;
    EXPECT_STREQ(port.lastError(), "Not connected.");
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(port.write("x", 1), 0);
    EXPECT_EQ(port.read(&byte, 1, 10), 0);
    EXPECT_FALSE(port.setBaudrate(115200));
    EXPECT_EQ(port.available(0), 0);
    port.clearInput();
    port.close();
    EXPECT_STREQ(port.lastError(), "Not connected.");

    // Names are not limited in length; a missing device is an open failure.
    EXPECT_FALSE(port.open("/nonexistent/zolvane/ttyUSB0", 19200));
    EXPECT_STREQ(port.lastError(), "port(/nonexistent/zolvane/ttyUSB0) open failed\n");
    EXPECT_FALSE(port.open("zolvane-no-such-port", 19200));
    EXPECT_STREQ(port.lastError(), "port(zolvane-no-such-port) open failed\n");
    EXPECT_FALSE(port.isOpen());

    EXPECT_STREQ(lastOpenedDevice(), "");

    // A device that is not a serial line opens but refuses the line settings.
    EXPECT_FALSE(port.open("/dev/null", 19200));
    EXPECT_STREQ(port.lastError(), "port(/dev/null) line setting failed\n");
    EXPECT_FALSE(port.isOpen());
}

TEST(SerialCtrl, OpensClosesAndRefusesRatesTheLineLacks) {
    PtyPeer peer;
    ASSERT_TRUE(peer.ok());
    SerialCtrl port;
    EXPECT_FALSE(port.open(peer.path(), 0));
    EXPECT_EQ(std::string(port.lastError()),
              std::string("port(") + peer.path() + ") baud rate 0 not supported\n");
    EXPECT_FALSE(port.isOpen());

    ASSERT_TRUE(port.open(peer.path(), 19200));
    EXPECT_STREQ(port.lastError(), "no error");
    EXPECT_TRUE(port.isOpen());
    EXPECT_EQ(lastOpenedDevice(), std::string(peer.path()));  // for the line when nobody answers
    // Opening again lets go of the device first, or its own lock would refuse it.
    EXPECT_TRUE(port.open(peer.path(), 19200)) << port.lastError();
    port.close();
    EXPECT_FALSE(port.isOpen());
    EXPECT_STREQ(port.lastError(), "no error");
    EXPECT_EQ(port.write("x", 1), 0);
    port.close();  // closing twice is harmless
}

TEST(SerialCtrl, SecondOpenOfTheSamePortFails) {
    PtyPeer peer;
    ASSERT_TRUE(peer.ok());
    SerialCtrl first;
    SerialCtrl second;
    ASSERT_TRUE(first.open(peer.path(), 19200));
    EXPECT_FALSE(second.open(peer.path(), 19200));
    EXPECT_EQ(std::string(second.lastError()), std::string("port(") + peer.path() + ") open failed\n");
    first.close();
    EXPECT_TRUE(second.open(peer.path(), 19200)) << second.lastError();
}

// Runs `part` in a child process under an unprivileged user id and returns
// its result (0 to 125), or -1 when the child could not change its user.
int asOtherUser(const std::function<int()> &part) {
    const passwd *nobody = getpwnam("nobody");
    const uid_t uid = nobody ? nobody->pw_uid : 65534;
    const gid_t gid = nobody ? nobody->pw_gid : 65534;
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
        _exit(part());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 126 ? -1 : WEXITSTATUS(status);
}

// 0 when a plain open of the path succeeds, else its errno.
int plainOpen(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

// Root passes the terminal's exclusive mode, so there only the lock stops a
// second writer; any other user is stopped by the exclusive mode itself.
TEST(SerialCtrl, ASecondOpenFailsForRootAndForAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to open the port as root and as another user";
    PtyPeer peer;
    ASSERT_TRUE(peer.ok());
    const std::string path = peer.path();
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(asOtherUser([&] { return plainOpen(path); }), 0) << "the other user cannot open a free port";

    SerialCtrl first;
    ASSERT_TRUE(first.open(path.c_str(), 19200));

    EXPECT_EQ(plainOpen(path), 0) << "root is stopped by the exclusive mode here; the lock goes untested";
    SerialCtrl second;
    EXPECT_FALSE(second.open(path.c_str(), 19200));
    EXPECT_EQ(std::string(second.lastError()), "port(" + path + ") open failed\n");

    EXPECT_EQ(asOtherUser([&] { return plainOpen(path); }), EBUSY);
    EXPECT_EQ(asOtherUser([&] {
                  SerialCtrl port;
                  if (port.open(path.c_str(), 19200)) return 1;
                  return std::string(lastOpenFailureReason()) ==
                                 path + ": Device or resource busy (another program holds the port)"
                             ? 0
                             : 2;
              }),
              0);

    // Closing gives the port back to everyone.
    first.close();
    EXPECT_EQ(asOtherUser([&] { return SerialCtrl().open(path.c_str(), 19200) ? 1 : 0; }), 1);
    EXPECT_TRUE(second.open(path.c_str(), 19200)) << second.lastError();
}

// The system's reason for a failed open, with what to do: a missing device,
// one the user may not open, and one that another process holds.
TEST(SerialCtrl, AFailedOpenSaysWhy) {
    SerialCtrl port;
    EXPECT_FALSE(port.open("/nonexistent/zolvane/ttyUSB0", 19200));
    EXPECT_STREQ(
        lastOpenFailureReason(),
        "/nonexistent/zolvane/ttyUSB0: No such file or directory (ls /dev/ttyUSB* /dev/ttyACM* lists "
        "the adapters)");
    // A device that opens but is no serial line has no such reason; an open that succeeds clears it.
    EXPECT_FALSE(port.open("/dev/null", 19200));
    EXPECT_STREQ(lastOpenFailureReason(), "");
    EXPECT_FALSE(port.open("/nonexistent/zolvane/ttyUSB0", 19200));
    PtyPeer peer;
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(port.open(peer.path(), 19200));
    EXPECT_STREQ(lastOpenFailureReason(), "");

    // Held by another process, which waits with the port open until told to go.
    const std::string path = peer.path();
    port.close();
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        SerialCtrl held;
        const char byte = held.open(path.c_str(), 19200) ? 'y' : 'n';
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        char end;
        _exit(read(done[0], &end, 1) == 1 ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    EXPECT_FALSE(port.open(path.c_str(), 19200));
    EXPECT_EQ(std::string(lastOpenFailureReason()),
              path + ": Device or resource busy (another program holds the port)");
    EXPECT_EQ(std::string(port.lastError()), "port(" + path + ") open failed\n");
    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    waitpid(holder, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST(SerialCtrl, APortOfAnotherGroupSaysWhichGroupToJoin) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the port to a group and open it as another user";
    if (!getpwnam("nobody")) GTEST_SKIP() << "no unprivileged user";
    PtyPeer peer;
    ASSERT_TRUE(peer.ok());
    const std::string path = peer.path();
    // A group that the unprivileged user is not in.
    const group *owner = getgrnam("dialout");
    if (!owner) owner = getgrgid(0);
    ASSERT_NE(owner, nullptr);
    const std::string groupName = owner->gr_name;
    ASSERT_EQ(chown(path.c_str(), 0, owner->gr_gid), 0);
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);
    const std::string expected = path + ": Permission denied (add yourself to the group that owns it, \"" +
                                 groupName + "\" here, and log in again)";
    EXPECT_EQ(asOtherUser([&] {
                  SerialCtrl port;
                  if (port.open(path.c_str(), 19200)) return 1;
                  return expected == lastOpenFailureReason() ? 0 : 2;
              }),
              0)
        << expected;
}

TEST_F(SerialCtrlPty, SetsARawLineAtTheRequestedSpeed) {
    termios line = peer.line();
    EXPECT_EQ(cfgetospeed(&line), speed_t(B19200));
    EXPECT_EQ(line.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(line.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);

    const struct {
        int32_t rate;
        speed_t speed;
    } rates[] = {{9600, B9600},     {38400, B38400}, {57600, B57600},
                 {115200, B115200}, {19200, B19200}, {230400, B230400}};
    for (const auto &r : rates) {
        EXPECT_TRUE(port.setBaudrate(r.rate));
        line = peer.line();
        EXPECT_EQ(cfgetospeed(&line), r.speed) << r.rate;
    }
    // A rate no line has is refused and leaves the speed alone.
    EXPECT_FALSE(port.setBaudrate(0));
    line = peer.line();
    EXPECT_EQ(cfgetospeed(&line), speed_t(B230400));
}

TEST(SerialCtrl, KeepsHardwareFlowControlAsFound) {
    PtyPeer peer;
    ASSERT_TRUE(peer.ok());
    termios line = peer.line();
    line.c_cflag |= CRTSCTS;
    const int fd = ::open(peer.path(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &line), 0);
    ::close(fd);

    SerialCtrl port;
    ASSERT_TRUE(port.open(peer.path(), 19200));
    line = peer.line();
    EXPECT_NE(line.c_cflag & CRTSCTS, 0u);
}

TEST_F(SerialCtrlPty, EveryByteValuePassesBothWaysInBulk) {
    Bytes outgoing;
    for (int i = 0; i < 4; ++i) {
        const Bytes all = counting(256);
        outgoing.insert(outgoing.end(), all.begin(), all.end());
    }
    EXPECT_EQ(port.write(outgoing.data(), int32_t(outgoing.size())), int32_t(outgoing.size()));
    EXPECT_TRUE(port.flush());
    EXPECT_EQ(peer.receive(outgoing.size()), outgoing);

    // More than one bulk read's worth, all of it waiting before the read.
    Bytes incoming;
    for (int i = 0; i < 9; ++i) {
        Bytes all = counting(256);
        std::reverse(all.begin(), all.end());
        incoming.insert(incoming.end(), all.begin(), all.end());
    }
    peer.send(incoming);
    ASSERT_TRUE(waitAvailable(int32_t(incoming.size())));
    EXPECT_EQ(readBytes(int32_t(incoming.size()), 64), incoming);
}

TEST_F(SerialCtrlPty, AWriteLargerThanTheOutputQueueWaitsForRoomAndSendsItAll) {
    // A pty takes about 12 KB before its writer would block; a reader that
    // starts late leaves the rest waiting for room.
    Bytes outgoing(64 * 1024);
    for (size_t i = 0; i < outgoing.size(); ++i) outgoing[i] = uint8_t(i * 13 + i / 256);
    Bytes received;
    peer.run([this, &received, &outgoing] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        received = peer.receive(outgoing.size());
    });
    EXPECT_EQ(port.write(outgoing.data(), int32_t(outgoing.size())), int32_t(outgoing.size()));
    peer.join();
    EXPECT_TRUE(received == outgoing) << received.size() << " bytes received";
}

TEST_F(SerialCtrlPty, ReadTakesNoMoreThanAskedAndKeepsTheRest) {
    uint8_t sink[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(port.read(sink, 0, 100), 0);
    EXPECT_EQ(port.read(sink, -1, 100), 0);
    EXPECT_EQ(port.read(sink, 1, 0), 0);  // nothing there, no waiting

    peer.send("\x01\x02\x03\x04\x05");
    ASSERT_TRUE(waitAvailable(5));
    EXPECT_EQ(port.read(sink, 2, 0), 2);
    EXPECT_EQ(sink[0], 1);
    EXPECT_EQ(sink[1], 2);
    EXPECT_EQ(sink[2], 0xEE);
    for (uint8_t expected = 3; expected <= 5; ++expected) {
        ASSERT_EQ(port.read(sink, 1, 0), 1);
        EXPECT_EQ(sink[0], expected);
    }
    EXPECT_EQ(port.read(sink, 1, 0), 0);
}

TEST_F(SerialCtrlPty, AGapLongerThanTheTimeOutEndsTheReadShort) {
    // "abc" is in before the read starts; "def" follows only once the read has
    // ended, or after 5 s when it does not end by itself, however the threads run.
    peer.send("abc");
    ASSERT_TRUE(waitAvailable(3));
    std::promise<void> firstReadEnded;
    peer.run([this, ended = firstReadEnded.get_future().share()] {
        ended.wait_for(std::chrono::seconds(5));
        peer.send("def");
    });
    const Bytes first = readBytes(6, 30);
    firstReadEnded.set_value();
    EXPECT_EQ(std::string(first.begin(), first.end()), "abc");
    const Bytes later = readBytes(3, 2000);
    EXPECT_EQ(std::string(later.begin(), later.end()), "def");
}

// Waits of whole tenths of a second run on the terminal's read timer, the
// others on poll(); either way a byte ends the wait at once, silence ends it
// at its time-out, and a read that may not wait never does, whatever timer
// the line holds. A wait is never shorter than its time-out, whatever the
// load; the upper bounds leave out the time the threads waited for a CPU,
// and a read that may not wait must not put its thread to sleep at all.
TEST_F(SerialCtrlPty, WaitsEndWithTheFirstByteOrTheTimeOutAndZeroMeansNoWait) {
    for (int32_t timeout : {300, 1000, 64, 250}) {
        SCOPED_TRACE(timeout);
        uint8_t byte = 0;
        // The second round runs on a line set up again at another rate.
        for (int32_t rate : {57600, 19200}) {
            const auto start = Clock::now();
            const Stopwatch own;
            EXPECT_EQ(port.read(&byte, 1, timeout), 0);
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(timeout - 25));
            EXPECT_LT(own.elapsed(), std::chrono::milliseconds(timeout + 1000));

            const long before = sleeps();
            EXPECT_EQ(port.read(&byte, 1, 0), 0);
            EXPECT_EQ(port.available(0), 0);
            EXPECT_EQ(sleeps(), before) << "a read that may not wait went to sleep";
            port.setBaudrate(rate);
        }
        std::atomic<int64_t> peerWaitedNs{0};
        peer.run([this, &peerWaitedNs] {
            const Stopwatch peerOwn;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            peer.send("\x5A");
            peerWaitedNs = peerOwn.waited().count();
        });
        const Stopwatch own;
        EXPECT_EQ(port.read(&byte, 1, 5000), 1);
        const auto took = own.elapsed();
        peer.join();
        EXPECT_EQ(byte, 0x5A);
        EXPECT_LT(took - std::chrono::nanoseconds(peerWaitedNs.load()), std::chrono::milliseconds(2000));
    }
}

TEST(SerialDevice, ReadingWhatIsWaitingNeverWaitsForTheReadTimer) {
    PtyPeer peer;
    ASSERT_TRUE(peer.ok());
    SerialDevice device;
    ASSERT_TRUE(device.open(peer.path()));
    ASSERT_EQ(device.setLine(19200), LineResult::ok);
    uint8_t bytes[8];
    EXPECT_EQ(device.readWait(bytes, 8, 100), 0);
    ASSERT_EQ(device.setLine(9600), LineResult::ok);
    EXPECT_EQ(device.readWait(bytes, 8, 2000), 0);  // the line's timer is now 2 s
    const long before = sleeps();
    EXPECT_EQ(device.readWaiting(bytes, 8), 0);
    EXPECT_EQ(sleeps(), before) << "the read waited";
    peer.send("ab");
    EXPECT_EQ(device.readWait(bytes, 1, 1000), 1);
    EXPECT_EQ(bytes[0], 'a');
    EXPECT_EQ(device.readWaiting(bytes, 8), 1);
    EXPECT_EQ(bytes[0], 'b');
}

// A timed read that ends early with nothing is no time-out: the line hung up.
TEST(SerialDevice, AHungUpLineEndsATimedReadWithAFailure) {
    PtyPeer peer;
    ASSERT_TRUE(peer.ok());
    SerialDevice device;
    ASSERT_TRUE(device.open(peer.path()));
    ASSERT_EQ(device.setLine(19200), LineResult::ok);
    uint8_t bytes[8];
    // The read timer goes on the line, so the next wait of the same length is a bare read().
    EXPECT_EQ(device.readWait(bytes, 8, 200), 0);
    peer.hangUp();
    const long before = sleeps();
    EXPECT_EQ(device.readWait(bytes, 8, 200), -1);
    EXPECT_EQ(sleeps(), before) << "the read waited on a hung-up line";
}

// The chip echoes each byte of the image as it takes it, and the echo as a
// whole takes longer than the time-out: the read of it is bound by the bytes'
// time on the line, not by the time-out alone. The echo comes at twice the
// line's rate, so that a peer held up for a while by a busy machine is still
// well inside the bound, and the time-out is far longer than such a hold-up.
TEST_F(SerialCtrlPty, PacedEchoOfTheWholeImageComesInWithinItsLineTime) {
    ASSERT_TRUE(port.setBaudrate(9600));  // 1.04 ms a byte: 1.95 s for the image
    constexpr int32_t timeout = 500;
    Bytes image(1872);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 3);
    peer.run([this, &image] {
        auto next = Clock::now();
        for (size_t i = 0; i < image.size(); ++i) {
            const Bytes byte = peer.receive(1);
            if (byte.empty()) return;
            next += std::chrono::microseconds(520);
            std::this_thread::sleep_until(next);
            peer.send(byte);
        }
    });
    ASSERT_EQ(port.write(image.data(), int32_t(image.size())), int32_t(image.size()));
    EXPECT_EQ(readBytes(int32_t(image.size()), timeout), image);
}

// A peer that sends slowly, each byte well within the time-out, cannot hold
// a read of many bytes longer than they take at the line's rate plus the
// time-out: 200 bytes at 40 ms each would take 8 s, the bound is 0.2 s.
TEST_F(SerialCtrlPty, ATrickleOfBytesEndsAManyByteReadAtItsWholeBound) {
    std::atomic<bool> stop{false};
    peer.run([this, &stop] {
        for (int i = 0; i < 200 && !stop; ++i) {
            peer.send(Bytes{uint8_t(i)});
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    const Stopwatch own;
    const Bytes first = readBytes(200, 64);
    const auto took = own.elapsed();
    // The bytes that come later are the next read's, in order.
    const Bytes later = readBytes(1, 1000);
    stop = true;
    peer.join();
    EXPECT_LT(first.size(), 200u);
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(first, counting(uint32_t(first.size())));
    EXPECT_EQ(later, Bytes{uint8_t(first.size())});
}

// A line that takes no more bytes (a peer that no longer reads, flow control
// held off) ends a write short once its bytes would have left at the line's
// rate, whether the reads are timed by the terminal yet or not.
TEST(SerialCtrl, AWriteToALineThatTakesNoMoreBytesEndsShort) {
    for (bool timedReads : {false, true}) {
        SCOPED_TRACE(timedReads ? "after a timed read" : "before any wait");
        PtyPeer peer;  // never reads
        ASSERT_TRUE(peer.ok());
        SerialCtrl port;
        ASSERT_TRUE(port.open(peer.path(), 115200)) << port.lastError();
        uint8_t byte = 0;
        if (timedReads) {
            EXPECT_EQ(port.read(&byte, 1, 100), 0);
        }
        // 4 KB take 0.36 s at 115200; the pty holds a few of them at most.
        const Bytes chunk(4096, 0x5A);
        int32_t put = 0;
        int writes = 0;
        const Stopwatch own;
        do {
            put = port.write(chunk.data(), int32_t(chunk.size()));
        } while (put == int32_t(chunk.size()) && ++writes < 256);
        EXPECT_LT(put, int32_t(chunk.size())) << writes << " writes went out whole";
        EXPECT_LT(own.elapsed(), std::chrono::seconds(20));
        // The port is still usable: bytes from the peer come in.
        peer.send("ok");
        const Bytes got = [&] {
            Bytes in(2);
            in.resize(size_t(port.read(in.data(), 2, 1000)));
            return in;
        }();
        EXPECT_EQ(std::string(got.begin(), got.end()), "ok");
    }
}

// The read is waiting when the line hangs up, and ends then rather than at its
// time-out; the bound leaves out the time either thread waited for a CPU.
TEST_F(SerialCtrlPty, PeerHangingUpEndsTheReadPromptly) {
    std::atomic<int64_t> peerWaitedNs{0};
    peer.run([this, &peerWaitedNs] {
        const Stopwatch peerOwn;
        peer.send("0123456789");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer.hangUp();
        peerWaitedNs = peerOwn.waited().count();
    });
    const Stopwatch own;
    const Bytes got = readBytes(100, 5000);
    const auto took = own.elapsed();
    peer.join();
    EXPECT_LT(took - std::chrono::nanoseconds(peerWaitedNs.load()), std::chrono::seconds(1));
    EXPECT_LE(got.size(), 10u);
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string("0123456789").substr(0, got.size()));

    // Once hung up, every further read ends without waiting at all.
    const long before = sleeps();
    EXPECT_EQ(readBytes(10, 64).size(), 0u);
    EXPECT_EQ(readBytes(10, 5000).size(), 0u);
    EXPECT_EQ(sleeps(), before) << "a read of a hung-up line waited";
}

TEST_F(SerialCtrlPty, ClearAndDrainThrowAwayWhatWaits) {
    peer.send(Bytes(20, 0x55));
    ASSERT_TRUE(waitAvailable(20));
    port.clearInput();
    EXPECT_EQ(port.available(0), 0);
    peer.send("xyz");
    Bytes got = readBytes(3, 1000);
    EXPECT_EQ(std::string(got.begin(), got.end()), "xyz");

    // A drain throws away what waits as well. (Bytes still coming in during a
    // drain are the fake driver's, in device_calls_test.cpp: a peer thread here
    // would have to keep its gaps under the drain's 10 ms, which a busy machine
    // does not promise.)
    peer.send(Bytes(20, 0x55));
    ASSERT_TRUE(waitAvailable(20));
    port.drainInput(5000);
    peer.send("end");
    got = readBytes(3, 1000);
    EXPECT_EQ(std::string(got.begin(), got.end()), "end");
}

}  // namespace
}  // namespace quorb
