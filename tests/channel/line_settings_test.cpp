// The line as the port leaves it: rates between the standard ones, and the
// settings found at open put back at close and when a signal ends the process.

#include "serial_ctrl.h"

#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kernel_termios2.h"

namespace quorb {
namespace {

class Pty {
public:
    Pty() {
        char name[128];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) path_ = name;
    }
    ~Pty() {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    bool ok() const { return master_ >= 0; }
    const char *path() const { return path_.c_str(); }

    // The slave's settings as the master sees them.
    termios2 line() const {
        termios2 settings{};
        ioctl(master_, TCGETS2, &settings);
        return settings;
    }
    bool setLine(const termios2 &settings) { return ioctl(slave_, TCSETS2, &settings) == 0; }

private:
    int master_ = -1, slave_ = -1;
    std::string path_;
};

std::string describe(const termios2 &t) {
    char text[160];
    std::snprintf(text, sizeof text, "iflag %o oflag %o cflag %o lflag %o min %u time %u speeds %u/%u",
                  t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, t.c_cc[VMIN], t.c_cc[VTIME], t.c_ispeed,
                  t.c_ospeed);
    return text;
}

// Found: cooked, echoing, at an odd rate of its own, so that no setting of
// the channel's can pass for it.
termios2 foundLine(Pty &pty) {
    termios2 found = pty.line();
    found.c_cflag = (found.c_cflag & ~(CBAUD | CIBAUD)) | kTermios2OtherRate;
    found.c_ispeed = found.c_ospeed = 31250;
    found.c_cc[VMIN] = 3;
    found.c_cc[VTIME] = 7;
    pty.setLine(found);
    return pty.line();
}

TEST(LineSettings, RatesBetweenTheStandardOnesAreSetExactly) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    SerialCtrl port;
    ASSERT_TRUE(port.open(pty.path(), 19200)) << port.lastError();
    EXPECT_EQ(pty.line().c_ospeed, 19200u);
    for (int32_t rate : {111719, 55859, 38859, 19016, 9610}) {
        EXPECT_TRUE(port.setBaudrate(rate));
        // A wait of whole tenths puts the terminal's read timer on the line,
        // which must leave the rate as it is.
        uint8_t none;
        EXPECT_EQ(port.read(&none, 1, 100), 0);
        const termios2 line = pty.line();
        EXPECT_EQ(line.c_ospeed, speed_t(rate));
        EXPECT_EQ(line.c_ispeed, speed_t(rate));
        EXPECT_EQ(line.c_cflag & CSIZE, tcflag_t(CS8)) << rate;
        EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u) << rate;
    }
    // Back to a standard rate, and the odd one is gone.
    EXPECT_TRUE(port.setBaudrate(115200));
    EXPECT_EQ(pty.line().c_ospeed, 115200u);
    EXPECT_EQ(pty.line().c_cflag & CBAUD, tcflag_t(B115200));
}

TEST(LineSettings, CloseAndDestructionPutTheFoundSettingsBack) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const termios2 found = foundLine(pty);
    ASSERT_EQ(found.c_ospeed, 31250u);
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed while open" : "closed");
        {
            SerialCtrl port;
            ASSERT_TRUE(port.open(pty.path(), 19200)) << port.lastError();
            port.setBaudrate(111719);
            uint8_t none;
            EXPECT_EQ(port.read(&none, 1, 200), 0);  // with the read timer on the line
            EXPECT_NE(describe(pty.line()), describe(found));
            if (!destroy) port.close();
        }
        EXPECT_EQ(describe(pty.line()), describe(found));
    }
}

// A child process holds the port at the write rate until the signal comes.
// Once the settings are back it writes the notice, if it was given one, and
// nothing else.
TEST(LineSettings, EndingSignalsPutTheSettingsBackAndEndTheProcessAsUsual) {
    const char kNotice[] = "\nzolvane: interrupted.\n";
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        for (const char *notice : {static_cast<const char *>(nullptr), kNotice}) {
            SCOPED_TRACE(strsignal(signalNumber));
            SCOPED_TRACE(notice ? "with a notice" : "without a notice");
            Pty pty;
            ASSERT_TRUE(pty.ok());
            const termios2 found = foundLine(pty);
            int ready[2];
            int output[2];
            ASSERT_EQ(pipe(ready), 0);
            ASSERT_EQ(pipe(output), 0);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                dup2(output[1], STDOUT_FILENO);
                dup2(output[1], STDERR_FILENO);
                // As from an interactive shell, whatever the test runner was started with.
                signal(signalNumber, SIG_DFL);
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                setInterruptNotice(notice);
                SerialCtrl port;
                if (!port.open(pty.path(), 19200)) _exit(2);
                port.setBaudrate(111719);
                const char byte = 'r';
                if (write(ready[1], &byte, 1) != 1) _exit(3);
                for (;;) pause();
            }
            ::close(ready[1]);
            ::close(output[1]);
            char byte = 0;
            ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child did not open the port";
            EXPECT_EQ(pty.line().c_ospeed, 111719u);
            kill(child, signalNumber);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
            if (WIFSIGNALED(status)) {
                EXPECT_EQ(WTERMSIG(status), signalNumber);
            }
            std::string printed;
            char text[64];
            for (ssize_t got; (got = read(output[0], text, sizeof text)) > 0;)
                printed.append(text, size_t(got));
            EXPECT_EQ(printed, notice ? notice : "");
            ::close(ready[0]);
            ::close(output[0]);
            EXPECT_EQ(describe(pty.line()), describe(found));
        }
}

// Under nohup SIGHUP is ignored from the start, and holding a port must not
// change that: the run goes on when the terminal closes, at its own settings.
TEST(LineSettings, AnIgnoredSignalStaysIgnoredWhileThePortIsHeld) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    int ready[2];
    int go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGHUP, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        SerialCtrl port;
        if (!port.open(pty.path(), 19200)) _exit(2);
        port.setBaudrate(111719);
        char byte = 'r';
        if (write(ready[1], &byte, 1) != 1) _exit(3);
        // A SIGHUP that was caught is handled before this read returns.
        if (read(go[0], &byte, 1) != 1) _exit(4);
        byte = 'a';
        if (write(ready[1], &byte, 1) != 1) _exit(5);
        if (read(go[0], &byte, 1) != 1) _exit(6);
        _exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child did not open the port";
    ASSERT_EQ(kill(child, SIGHUP), 0);
    byte = 'g';
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    EXPECT_EQ(read(ready[0], &byte, 1), 1) << "the child ended on SIGHUP";
    EXPECT_EQ(pty.line().c_ospeed, 111719u) << "SIGHUP put the found settings back";
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ::close(ready[0]);
    ::close(go[1]);
}

TEST(LineSettings, TheSignalsActionsAreTheirOwnAgainOnceThePortIsClosed) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    struct sigaction before;
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &before), 0);
    {
        SerialCtrl port;
        ASSERT_TRUE(port.open(pty.path(), 19200));
        struct sigaction during;
        sigaction(SIGTERM, nullptr, &during);
        EXPECT_NE(during.sa_handler, before.sa_handler);
    }
    struct sigaction after;
    sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace quorb
