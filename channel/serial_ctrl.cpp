// The serial channel's logic, the same on every platform; the device calls
// themselves are in the SerialDevice layer.

#include "serial_ctrl.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "byte_ring.h"
#include "serial_device.h"

namespace quorb {

namespace {
constexpr int32_t bulkChunk = 1024;  // the most one bulk read takes from the device
constexpr int32_t drainChunk = 512;
constexpr int32_t drainQuiet = 10;  // ms without a byte that ends one drain pass
// A long read on a slow line (the upload's echo) would wake up for every
// byte. With at least this many bytes still to come it lets them gather for
// a while first: no longer than they need to arrive, so the read ends no later.
constexpr int32_t gatherFrom = 16;
constexpr int32_t mostGatherMs = 8;

// The reason of the latest open of a device in the process, for the driver's
// message, and the device it opened.
std::string latestOpenFailure;
std::string latestOpenedDevice;

// A chip's bit rate may be this many percent below the line's: a read of
// many bytes allows for it.
constexpr int32_t slowChipPercent = 3;

// Milliseconds that count bytes take at the rate, at ten bits a byte.
int32_t lineMs(int32_t count, int32_t rate) {
    return rate > 0 ? static_cast<int32_t>(static_cast<int64_t>(count) * 10 * 1000 / rate) : 0;
}

using Clock = std::chrono::steady_clock;

// Whole milliseconds until the time, rounded up; 0 once it has passed.
int32_t msUntil(Clock::time_point end) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    return static_cast<int32_t>(std::max<int64_t>(left, 0));
}

// The name of the device a port name opens, as the user knows it.
std::string shownDevice(const std::string &port) {
    const std::string path = SerialDevice::pathFor(port);
#ifdef _WIN32
    // The device namespace's prefix only says how the system reaches the port.
    if (path == "\\\\.\\" + port) return port;
#endif
    return path;
}
}  // namespace

struct SerialPortState {
    std::string errorText = "Not connected.";
    ByteRing ring;
    SerialDevice device;
    int32_t lineRate = 0;  // bit/s, as last set
};

SerialCtrl::SerialCtrl() : state_(new SerialPortState) {}

SerialCtrl::~SerialCtrl() {
    state_->device.close();
    delete state_;
}

const char *SerialCtrl::lastError() const { return state_->errorText.c_str(); }

bool SerialCtrl::open(const char *port, int32_t baudRate) {
    const std::string name = port ? port : "";
    const bool opened = state_->device.open(name);
    latestOpenFailure = state_->device.openFailure();
    latestOpenedDevice = opened ? shownDevice(name) : std::string();
    if (!opened) {
        state_->errorText = "port(" + name + ") open failed\n";
        return false;
    }
    switch (state_->device.setLine(baudRate)) {
    case LineResult::ok:
        state_->lineRate = baudRate;
        state_->errorText = "no error";
        return true;
    case LineResult::unsupportedRate:
        state_->errorText = "port(" + name + ") baud rate " + std::to_string(baudRate) + " not supported\n";
        break;
    case LineResult::failed: state_->errorText = "port(" + name + ") line setting failed\n"; break;
    }
    state_->device.close();
    return false;
}

void SerialCtrl::close() { state_->device.close(); }

bool SerialCtrl::isOpen() const { return state_->device.isValid(); }

bool SerialCtrl::setBaudrate(int32_t baudRate) {
    // A rate the line cannot take leaves it as it was.
    const bool taken = state_->device.setLine(baudRate) == LineResult::ok;
    if (taken) state_->lineRate = baudRate;
    return taken;
}

int32_t SerialCtrl::write(const void *bytes, int32_t length) {
    if (!isOpen() || length <= 0) return 0;
    return state_->device.write(static_cast<const uint8_t *>(bytes), length);
}

void SerialCtrl::fillRing(int32_t timeout, int32_t wanted, int32_t bound) {
    SerialDevice &device = state_->device;
    uint8_t scratch[bulkChunk];
    int32_t total = 0;

    // A wait returns at once when bytes are there and takes all that came,
    // up to a bulk read's worth: the queue need not be asked first. Between
    // a frame and its reply that is one poll and one read. No wait goes past
    // the bound, however the bytes trickle in.
    if (timeout > 0 && wanted > 0) {
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(bound);
        int32_t gathered = 0;  // ms of the time-out spent letting bytes gather
        while (total < wanted) {
            const int32_t wait = std::min(timeout - gathered, msUntil(end));
            if (wait <= 0) return;
            const int32_t got = device.readWait(scratch, bulkChunk, wait);
            if (got <= 0) return;  // time-out, or the device failed
            state_->ring.push(scratch, static_cast<uint32_t>(got));
            total += got;
            const int32_t toCome = wanted - total;
            gathered =
                toCome >= gatherFrom
                    ? std::min({lineMs(toCome, state_->lineRate), mostGatherMs, timeout / 4, msUntil(end)})
                    : 0;
            if (gathered > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gathered));
        }
        return;
    }

    // Bulk passes: take what the device already holds, 1024 bytes at a time.
    for (;;) {
        const int32_t queued = device.queued();
        if (queued < 0) return;  // failed or hung up: nothing more will come
        const int32_t got = device.readWaiting(scratch, std::min(queued, bulkChunk));
        if (got < 0) return;
        state_->ring.push(scratch, static_cast<uint32_t>(got));
        total += got;
        if (total >= wanted) return;
        if (queued <= got) break;
    }
}

int32_t SerialCtrl::read(void *destination, int32_t length, int32_t timeout) {
    if (!isOpen() || length <= 0) return 0;
    uint8_t *out = static_cast<uint8_t *>(destination);
    const uint32_t held = state_->ring.size();
    if (held >= static_cast<uint32_t>(length))
        return static_cast<int32_t>(state_->ring.pop(out, static_cast<uint32_t>(length)));
    // The missing bytes at the line's rate, as slow as a chip may send them,
    // plus the time-out bound the whole read.
    const int32_t missing = length - static_cast<int32_t>(held);
    const int32_t onTheLine = lineMs(missing, state_->lineRate);
    fillRing(timeout, missing, onTheLine + onTheLine * slowChipPercent / 100 + timeout);
    return static_cast<int32_t>(state_->ring.pop(out, static_cast<uint32_t>(length)));
}

int32_t SerialCtrl::available(int32_t timeout) {
    fillRing(timeout, 0, 0);
    return static_cast<int32_t>(state_->ring.size());
}

void SerialCtrl::clearInput() {
    fillRing(0, 0, 0);
    state_->ring.clear();
}

void SerialCtrl::drainInput(int32_t duration) {
    clearInput();
    uint8_t scratch[drainChunk];
    int32_t elapsed = 0;
    int32_t got;
    do {
        elapsed += drainQuiet;
        got = read(scratch, drainChunk, drainQuiet);
    } while (got > 0 && duration > 0 && elapsed < duration);
}

bool SerialCtrl::flush() { return state_->device.drain(); }

const char *lastOpenFailureReason() { return latestOpenFailure.c_str(); }

const char *lastOpenedDevice() { return latestOpenedDevice.c_str(); }

}  // namespace quorb
