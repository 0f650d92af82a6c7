#pragma once
// The byte channel between the writer and the chip.

#include <cstdint>

namespace quorb {

class ConnectionInterface {
public:
    virtual ~ConnectionInterface() {}

    // Last-error text; valid until the next operation that changes it.
    virtual const char *lastError() const = 0;
    // Opens the device at baudRate, 8 data bits, no parity, 1 stop bit.
    virtual bool open(const char *port, int32_t baudRate) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    virtual bool setBaudrate(int32_t baudRate) = 0;
    // Returns the bytes written, 0 when no device is open.
    virtual int32_t write(const void *bytes, int32_t length) = 0;
    // Waits up to timeout milliseconds for each missing byte, and no longer in
    // all than the bytes asked for take at the line's rate plus the time-out,
    // however slowly they come; returns the bytes placed.
    virtual int32_t read(void *destination, int32_t length, int32_t timeout) = 0;
    // Received bytes that a read could take now.
    virtual int32_t available(int32_t timeout) = 0;
    virtual void clearInput() = 0;
    virtual void drainInput(int32_t duration) = 0;
    // Waits until everything written has been sent.
    virtual bool flush() = 0;
};

}  // namespace quorb
