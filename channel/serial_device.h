#pragma once
// The operating system's serial device, as SerialCtrl sees it.
//
// SerialCtrl keeps all of the channel's logic (the ring, the per-byte waits,
// the error texts); this layer only wraps the device calls. There is one
// source file per platform, serial_device_posix.cpp and
// serial_device_win32.cpp, and the build picks one. Each file defines
// SerialDeviceState as it needs (a file descriptor, a HANDLE, cached
// time-outs); nothing outside that file sees it.

#include <cstdint>
#include <string>

namespace quorb {

enum class LineResult {
    ok,
    unsupportedRate,  // the device cannot make that speed; the line is left as it was
    failed,           // the device refused the settings (not a serial line, ...)
};

class SerialDevice {
public:
    SerialDevice();   // closed
    ~SerialDevice();  // closes an open device
    SerialDevice(const SerialDevice &) = delete;
    SerialDevice &operator=(const SerialDevice &) = delete;

    // The device path that open() uses for a port name. No length limit.
    static std::string pathFor(const std::string &port);

    // Opens the port for exclusive reading and writing and asks the driver
    // for low latency where it has such a setting. False when it does not
    // exist, cannot be opened or is already in use; openFailure() then says
    // why. An open device is closed first.
    bool open(const std::string &port);
    // Why the latest open() failed, for the user: "<device>: <the system's
    // reason>", and what to do about it in parentheses where that is known.
    // Empty after an open that succeeded.
    const std::string &openFailure() const;
    // Lets the output drain (for at most about 100 ms, so that a stuck line
    // cannot hold it up), puts the line settings (and the latency) back as
    // open() found them and closes the device; does nothing when none is
    // open. On POSIX systems SIGINT, SIGTERM, SIGHUP and SIGPIPE put them
    // back too while the device is open, and then end the process as they
    // would have; on Windows the console's Ctrl+C, Ctrl+Break and close.
    void close();
    bool isValid() const;

    // Sets the baud rate with 8 data bits, no parity, one stop bit, and every
    // byte value passed unchanged (no echo, no line-end translation, no
    // software flow control, no special characters). Other settings, such as
    // hardware flow control, stay as the device has them. A rate between the
    // standard ones is taken when the driver makes it to within 1 %;
    // otherwise the result is unsupportedRate and the line stays as it was.
    LineResult setLine(int32_t baudRate);

    // Received bytes waiting in the input queue (clearing any line error);
    // -1 when the device failed or hung up.
    int32_t queued();
    // Reads up to count bytes that are already waiting, never waits.
    // Returns the bytes read, or -1 when the device failed or hung up.
    int32_t readWaiting(uint8_t *buffer, int32_t count);
    // Waits up to timeoutMs milliseconds for a byte, then reads between 1 and
    // count bytes that are there (an implementation may take just one).
    // Returns 0 when no byte came in time, -1 when the device failed or hung up.
    int32_t readWait(uint8_t *buffer, int32_t count, int32_t timeoutMs);
    // Writes the bytes and returns how many were written (0 on a failure
    // before the first byte).
    int32_t write(const uint8_t *bytes, int32_t length);
    // Waits until everything written has been sent; true on success.
    bool drain();

private:
    struct SerialDeviceState *state_;
};

}  // namespace quorb
