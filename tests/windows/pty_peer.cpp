// A device at the other end of a pseudo-terminal for the Windows channel
// probe: it links the pty's slave to a path (a Wine COM port entry), then
// answers one command byte at a time with a fixed behaviour, so that the probe
// can check waits, gaps and byte transparency from the Windows side.
//
//   pty_peer LINK_PATH
//
// Commands: 'b' five bytes at once; 'p' 1872 bytes paced like 19200 baud;
// 'g' three bytes, then two more once the next byte comes (or after 5 s); 'e' N(2 bytes, big-endian) echo
// the next N bytes; 'r' the rate the Windows side set, 4 bytes big-endian;
// 'k' keep the line up while the Windows side closes and opens it again
// (answered with 'k'); 's' read nothing for 3 s, as a stuck line, then throw
// away what came meanwhile and answer 'w'; 'x' hang up and exit.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kernel_termios2.h"

namespace {

int master = -1;
bool peerSeen = false;  // the Windows side has opened the port once

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void sendAll(const unsigned char *bytes, size_t length) {
    while (length > 0) {
        const ssize_t put = write(master, bytes, length);
        if (put <= 0) std::exit(3);
        bytes += put;
        length -= size_t(put);
    }
}

// Waits for one byte; false when the other side has gone for good.
bool receive(unsigned char &byte) {
    for (;;) {
        const ssize_t got = read(master, &byte, 1);
        if (got == 1) {
            peerSeen = true;
            return true;
        }
        // EIO: no process has the slave open, not yet or not any more.
        if (got < 0 && !peerSeen)
            sleepMs(5);
        else
            return false;
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pty_peer LINK_PATH\n");
        return 2;
    }
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 3;
    const char *slave = ptsname(master);
    // Raw on our side too, so that the test sees only what the Windows side sets.
    termios line;
    tcgetattr(master, &line);
    cfmakeraw(&line);
    tcsetattr(master, TCSANOW, &line);
    unlink(argv[1]);
    if (!slave || symlink(slave, argv[1]) != 0) return 3;
    std::printf("%s\n", slave);
    std::fflush(stdout);

    unsigned char command;
    while (receive(command)) {
        switch (command) {
        case 'b': {
            const unsigned char five[] = {1, 2, 3, 4, 5};
            sendAll(five, sizeof five);
            break;
        }
        case 'p': {
            // 1872 bytes in runs of 4 every 2 ms: about 19200 baud, gaps far below 64 ms.
            // The runs keep to their times, so that late wake-ups do not add up.
            auto next = std::chrono::steady_clock::now();
            for (int i = 0; i < 1872; i += 4) {
                unsigned char run[4];
                for (int k = 0; k < 4; ++k) run[k] = (unsigned char)((i + k) * 7);
                sendAll(run, 4);
                next += std::chrono::milliseconds(2);
                std::this_thread::sleep_until(next);
            }
            break;
        }
        case 'g': {
            // The gap lasts until the probe's read has ended and it says so,
            // however long the machine takes to run either side.
            const unsigned char first[] = {'a', 'b', 'c'}, second[] = {'d', 'e'};
            sendAll(first, 3);
            pollfd waiter = {master, POLLIN, 0};
            unsigned char go = 0;
            if (poll(&waiter, 1, 5000) > 0 && read(master, &go, 1) != 1) return 1;
            sendAll(second, 2);
            break;
        }
        case 'e': {
            unsigned char high, low;
            if (!receive(high) || !receive(low)) break;
            std::vector<unsigned char> bytes(size_t(high) << 8 | low);
            for (unsigned char &byte : bytes)
                if (!receive(byte)) return 1;
            sendAll(bytes.data(), bytes.size());
            break;
        }
        case 'r': {
            termios2 settings{};
            ioctl(master, TCGETS2, &settings);
            const unsigned rate = settings.c_ospeed;
            const unsigned char bytes[] = {(unsigned char)(rate >> 24), (unsigned char)(rate >> 16),
                                           (unsigned char)(rate >> 8), (unsigned char)rate};
            sendAll(bytes, sizeof bytes);
            break;
        }
        case 'k': {
            // A slave of our own: the Windows side's close is then no hang-up.
            static int keeper = -1;
            if (keeper < 0) keeper = open(slave, O_RDWR | O_NOCTTY);
            const unsigned char answer = 'k';
            sendAll(&answer, 1);
            break;
        }
        case 's': {
            sleepMs(3000);
            unsigned char scratch[4096];
            pollfd waiter = {master, POLLIN, 0};
            while (poll(&waiter, 1, 300) > 0 && read(master, scratch, sizeof scratch) > 0) {
            }
            const unsigned char awake = 'w';
            sendAll(&awake, 1);
            break;
        }
        case 'x':
            unlink(argv[1]);
            close(master);
            return 0;
        default: std::fprintf(stderr, "pty_peer: unknown command 0x%02x\n", command); return 1;
        }
    }
    unlink(argv[1]);
    return 0;
}
