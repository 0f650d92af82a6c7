#pragma once
// The host's side of the serial line: the frames its UART puts on RXD1, back
// to back, and the frames that left TXD1 for it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace sim::sh7045 {

// A frame on the line: its byte, its bit time in cycles, when its stop bit ended.
struct LineFrame {
    uint8_t value;
    double bitCycles;
    uint64_t time;
};

class HostLine {
public:
    // The host's UART puts a byte on the line, ready at readyTime, sending at
    // bitCycles per bit; a byte starts when the one before it has ended.
    // Returns when its stop bit ends.
    uint64_t send(uint8_t value, double bitCycles, uint64_t readyTime);
    // Frames on their way to RXD1.
    size_t onTheWay() const { return toChip_.size(); }
    // When the next frame's stop bit ends; UINT64_MAX when none is on the way.
    uint64_t nextArrival() const { return toChip_.empty() ? UINT64_MAX : toChip_.front().time; }
    // Takes the next frame whose stop bit ended by `time`; false when none has.
    bool takeArrived(uint64_t time, LineFrame &frame);

    void frameSent(const LineFrame &frame) { toHost_.push_back(frame); }
    // Frames that left TXD1 since the last call.
    std::vector<LineFrame> takeSent();

private:
    std::deque<LineFrame> toChip_;
    uint64_t free_ = 0;  // when the host's transmitter is next free
    std::vector<LineFrame> toHost_;
};

}  // namespace sim::sh7045
