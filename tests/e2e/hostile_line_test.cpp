// zolvane against lines and starts that are not what it expects: a peer that
// stops taking bytes, no answer at all, standard descriptors closed, and a
// signal before the chip is touched. The peers here play the boot firmware on
// a pseudo-terminal of the test's own; the descriptor runs use the simulator.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "write_program_image.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

// The device's side of a pseudo-terminal that zolvane opens by its slave's path.
class Peer {
public:
    Peer() {
        char name[128];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
        path_ = name;
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Peer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : {master_, slave_})
            if (fd >= 0) ::close(fd);
    }
    bool ok() const { return master_ >= 0; }
    const std::string &path() const { return path_; }
    int slave() const { return slave_; }  // held by the test: the line stays up for reading it back

    template <typename F>
    void run(F part) {
        thread_ = std::thread(part);
    }

    // Up to n bytes that zolvane wrote, each within timeoutMs; fewer once it is gone.
    std::vector<uint8_t> receive(size_t n, int timeoutMs = 2000) {
        std::vector<uint8_t> got;
        while (got.size() < n && !stop_) {
            pollfd waiter = {master_, POLLIN, 0};
            if (poll(&waiter, 1, timeoutMs) <= 0) break;
            uint8_t buffer[4096];
            const ssize_t r = ::read(master_, buffer, std::min(sizeof buffer, n - got.size()));
            if (r <= 0) break;
            got.insert(got.end(), buffer, buffer + r);
        }
        return got;
    }
    // Sends the bytes, waiting for room while zolvane runs.
    bool send(const std::vector<uint8_t> &bytes) {
        size_t sent = 0;
        while (sent < bytes.size() && !stop_) {
            const ssize_t w = ::write(master_, bytes.data() + sent, bytes.size() - sent);
            if (w > 0) {
                sent += size_t(w);
                continue;
            }
            pollfd waiter = {master_, POLLOUT, 0};
            if (poll(&waiter, 1, 100) < 0) return false;
        }
        return sent == bytes.size();
    }
    bool stopping() const { return stop_; }

private:
    int master_ = -1, slave_ = -1;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// The boot firmware up to the write program's command loop: the bit-rate
// match, the handshake, the size and the image echoed, the erase reported,
// the greeting, the baud frame accepted and its confirmation taken.
bool playUpToTheCommandLoop(Peer &peer) {
    std::vector<uint8_t> byte = peer.receive(1);
    if (byte != std::vector<uint8_t>{0x00} || !peer.send({0x00})) return false;
    // Tries sent before the answer came are not answered again.
    do byte = peer.receive(1);
    while (byte == std::vector<uint8_t>{0x00});
    if (byte != std::vector<uint8_t>{0x55} || !peer.send({0xAA})) return false;
    const std::vector<uint8_t> size = peer.receive(2);
    if (size.size() != 2 || !peer.send(size)) return false;
    const std::vector<uint8_t> image = peer.receive(size_t(size[0]) << 8 | size[1]);
    if (!peer.send(image) || !peer.send({0xAA, REPLY_GREETING})) return false;
    if (peer.receive(VALUE_FRAME_SIZE).size() != VALUE_FRAME_SIZE || !peer.send({REPLY_ACCEPTED}))
        return false;
    if (peer.receive(1).size() != 1) return false;  // the confirmation
    if (image.size() != LoaderImageSize) return true;
    // The loader takes the write program: size, image, CRC; then the write
    // program greets.
    const std::vector<uint8_t> uploadSize = peer.receive(UPLOAD_SIZE_BYTES);
    if (uploadSize.size() != UPLOAD_SIZE_BYTES) return false;
    const size_t rest = (size_t(uploadSize[0]) << 8 | uploadSize[1]) + UPLOAD_CRC_BYTES;
    return peer.receive(rest).size() == rest && peer.send({REPLY_ACCEPTED, REPLY_GREETING});
}

// Runs zolvane on the peer's line; the peer's part runs beside it.
struct ToolRun {
    int status = -1;
    bool timedOut = false;
    std::string out, err;
};

ToolRun runTool(const Workspace &ws, const std::vector<std::string> &args, double seconds = 30) {
    ToolRun r;
    std::vector<std::string> argv = {toolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process tool;
    if (!tool.start(ws, "tool", argv)) return r;
    tool.wait(seconds);
    r.status = tool.status();
    r.timedOut = tool.timedOut();
    r.out = tool.out();
    r.err = tool.err();
    return r;
}

// Cooked and echoing at 9600: far from the raw line at the write rate.
termios setFoundLine(int fd) {
    termios found{};
    tcgetattr(fd, &found);
    found.c_lflag |= ICANON | ECHO;
    cfsetispeed(&found, B9600);
    cfsetospeed(&found, B9600);
    tcsetattr(fd, TCSANOW, &found);
    tcgetattr(fd, &found);
    return found;
}

void expectLineAsFound(int fd, const termios &found) {
    termios left{};
    ASSERT_EQ(tcgetattr(fd, &left), 0);
    EXPECT_EQ(cfgetospeed(&left), cfgetospeed(&found));
    EXPECT_EQ(left.c_lflag, found.c_lflag);
    EXPECT_EQ(left.c_iflag, found.c_iflag);
    EXPECT_EQ(left.c_oflag, found.c_oflag);
    EXPECT_EQ(left.c_cflag, found.c_cflag);
}

}  // namespace

// A peer that answers '0' to every frame but no longer reads the line: the
// terminal's output buffer fills, and the write that finds no room fails at
// its deadline instead of waiting for ever.
TEST(HostileLine, APeerThatStopsReadingEndsTheWriteWithAShortWrite) {
    Workspace ws;
    std::string error;
    SrecLayout layout;
    layout.pieces = {{0x0000, 0x20000}};  // 4096 data frames: far more than the terminal holds
    const std::string file = makeSrecFile(ws, "large.mot", layout, error);
    ASSERT_FALSE(file.empty()) << error;
    Peer peer;
    ASSERT_TRUE(peer.ok());
    const termios found = setFoundLine(peer.slave());
    std::atomic<bool> played{false};
    peer.run([&] {
        if (!playUpToTheCommandLoop(peer)) return;
        played = true;
        // A reply for every frame that could come, and not one byte read.
        peer.send(std::vector<uint8_t>(5000, REPLY_ACCEPTED));
    });
    const ToolRun r = runTool(ws, {"--port=" + peer.path(), file});
    EXPECT_TRUE(played);
    EXPECT_FALSE(r.timedOut) << "zolvane hung: " << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("fail: (data|address) frame 0x[0-9a-f]{8}: short write\\.\n")))
        << r.out;
    expectLineAsFound(peer.slave(), found);
}

// Nobody answers the bit-rate match: one line names the device that was
// opened. (A port named otherwise than its device, COM1 for /dev/ttyS0 or a
// bare name looked up in /dev, adds the name in parentheses; no such port
// can be made for a test.)
TEST(HostileLine, NoAnswerNamesTheDeviceOpened) {
    Peer peer;  // silent
    ASSERT_TRUE(peer.ok());
    Workspace ws;
    const std::string file = sourcePath("examples/sample.mot");
    const ToolRun r = runTool(ws, {"--port=" + peer.path(), file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "fail: in adjusting baudrate. (first step)\n");
    EXPECT_EQ(r.err, "check " + file + " format ... O.K.\nsend write program ... \nzolvane: no answer on " +
                         peer.path() + ": is the board reset into boot mode, and is this its port?\n");
}

// Ctrl+C before the image has gone out leaves the chip as it was: the notice
// says only that the run was interrupted, and the signal ends the process.
// Every step before the upload ends within a fraction of a second, so the
// run is held still instead: its standard error is a pipe with room for the
// check's line alone, and "send write program ... " waits for room. Once the
// port is open (the line turns raw) the signal comes, and the pipe is read;
// the chip has not been sent a byte.
TEST(HostileLine, AnInterruptionBeforeTheEraseSaysOnlyThat) {
    Workspace ws;
    Peer peer;  // silent
    ASSERT_TRUE(peer.ok());
    const termios found = setFoundLine(peer.slave());
    const std::string file = sourcePath("examples/sample.mot");
    const std::string checked = "check " + file + " format ... O.K.\n";

    int errPipe[2];
    ASSERT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
    fcntl(errPipe[1], F_SETPIPE_SZ, 4096);
    const int room = fcntl(errPipe[1], F_GETPIPE_SZ);
    ASSERT_GT(room, int(checked.size()));
    const std::string filler(size_t(room) - checked.size(), '.');
    ASSERT_EQ(write(errPipe[1], filler.data(), filler.size()), ssize_t(filler.size()));

    const std::string port = "--port=" + peer.path();
    const std::string outPath = ws.path("interrupted.out");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGINT, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, 1) < 0 || dup2(errPipe[1], 2) < 0 || chdir(ws.dir().c_str()) != 0)
            _exit(126);
        execl(toolPath(), toolPath(), port.c_str(), file.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ::close(errPipe[1]);

    const auto deadline = Clock::now() + std::chrono::seconds(30);
    termios line{};
    while (tcgetattr(peer.slave(), &line) == 0 && (line.c_lflag & ICANON) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(line.c_lflag & ICANON, tcflag_t(0)) << "zolvane did not open the port";
    kill(child, SIGINT);

    std::string err;
    char buffer[4096];
    for (ssize_t got; (got = read(errPipe[0], buffer, sizeof buffer)) > 0;) err.append(buffer, size_t(got));
    ::close(errPipe[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    EXPECT_EQ(testsupport::readText(outPath), "");
    // The write that waits for room may yet finish when the pipe is read,
    // before the signal is taken; nothing after it can.
    const std::string notice = "\nzolvane: interrupted.\n";
    EXPECT_TRUE(err == filler + checked + notice ||
                err == filler + checked + "send write program ... " + notice)
        << err.substr(filler.size());
    expectLineAsFound(peer.slave(), found);
}

// With standard error or output closed, the port must not become descriptor
// 2 or 1: the chip's first byte from the host is the bit-rate match's 0x00,
// and the write succeeds.
TEST(HostileLine, ClosedStandardDescriptorsStayOffThePort) {
    for (int closed : {2, 1}) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        Workspace ws;
        const std::string file = sourcePath("examples/sample.mot");
        RunSetup setup{file, {}, {"--trace=protocol"}};
        setup.closedDescriptor = closed;
        const RunResult r = runWrite(ws, "closed", setup);
        ASSERT_EQ(r.setupError, "");
        EXPECT_EQ(r.toolStatus, 0) << describe(r);
        const size_t first = r.simErr.find(" host->chip ");
        ASSERT_NE(first, std::string::npos) << r.simErr.substr(0, 2000);
        EXPECT_EQ(r.simErr.substr(first, 14), " host->chip 00") << r.simErr.substr(0, 2000);
        std::vector<uint8_t> expected;
        std::string error;
        ASSERT_TRUE(expectedFlash(file, expected, error)) << error;
        EXPECT_EQ(flashDifference(expected, r.flash), "");
        // The stream left open shows what it always shows.
        if (closed == 2) {
            EXPECT_EQ(r.toolErr, "");
        } else {
            EXPECT_NE(r.toolErr.find("\nexit normaly.\n"), std::string::npos) << r.toolErr;
        }
    }
}
