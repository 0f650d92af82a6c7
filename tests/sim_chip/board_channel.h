#pragma once
// The host's serial port wired straight to a simulated board, in simulated
// time: a write puts its bytes on the line at the board's present, and a
// read runs the board until the chip's bytes have come or the time-out has
// passed on the board's clock. With no wall clock anywhere, a whole write
// gives the same figures, cycle for cycle, every time.

#include <cstdint>
#include <deque>

#include "connection_interface.h"
#include "sim_board.h"

namespace chiptest {

class BoardChannel : public quorb::ConnectionInterface {
public:
    explicit BoardChannel(sim::Board &board, double clockHz) : board_(board), clockHz_(clockHz) {}

    const char *lastError() const override { return ""; }
    bool open(const char *, int32_t baudRate) override {
        open_ = true;
        return setBaudrate(baudRate);
    }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    bool setBaudrate(int32_t baudRate) override {
        bitCycles_ = clockHz_ / baudRate;
        return true;
    }
    int32_t write(const void *bytes, int32_t length) override;
    int32_t read(void *destination, int32_t length, int32_t timeout) override;
    int32_t available(int32_t timeout) override;
    void clearInput() override { received_.clear(); }
    void drainInput(int32_t duration) override;
    bool flush() override;

private:
    void takeSent();
    // Runs the board by up to `cycles`, stopping early when a byte arrives.
    void runFor(uint64_t cycles);
    uint64_t cyclesOf(int32_t ms) const { return static_cast<uint64_t>(ms * clockHz_ / 1000); }

    sim::Board &board_;
    double clockHz_;
    double bitCycles_ = 0;
    bool open_ = false;
    uint64_t lineFree_ = 0;  // when the host's last byte has left
    std::deque<uint8_t> received_;
};

}  // namespace chiptest
