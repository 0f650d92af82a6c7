// The serial channel on the Win32 device layer, run under Wine against
// pty_peer: per-byte waits, gaps, bulk reads, byte transparency, hang-up.
//
//   serial_probe.exe PORT MISSING_PORT
//
// PORT is linked to pty_peer, MISSING_PORT names no device. Prints one line
// per check and exits with 1 when any failed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "serial_ctrl.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

using Clock = std::chrono::steady_clock;
// Raised only by check and read once at the end of main, so a failed check does not stop the ones
// after it.
int failures = 0;

void check(bool good, const char *what, const std::string &detail = "") {
    std::printf("%s %s%s%s\n", good ? "ok  " : "FAIL", what, detail.empty() ? "" : ": ", detail.c_str());
    if (!good) ++failures;
}

long msSince(Clock::time_point start) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string counted(const char *label, long value) {
    return std::string(label) + " " + std::to_string(value);
}

// True only when the channel took every byte and the flush succeeded. Most callers in main ignore
// the result: a command that was lost shows up as a failure of the read that follows it.
bool command(quorb::SerialCtrl &port, const std::vector<unsigned char> &bytes) {
    return port.write(bytes.data(), int32_t(bytes.size())) == int32_t(bytes.size()) && port.flush();
}

// The rate on the Linux side of the line, as the peer reads it; 0 when it did not answer.
long lineRate(quorb::SerialCtrl &port) {
    // The peer sends the rate high byte first: 00 01 C2 00 gives 65536 + 49664 = 115200.
    unsigned char bytes[4];
    if (!command(port, {'r'}) || port.read(bytes, 4, 1000) != 4) return 0;
    return long(bytes[0]) << 24 | long(bytes[1]) << 16 | long(bytes[2]) << 8 | long(bytes[3]);
}

// The port's settings, read with the port opened on its own, outside the channel.
bool portSettings(const char *portName, DCB &line) {
    // The device prefix lets names such as COM10 open too; without it Win32 finds only COM1 to
    // COM9.
    const std::string path = std::string("\\\\.\\") + portName;
    // Share mode 0 makes the open exclusive, so this works only while the channel does not hold
    // the port: before open or after close.
    const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    ZeroMemory(&line, sizeof line);
    line.DCBlength = sizeof line;
    // The result is kept so that the handle is closed whether or not the call succeeded; a handle
    // left open would block the channel's own open.
    const bool read = GetCommState(handle, &line) != FALSE;
    CloseHandle(handle);
    return read;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::printf("usage: serial_probe PORT MISSING_PORT\n");
        return 2;
    }
    const char *portName = argv[1];
    const std::string missingName = argv[2];

    {
        quorb::SerialCtrl missing;
        check(std::strcmp(missing.lastError(), "Not connected.") == 0, "fresh channel text");
        const bool opened = missing.open(missingName.c_str(), 19200);
        check(!opened && missing.lastError() == "port(" + missingName + ") open failed\n",
              "missing port refused", missing.lastError());
        check(missing.write("x", 1) == 0 && !missing.setBaudrate(9600),
              "closed channel: write 0, setBaudrate false");
    }

    DCB found;
    check(portSettings(portName, found), "the port's settings before the channel opens it");

    quorb::SerialCtrl port;
    const bool opened = port.open(portName, 19200);
    check(opened && std::strcmp(port.lastError(), "no error") == 0, (std::string("open ") + portName).c_str(),
          port.lastError());
    if (!opened) return 1;

    // How long a wait lasts is judged by the shortest of a few: a busy
    // machine may hold up any one of them, a wait that is too long is too
    // long every time. No wait may be shorter than its time-out.
    unsigned char buffer[4096];
    Clock::time_point start;
    long quickest = 0, shortest = 0, longest = 0;
    bool nothing = true;
    for (int i = 0; i < 5; ++i) {
        start = Clock::now();
        nothing = port.read(buffer, 1, 0) == 0 && nothing;
        quickest = i == 0 ? msSince(start) : std::min(quickest, msSince(start));
    }
    check(nothing && quickest < 150, "quiet line, time-out 0: nothing, at once", counted("ms", quickest));
    nothing = true;
    for (int i = 0; i < 3; ++i) {
        start = Clock::now();
        nothing = port.read(buffer, 1, 200) == 0 && nothing;
        const long waited = msSince(start);
        shortest = i == 0 ? waited : std::min(shortest, waited);
        longest = std::max(longest, waited);
    }
    check(nothing && shortest >= 150 && shortest < 2000, "quiet line, time-out 200: nothing after the wait",
          counted("ms", shortest) + counted(", longest", longest));

    command(port, {'b'});
    bool inOrder = port.read(buffer, 1, 1000) == 1 && buffer[0] == 1;
    // The five come in one write; should the line hand them over in parts, the rest is waited for.
    const Clock::time_point fiveFrom = Clock::now();
    while (port.available(0) < 4 && msSince(fiveFrom) < 5000) std::this_thread::yield();
    check(port.available(0) == 4, "available counts the bytes that wait",
          counted("available", port.available(0)));
    for (unsigned char expected = 2; expected <= 5; ++expected)
        inOrder = inOrder && port.read(buffer, 1, 0) == 1 && buffer[0] == expected;
    check(inOrder, "five bytes at once, read one at a time without waiting");

    // The peer's 1872 bytes take about 0.94 s, twice as fast as the line at
    // 9600 baud and longer than the time-out: the read is bound by their time
    // on the line, and a peer held up by a busy machine stays well inside it.
    check(port.setBaudrate(9600), "setBaudrate 9600");
    command(port, {'p'});
    start = Clock::now();
    const int32_t paced = port.read(buffer, 1872, 500);
    bool pacedBytes = paced == 1872;
    for (int i = 0; pacedBytes && i < 1872; ++i) pacedBytes = buffer[i] == (unsigned char)(i * 7);
    check(pacedBytes, "1872 paced bytes that take longer than the time-out",
          counted("got", paced) + counted(" in ms", msSince(start)));
    check(port.setBaudrate(19200), "setBaudrate 19200");

    // The peer sends the rest only once this read has ended and says so.
    command(port, {'g'});
    const int32_t beforeGap = port.read(buffer, 5, 100);
    check(beforeGap == 3 && std::memcmp(buffer, "abc", 3) == 0,
          "a gap longer than the time-out ends the read", counted("got", beforeGap));
    command(port, {'n'});
    const int32_t afterGap = port.read(buffer, 2, 1000);
    check(afterGap == 2 && std::memcmp(buffer, "de", 2) == 0,
          "the bytes after the gap come with the next read");

    // Every byte value, line ends and flow-control characters included, both ways, at two rates.
    for (int32_t rate : {19200, 115200}) {
        check(port.setBaudrate(rate), counted("setBaudrate", rate).c_str());
        std::vector<unsigned char> echo = {'e', 0x04, 0x00};  // 1024 bytes follow
        for (int i = 0; i < 1024; ++i) echo.push_back((unsigned char)(i ^ (i >> 8)));
        command(port, echo);
        const int32_t got = port.read(buffer, 1024, 1000);
        check(got == 1024 && std::memcmp(buffer, echo.data() + 3, 1024) == 0,
              counted("every byte value passes unchanged at", rate).c_str(), counted("got", got));
    }

    // A rate between the standard ones: taken as it is, or, where the port
    // cannot make it, the line stays at the rate it had.
    const long before = lineRate(port);
    const bool taken = port.setBaudrate(111719);
    const long odd = lineRate(port);
    check(before == 115200 && (taken ? odd == 111719 : odd == 115200),
          "111719 is taken and reported so, or refused and the line stays at 115200",
          counted("rate before", before) + counted(", after", odd));

    // Closing puts the port's settings back as they were found.
    unsigned char kept = 0;
    check(command(port, {'k'}) && port.read(&kept, 1, 1000) == 1 && kept == 'k',
          "the peer keeps the line up");
    port.close();
    DCB after;
    const bool readAfter = portSettings(portName, after);
    check(readAfter && after.BaudRate == found.BaudRate && after.ByteSize == found.ByteSize &&
              after.Parity == found.Parity && after.StopBits == found.StopBits,
          "close puts the settings back",
          counted("rate found", long(found.BaudRate)) + counted(", after close", long(after.BaudRate)));
    const bool reopened = port.open(portName, 19200);
    check(reopened, "open again", port.lastError());

    command(port, {'b'});
    const Clock::time_point waitFrom = Clock::now();
    while (port.available(0) < 5 && msSince(waitFrom) < 5000) std::this_thread::yield();
    port.drainInput(0);
    check(port.read(buffer, 1, 50) == 0, "drainInput throws away what has come");

    // A line that takes no more bytes ends a write short at its deadline,
    // which the device's write time-outs keep, instead of holding it for ever.
    command(port, {'s'});
    const std::vector<unsigned char> chunk(256, 0x5A);
    int32_t put = 0;
    int whole = 0;
    start = Clock::now();
    do put = port.write(chunk.data(), int32_t(chunk.size()));
    while (put == int32_t(chunk.size()) && ++whole < 4096);
    check(put < int32_t(chunk.size()), "a stuck line ends a write short",
          counted("whole writes", whole) + counted(", ms", msSince(start)));
    unsigned char awake = 0;
    check(port.read(&awake, 1, 10000) == 1 && awake == 'w', "the peer reads again");

    command(port, {'x'});
    start = Clock::now();
    const int32_t afterHangUp = port.read(buffer, 16, 200);
    check(afterHangUp == 0 && msSince(start) < 3000, "a hung-up line ends the read",
          counted("ms", msSince(start)));

    port.close();
    check(!port.isOpen() && port.write("x", 1) == 0 && port.read(buffer, 1, 10) == 0,
          "closed: no write, no read");
    return failures == 0 ? 0 : 1;
}
