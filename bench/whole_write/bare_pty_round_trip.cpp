/*
 * Forks a child that answers each byte read from the slave end of a pseudo-terminal with one
 * frame. The parent writes that byte to the master end, times how long the whole frame takes to
 * arrive and pauses before the next round. After the last round it reaps the child, whose exit
 * status decides, together with the parent's own success, whether a median is given.
 */
#include "bare_pty_round_trip.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "wire_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrameBytes = DATA_FRAME_SIZE;

// The host's side, as zolvane does it: one read on the terminal's read timer,
// then the next frame at once.
[[noreturn]] void answerFrames(int slave, int rounds) {
    termios line;
    tcgetattr(slave, &line);
    cfmakeraw(&line);
    // With VMIN 0 and VTIME 10 a read waits at most one second and then returns 0, so the child
    // exits with 1 instead of hanging when no byte comes.
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 10;
    tcsetattr(slave, TCSANOW, &line);
    uint8_t frame[kFrameBytes];
    std::memset(frame, 0x44, sizeof frame);
    for (int i = 0; i < rounds; ++i) {
        uint8_t reply;
        if (read(slave, &reply, 1) != 1) _exit(1);
        if (write(slave, frame, sizeof frame) != kFrameBytes) _exit(1);
    }
    // _exit leaves the stdio buffers copied by fork unflushed, so the parent's pending output is
    // not printed twice.
    _exit(0);
}

// The chip's side, as zolvane-sim does it: awake for a while after its answer.
bool takeFrame(int master) {
    int got = 0;
    uint8_t buffer[256];
    const Clock::time_point awakeUntil = Clock::now() + std::chrono::microseconds(500);
    while (got < kFrameBytes) {
        // For the first 500 us the loop spins on the non-blocking read, where EAGAIN just means
        // try again. After that it sleeps in poll before each read and gives up after a second
        // without data.
        if (Clock::now() >= awakeUntil) {
            pollfd waiter = {master, POLLIN, 0};
            if (poll(&waiter, 1, 1000) <= 0) return false;
        }
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0)
            got += static_cast<int>(n);
        else if (n < 0 && errno != EAGAIN)
            return false;
    }
    return true;
}

}  // namespace

BarePtyRoundTrip measureBarePtyRoundTrip(int rounds) {
    BarePtyRoundTrip result;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
    termios line;
    tcgetattr(master, &line);
    cfmakeraw(&line);
    tcsetattr(master, TCSANOW, &line);
    const auto start = Clock::now();
    const pid_t host = fork();
    if (host == 0) {
        close(master);
        answerFrames(slave, rounds);
    }
    // While the parent held the slave open, the child's exit would not show as a hang-up on the
    // master.
    close(slave);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    std::vector<double> trips;
    bool ok = host > 0;
    for (int i = 0; ok && i < rounds; ++i) {
        const uint8_t answer = '0';
        const auto sent = Clock::now();
        ok = write(master, &answer, 1) == 1 && takeFrame(master);
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        std::this_thread::sleep_for(std::chrono::microseconds(3400));
    }
    int status = 0;
    if (host > 0) wait4(host, &status, 0, &result.hostUsage);
    result.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(master);
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || trips.empty()) return result;
    // Only the middle element needs its sorted place. With an even count it is the upper of the
    // two: 50 trips give index 25, the 26th smallest.
    std::nth_element(trips.begin(), trips.begin() + trips.size() / 2, trips.end());
    result.medianUs = trips[trips.size() / 2];
    result.ok = true;
    return result;
}
