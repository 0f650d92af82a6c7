#include "board_channel.h"

#include <algorithm>

namespace chiptest {

namespace {
// How far the board runs between two looks for the chip's bytes: under a
// byte time at 460800, so that the host sees a byte soon after its stop bit.
constexpr uint64_t kLookCycles = 500;
}  // namespace

void BoardChannel::takeSent() {
    for (const sim::sh7045::LineFrame &frame : board_.chip().takeSent()) received_.push_back(frame.value);
}

void BoardChannel::runFor(uint64_t cycles) {
    const uint64_t end = board_.now() + cycles;
    while (board_.now() < end && received_.empty()) {
        board_.runTo(std::min(end, board_.now() + kLookCycles));
        takeSent();
    }
}

int32_t BoardChannel::write(const void *bytes, int32_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    for (int32_t i = 0; i < length; ++i)
        lineFree_ = board_.chip().sendFromHost(p[i], bitCycles_, board_.now());
    return length;
}

int32_t BoardChannel::read(void *destination, int32_t length, int32_t timeout) {
    uint8_t *out = static_cast<uint8_t *>(destination);
    int32_t got = 0;
    takeSent();
    while (got < length) {
        if (received_.empty()) runFor(cyclesOf(timeout));  // the time-out counts for each byte
        if (received_.empty()) break;
        out[got++] = received_.front();
        received_.pop_front();
    }
    return got;
}

int32_t BoardChannel::available(int32_t timeout) {
    takeSent();
    if (received_.empty() && timeout > 0) runFor(cyclesOf(timeout));
    return static_cast<int32_t>(received_.size());
}

void BoardChannel::drainInput(int32_t duration) {
    const uint64_t end = board_.now() + cyclesOf(duration);
    while (board_.now() < end) board_.runTo(end);
    takeSent();
    received_.clear();
}

bool BoardChannel::flush() {
    while (board_.now() < lineFree_) board_.runTo(lineFree_);
    return true;
}

}  // namespace chiptest
