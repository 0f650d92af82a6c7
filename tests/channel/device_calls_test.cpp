// The device calls that a pseudo-terminal cannot answer as a serial port
// does: the serial flags, a driver that makes another rate than asked, and an
// output queue that empties only as the chip takes the bytes. This binary is
// linked with ioctl() wrapped, and the wrapper plays the driver for the
// device's descriptor; the test's own master side passes straight through.

#include "serial_ctrl.h"
#include "serial_device.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_termios2.h"
#include "thread_time.h"

namespace {

// What the wrapped driver does; set by a test, null between tests.
struct FakeDriver {
    int master = -1;  // passes through
    // Serial flags: TIOCGSERIAL reports these, TIOCSSERIAL records what it is given.
    bool hasSerialFlags = false;
    int serialFlags = 0;
    std::vector<int> flagsSet;
    // A rate without a B constant comes back from the driver multiplied by this.
    double rateFactor = 1.0;
    // The output queue: bytes written to the device that the chip (the
    // master side) has not taken yet.
    bool queueUntilRead = false;
    long written = 0, taken = 0;
    // The chip takes what is queued when the port, while closing, asks about
    // the queue; the line's speed at that moment is kept.
    bool takeWhenAskedAtClose = false, closing = false;
    std::vector<speed_t> speedsWhenTaken;
    // Bytes still on their way: one of them comes in during each wait for a
    // byte on the device (once what the terminal holds has been read), as from
    // a chip that keeps on sending.
    int streamLeft = 0;
    char streamByte = 'r';
};
std::mutex driverLock;
FakeDriver *driver = nullptr;

}  // namespace

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    std::lock_guard<std::mutex> held(driverLock);
    if (!driver || fd == driver->master) return __real_ioctl(fd, request, argument);
    switch (request) {
    case TIOCGSERIAL:
        if (!driver->hasSerialFlags) break;
        *static_cast<serial_struct *>(argument) = serial_struct{};
        static_cast<serial_struct *>(argument)->flags = driver->serialFlags;
        return 0;
    case TIOCSSERIAL:
        if (!driver->hasSerialFlags) break;
        driver->flagsSet.push_back(static_cast<const serial_struct *>(argument)->flags);
        driver->serialFlags = static_cast<const serial_struct *>(argument)->flags;
        return 0;
    case TCGETS2: {
        const int result = __real_ioctl(fd, request, argument);
        termios2 &line = *static_cast<termios2 *>(argument);
        if (result == 0 && (line.c_cflag & kTermios2OtherRate) == kTermios2OtherRate)
            line.c_ospeed = static_cast<speed_t>(line.c_ospeed * driver->rateFactor);
        return result;
    }
    case TIOCOUTQ:
        if (!driver->queueUntilRead) break;
        if (driver->closing && driver->takeWhenAskedAtClose && driver->written > driver->taken) {
            termios2 line{};
            __real_ioctl(driver->master, TCGETS2, &line);
            driver->speedsWhenTaken.push_back(line.c_ospeed);
            driver->taken = driver->written;
        }
        *static_cast<int *>(argument) = static_cast<int>(driver->written - driver->taken);
        return 0;
    default: break;
    }
    return __real_ioctl(fd, request, argument);
}

extern "C" ssize_t __real_write(int fd, const void *bytes, size_t count);

extern "C" ssize_t __wrap_write(int fd, const void *bytes, size_t count) {
    const ssize_t put = __real_write(fd, bytes, count);
    std::lock_guard<std::mutex> held(driverLock);
    // Descriptors 0 to 2 are the test runner's own.
    if (driver && fd > 2 && fd != driver->master && put > 0) driver->written += put;
    return put;
}

extern "C" int __real_poll(pollfd *fds, nfds_t count, int timeoutMs);

extern "C" int __wrap_poll(pollfd *fds, nfds_t count, int timeoutMs) {
    {
        std::lock_guard<std::mutex> held(driverLock);
        if (driver && driver->streamLeft > 0 && count == 1 && fds[0].fd != driver->master &&
            (fds[0].events & POLLIN)) {
            fds[0].revents = POLLIN;
            return 1;
        }
    }
    return __real_poll(fds, count, timeoutMs);
}

extern "C" ssize_t __real_read(int fd, void *bytes, size_t count);

extern "C" ssize_t __wrap_read(int fd, void *bytes, size_t count) {
    {
        std::lock_guard<std::mutex> held(driverLock);
        int waiting = 0;
        if (driver && driver->streamLeft > 0 && fd > 2 && fd != driver->master && count > 0 &&
            __real_ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0) {
            --driver->streamLeft;
            *static_cast<char *>(bytes) = driver->streamByte;
            return 1;
        }
    }
    return __real_read(fd, bytes, count);
}

namespace quorb {
namespace {

using Clock = std::chrono::steady_clock;

// A pseudo-terminal whose slave only the channel opens, and the fake driver for it.
class FakeSerialPort : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        path_ = ptsname(master_);
        fake_.master = master_;
        std::lock_guard<std::mutex> held(driverLock);
        driver = &fake_;
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> held(driverLock);
            driver = nullptr;
        }
        if (master_ >= 0) close(master_);
    }
    FakeDriver &fake() { return fake_; }
    // The slave's speed as the master sees it, past the fake.
    speed_t lineSpeed() const {
        termios2 line{};
        ioctl(master_, TCGETS2, &line);
        return line.c_ospeed;
    }

    int master_ = -1;
    std::string path_;
    FakeDriver fake_;
};

TEST_F(FakeSerialPort, LowLatencyIsAskedForAtOpenAndPutBackAtClose) {
    fake().hasSerialFlags = true;
    fake().serialFlags = ASYNC_SPD_HI;  // another flag, which must survive
    SerialDevice device;
    ASSERT_TRUE(device.open(path_));
    ASSERT_EQ(fake().flagsSet.size(), 1u);
    EXPECT_EQ(fake().flagsSet[0], ASYNC_SPD_HI | ASYNC_LOW_LATENCY);
    device.close();
    ASSERT_EQ(fake().flagsSet.size(), 2u);
    EXPECT_EQ(fake().flagsSet[1], ASYNC_SPD_HI);

    // A port found at low latency is left alone, at open and at close.
    fake().flagsSet.clear();
    fake().serialFlags = ASYNC_LOW_LATENCY;
    ASSERT_TRUE(device.open(path_));
    device.close();
    EXPECT_TRUE(fake().flagsSet.empty());
}

// The driver makes what it can of a rate between the standard ones and says
// what it made: within 1 % is taken, anything further off is refused and the
// line goes back to its rate.
TEST_F(FakeSerialPort, ARateBetweenTheStandardOnesIsTakenOnlyWithinOnePercent) {
    SerialDevice device;
    ASSERT_TRUE(device.open(path_));
    const struct {
        double factor;
        LineResult result;
    } cases[] = {
        {1.0, LineResult::ok},
        {1.009, LineResult::ok},
        {0.991, LineResult::ok},
        {1.011, LineResult::unsupportedRate},
        {0.98, LineResult::unsupportedRate},
        {1.5, LineResult::unsupportedRate},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(device.setLine(19200), LineResult::ok);
        fake().rateFactor = c.factor;
        EXPECT_EQ(device.setLine(111719), c.result) << c.factor;
        EXPECT_EQ(lineSpeed(), c.result == LineResult::ok ? 111719u : 19200u) << c.factor;
        fake().rateFactor = 1.0;
    }
}

// The last byte of a run must leave at the write rate: close lets the queue
// drain before the found rate goes back, but never waits much longer than
// 100 ms for a line that does not move.
// The chip takes the byte when the closing port first asks whether the queue
// is empty, so what rate it leaves at does not depend on how the threads run.
TEST_F(FakeSerialPort, CloseLetsTheLastByteLeaveAtTheWriteRate) {
    fake().queueUntilRead = true;
    fake().takeWhenAskedAtClose = true;
    const speed_t found = lineSpeed();
    ASSERT_NE(found, 115200u);
    SerialCtrl port;
    ASSERT_TRUE(port.open(path_.c_str(), 19200));
    port.setBaudrate(115200);
    ASSERT_EQ(port.write("0", 1), 1);
    {
        std::lock_guard<std::mutex> held(driverLock);
        fake().closing = true;
    }
    port.close();
    {
        std::lock_guard<std::mutex> held(driverLock);
        fake().closing = false;
        EXPECT_EQ(fake().speedsWhenTaken, std::vector<speed_t>{115200u}) << "the queue was not waited for";
    }
    EXPECT_EQ(lineSpeed(), found);
    pollfd waiter = {master_, POLLIN, 0};
    unsigned char byte = 0;
    ASSERT_EQ(poll(&waiter, 1, 5000), 1);
    ASSERT_EQ(read(master_, &byte, 1), 1);
    EXPECT_EQ(byte, '0');

    // Nobody reads: the close gives up after the bound (its thread's own
    // time, less any wait for a CPU) and still puts the rate back.
    fake().takeWhenAskedAtClose = false;
    ASSERT_TRUE(port.open(path_.c_str(), 19200));
    port.setBaudrate(115200);
    ASSERT_EQ(port.write("0", 1), 1);
    const auto stuck = Clock::now();
    const thread_time::Stopwatch own;
    port.close();
    EXPECT_GE(Clock::now() - stuck, std::chrono::milliseconds(95));
    EXPECT_LT(own.elapsed(), std::chrono::seconds(2));
    EXPECT_EQ(lineSpeed(), found);
}

// A driver that cannot tell when its transmitter is empty (a USB adapter, a
// pseudo-terminal) empties its queue at once: close then waits the time the
// latest write takes on the line, here 48 bytes at 9600 bit/s, 50 ms.
TEST_F(FakeSerialPort, WithoutTheTransmitterStateCloseWaitsTheLastWritesLineTime) {
    SerialCtrl port;
    ASSERT_TRUE(port.open(path_.c_str(), 9600));
    const std::string frame(48, 'x');
    ASSERT_EQ(port.write(frame.data(), int32_t(frame.size())), int32_t(frame.size()));
    const auto start = Clock::now();
    port.close();
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
}

// A drain throws away what waits and then what is still coming, until the
// line is quiet; the bytes come in during the drain's own waits, so a peer
// thread's pace under load has no say in it.
TEST_F(FakeSerialPort, DrainTakesWhatIsStillComingUntilTheLineIsQuiet) {
    SerialCtrl port;
    ASSERT_TRUE(port.open(path_.c_str(), 19200));
    ASSERT_EQ(write(master_, "s", 1), 1);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (port.available(0) < 1 && Clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(port.available(0), 1);
    {
        std::lock_guard<std::mutex> held(driverLock);
        fake().streamLeft = 50;
    }
    port.drainInput(5000);
    {
        std::lock_guard<std::mutex> held(driverLock);
        EXPECT_EQ(fake().streamLeft, 0) << "bytes still coming were left for later";
    }
    ASSERT_EQ(write(master_, "end", 3), 3);
    char got[4] = {};
    EXPECT_EQ(port.read(got, 3, 5000), 3);
    EXPECT_STREQ(got, "end");
}

}  // namespace
}  // namespace quorb
