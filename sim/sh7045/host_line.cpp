/*
 * Queues host frames by the time their stop bit ends and releases them in that order, and hands
 * over the chip's frames in batches.
 */
#include "host_line.h"

#include <algorithm>

namespace sim::sh7045 {

uint64_t HostLine::send(uint8_t value, double bitCycles, uint64_t readyTime) {
    const uint64_t start = std::max(readyTime, free_);
    // Ten bits, rounded to whole cycles: 173.61 cycles per bit gives 1736.
    free_ = start + static_cast<uint64_t>(10 * bitCycles + 0.5);
    toChip_.push_back({value, bitCycles, free_});
    return free_;
}

bool HostLine::takeArrived(uint64_t time, LineFrame &frame) {
    if (toChip_.empty() || toChip_.front().time > time) return false;
    frame = toChip_.front();
    toChip_.pop_front();
    return true;
}

std::vector<LineFrame> HostLine::takeSent() {
    std::vector<LineFrame> out;
    out.swap(toHost_);
    return out;
}

}  // namespace sim::sh7045
