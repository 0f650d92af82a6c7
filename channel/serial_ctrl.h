#pragma once
// The serial-port implementation of the byte channel.

#include "connection_interface.h"

namespace quorb {

class SerialCtrl : public ConnectionInterface {
public:
    SerialCtrl();
    ~SerialCtrl() override;
    SerialCtrl(const SerialCtrl &) = delete;
    SerialCtrl &operator=(const SerialCtrl &) = delete;

    const char *lastError() const override;
    bool open(const char *port, int32_t baudRate) override;
    void close() override;
    bool isOpen() const override;
    bool setBaudrate(int32_t baudRate) override;
    int32_t write(const void *bytes, int32_t length) override;
    int32_t read(void *destination, int32_t length, int32_t timeout) override;
    int32_t available(int32_t timeout) override;
    void clearInput() override;
    void drainInput(int32_t duration) override;
    bool flush() override;

private:
    void fillRing(int32_t timeout, int32_t wanted, int32_t bound);
    struct SerialPortState *state_;
};

// Why the latest open of a port in this process could not open the device,
// for a line of its own before the open failure's text: "<device>: <the
// system's reason> (<what to do>)". Empty when that open got the device.
const char *lastOpenFailureReason();
// The device that the latest open of a port in this process got, as the
// user would name it: /dev/ttyS0 for COM1 on Linux, COM3 on Windows. Empty
// when that open failed.
const char *lastOpenedDevice();

// The line that a signal ending the process while a port is open (Ctrl+C,
// kill, the terminal closing) writes on standard error once the ports'
// settings are back; none while it is null, as at the start. The text must
// stay valid as long as a port may be open (a string literal). The handler
// only writes it: the exit status stays the signal's.
void setInterruptNotice(const char *line);

}  // namespace quorb
