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
    void fillRing(int32_t timeout, int32_t wanted);
    struct SerialPortState *state_;
};

// Why the latest open of a port in this process could not open the device,
// for a line of its own before the open failure's text: "<device>: <the
// system's reason> (<what to do>)". Empty when that open got the device.
const char *lastOpenFailureReason();

}  // namespace quorb
