// Serial device layer on the Win32 communications calls. Reads go through
// ClearCommError's input-queue count, so a bulk read only ever asks for bytes
// that are already there; the one read that may wait runs under a total
// time-out set just before it.
//
// Writes run under the device's write time-outs, set with the rate: a line
// that stops taking bytes (flow control held off) ends a write short.
//
// The line settings and time-outs found at open are put back at close, and
// by Ctrl+C, Ctrl+Break or the console's closing while the port is open.

#include "serial_device.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace quorb {

struct SerialDeviceState {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string openFailure;  // why the latest open() failed
    // The total read time-out last set on the device, so that a run of waits
    // with the same time-out sets it once; -1 when not known.
    int32_t readTimeoutMs = -1;
    // What the port held when it was opened.
    bool haveFoundLine = false, haveFoundTimeouts = false;
    DCB foundLine;
    COMMTIMEOUTS foundTimeouts;
};

namespace {

void putBack(const SerialDeviceState &port) {
    if (port.haveFoundLine) {
        DCB line = port.foundLine;
        SetCommState(port.handle, &line);
    }
    if (port.haveFoundTimeouts) {
        COMMTIMEOUTS timeouts = port.foundTimeouts;
        SetCommTimeouts(port.handle, &timeouts);
    }
}

// The open ports, for the console's control events, which come on a thread
// of their own: the lock keeps a port from being closed while it is put back.
std::mutex openPortsLock;
std::vector<SerialDeviceState *> openPorts;
std::atomic<const char *> interruptNotice{nullptr};

BOOL WINAPI putBackOnConsoleEvent(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        std::lock_guard<std::mutex> held(openPortsLock);
        for (const SerialDeviceState *port : openPorts) putBack(*port);
        const char *notice = interruptNotice.load();
        if (notice && !openPorts.empty()) {
            DWORD written = 0;
            WriteFile(GetStdHandle(STD_ERROR_HANDLE), notice, static_cast<DWORD>(std::strlen(notice)),
                      &written, nullptr);
        }
    }
    return FALSE;  // the next handler, in the end the system's, ends the process as usual
}

// A write waits no longer than its bytes take on the line (whole
// milliseconds a byte, rounded up) plus as long as the writer waits for a reply.
constexpr DWORD kWriteGraceMs = 64;

void setWriteTimeouts(HANDLE handle, int32_t baudRate) {
    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    GetCommTimeouts(handle, &timeouts);  // keeps the read time-outs
    // Ten bits a byte: a start bit, eight data bits and a stop bit.
    timeouts.WriteTotalTimeoutMultiplier = static_cast<DWORD>((10 * 1000 + baudRate - 1) / baudRate);
    timeouts.WriteTotalTimeoutConstant = kWriteGraceMs;
    SetCommTimeouts(handle, &timeouts);
}

void holdPort(SerialDeviceState *port) {
    std::lock_guard<std::mutex> held(openPortsLock);
    if (openPorts.empty()) SetConsoleCtrlHandler(putBackOnConsoleEvent, TRUE);
    openPorts.push_back(port);
}

void releasePort(SerialDeviceState *port) {
    std::lock_guard<std::mutex> held(openPortsLock);
    openPorts.erase(std::remove(openPorts.begin(), openPorts.end(), port), openPorts.end());
    putBack(*port);
    if (openPorts.empty()) SetConsoleCtrlHandler(putBackOnConsoleEvent, FALSE);
}

// "<port>: <the system's text for error> (<what to do>)".
std::string describeOpenFailure(const std::string &port, DWORD error) {
    char *message = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, 0, reinterpret_cast<char *>(&message), 0, nullptr);
    std::string reason =
        length > 0 && message ? std::string(message, length) : "error " + std::to_string(error);
    if (message) LocalFree(message);
    // The system's texts end in a line end.
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
        reason.pop_back();
    std::string text = port + ": " + reason;
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: text += " (another program holds the port)"; break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        text += " (the Device Manager lists the COM ports under \"Ports (COM & LPT)\")";
        break;
    default: break;
    }
    return text;
}

bool isStandardRate(int32_t baudRate) {
    static const int32_t rates[] = {CBR_110,   CBR_300,   CBR_600,    CBR_1200,   CBR_2400,
                                    CBR_4800,  CBR_9600,  CBR_14400,  CBR_19200,  CBR_38400,
                                    CBR_56000, CBR_57600, CBR_115200, CBR_128000, CBR_256000};
    return std::find(std::begin(rates), std::end(rates), baudRate) != std::end(rates);
}

// Waits until the output queue is empty, at most about 100 ms, so that the
// last byte leaves at the write rate and a stuck line cannot hold up the close.
void drainBounded(HANDLE handle) {
    const ULONGLONG deadline = GetTickCount64() + 100;
    for (;;) {
        DWORD errors = 0;
        COMSTAT status;
        ZeroMemory(&status, sizeof status);
        if (!ClearCommError(handle, &errors, &status) || status.cbOutQue == 0) return;
        if (GetTickCount64() >= deadline) return;
        Sleep(1);
    }
}

}  // namespace

SerialDevice::SerialDevice() : state_(new SerialDeviceState) {}

SerialDevice::~SerialDevice() {
    close();
    delete state_;
}

std::string SerialDevice::pathFor(const std::string &port) {
    // A name with a separator is already a path ("\\.\COM3", "\\?\...").
    if (port.find_first_of("\\/") != std::string::npos) return port;
    // The device namespace reaches every port, COM10 and above included.
    return "\\\\.\\" + port;
}

bool SerialDevice::open(const std::string &port) {
    close();
    const HANDLE handle = CreateFileA(pathFor(port).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      0,  // no sharing: the port is ours while open
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        state_->openFailure = describeOpenFailure(port, GetLastError());
        return false;
    }
    state_->openFailure.clear();
    state_->handle = handle;
    state_->readTimeoutMs = -1;
    ZeroMemory(&state_->foundLine, sizeof state_->foundLine);
    state_->foundLine.DCBlength = sizeof state_->foundLine;
    state_->haveFoundLine = GetCommState(handle, &state_->foundLine) != FALSE;
    state_->haveFoundTimeouts = GetCommTimeouts(handle, &state_->foundTimeouts) != FALSE;
    holdPort(state_);
    return true;
}

const std::string &SerialDevice::openFailure() const { return state_->openFailure; }

void SerialDevice::close() {
    if (state_->handle == INVALID_HANDLE_VALUE) return;
    drainBounded(state_->handle);
    releasePort(state_);
    CloseHandle(state_->handle);
    state_->handle = INVALID_HANDLE_VALUE;
}

bool SerialDevice::isValid() const { return state_->handle != INVALID_HANDLE_VALUE; }

LineResult SerialDevice::setLine(int32_t baudRate) {
    if (baudRate <= 0) return LineResult::unsupportedRate;
    DCB line;
    ZeroMemory(&line, sizeof line);
    line.DCBlength = sizeof line;
    // A handle that has no line settings is no serial port.
    if (state_->handle == INVALID_HANDLE_VALUE || !GetCommState(state_->handle, &line))
        return LineResult::failed;
    DCB before = line;

    // Only the frame changes; flow control, handshake lines and the special
    // characters stay as the device has them. Binary mode is the only mode
    // Windows serial drivers support, so bytes pass unchanged.
    line.BaudRate = static_cast<DWORD>(baudRate);
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.StopBits = ONESTOPBIT;
    line.fParity = FALSE;
    // Some drivers refuse a part of the settings (an emulated port without
    // handshake lines, for one); the frame is what matters and is not
    // reported back, so the result is not looked at.
    SetCommState(state_->handle, &line);
    setWriteTimeouts(state_->handle, baudRate);
    if (isStandardRate(baudRate)) return LineResult::ok;

    // A rate between the standard ones: a driver with a fixed table of rates
    // refuses it or makes another one of it. Unless the port reports it to
    // within 1 %, the line goes back to what it was.
    DCB taken;
    ZeroMemory(&taken, sizeof taken);
    taken.DCBlength = sizeof taken;
    if (GetCommState(state_->handle, &taken) &&
        std::llabs(static_cast<int64_t>(taken.BaudRate) - static_cast<int64_t>(baudRate)) * 100 <= baudRate)
        return LineResult::ok;
    SetCommState(state_->handle, &before);
    setWriteTimeouts(state_->handle, static_cast<int32_t>(std::max<DWORD>(before.BaudRate, 1)));
    return LineResult::unsupportedRate;
}

int32_t SerialDevice::queued() {
    DWORD errors = 0;
    COMSTAT status;
    ZeroMemory(&status, sizeof status);
    // The call also clears a framing, overrun or parity error, which would
    // otherwise stop the port; the error word itself is of no use here.
    if (state_->handle == INVALID_HANDLE_VALUE || !ClearCommError(state_->handle, &errors, &status))
        return -1;
    return static_cast<int32_t>(std::min<DWORD>(status.cbInQue, 0x7fffffff));
}

int32_t SerialDevice::readWaiting(uint8_t *buffer, int32_t count) {
    if (state_->handle == INVALID_HANDLE_VALUE) return -1;
    if (count <= 0) return 0;
    // Asking for no more than the queue holds keeps the read from waiting,
    // whatever read time-out the device has.
    const int32_t waiting = queued();
    if (waiting < 0) return -1;
    const DWORD wanted = static_cast<DWORD>(std::min(count, waiting));
    if (wanted == 0) return 0;
    DWORD got = 0;
    if (!ReadFile(state_->handle, buffer, wanted, &got, nullptr)) return -1;
    return static_cast<int32_t>(got);
}

int32_t SerialDevice::readWait(uint8_t *buffer, int32_t count, int32_t timeoutMs) {
    if (state_->handle == INVALID_HANDLE_VALUE) return -1;
    if (count <= 0) return 0;
    // All-zero read time-outs would mean "wait for ever", so no time-out is
    // a read of what is there.
    if (timeoutMs <= 0) return readWaiting(buffer, count);

    if (state_->readTimeoutMs != timeoutMs) {
        COMMTIMEOUTS timeouts;
        ZeroMemory(&timeouts, sizeof timeouts);
        GetCommTimeouts(state_->handle, &timeouts);  // keeps the write time-outs
        timeouts.ReadIntervalTimeout = 0;
        timeouts.ReadTotalTimeoutMultiplier = 0;
        timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(timeoutMs);
        state_->readTimeoutMs = SetCommTimeouts(state_->handle, &timeouts) ? timeoutMs : -1;
    }

    DWORD got = 0;
    if (!ReadFile(state_->handle, buffer, 1, &got, nullptr)) return -1;
    if (got == 0) return 0;  // the time-out passed
    // Whatever came along with the byte is taken as well.
    const int32_t more = readWaiting(buffer + 1, count - 1);
    return more > 0 ? 1 + more : 1;
}

int32_t SerialDevice::write(const uint8_t *bytes, int32_t length) {
    if (state_->handle == INVALID_HANDLE_VALUE || length <= 0) return 0;
    int32_t written = 0;
    while (written < length) {
        DWORD put = 0;
        const DWORD asked = static_cast<DWORD>(length - written);
        if (!WriteFile(state_->handle, bytes + written, asked, &put, nullptr)) break;
        written += static_cast<int32_t>(put);
        if (put < asked) break;  // the write time-out passed
    }
    return written;
}

void setInterruptNotice(const char *line) { interruptNotice.store(line); }

bool SerialDevice::drain() {
    if (state_->handle == INVALID_HANDLE_VALUE) return false;
    return FlushFileBuffers(state_->handle) != FALSE;
}

}  // namespace quorb
