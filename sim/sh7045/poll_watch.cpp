/*
 * Stores steady reads and closes a round when an instruction repeats one with the same CPU state,
 * address and value.
 */
#include "poll_watch.h"

namespace sim::sh7045 {

bool PollWatch::noteSteadyRead(uint32_t pc, uint64_t cpuState, uint32_t address, uint32_t value,
                               uint64_t now) {
    for (int i = 0; i < count_; ++i) {
        if (reads_[i].pc != pc) continue;
        if (reads_[i].cpuState == cpuState && reads_[i].address == address && reads_[i].value == value) {
            roundStart_ = i;
            roundLength_ = now - reads_[i].time;
            roundEnd_ = now;
            return true;
        }
        count_ = 0;  // the instruction saw something new: a round may start here
        break;
    }
    // A full list is dropped and restarts with this read, so overlong rounds do not close.
    if (count_ == kLongestRound) count_ = 0;
    reads_[count_++] = {pc, cpuState, address, value, now};
    return false;
}

uint64_t PollWatch::lastReadOf(uint32_t address) const {
    // The closing read was not stored, so its time comes from roundEnd_.
    if (reads_[roundStart_].address == address) return roundEnd_;
    uint64_t last = UINT64_MAX;
    for (int i = roundStart_ + 1; i < count_; ++i)
        if (reads_[i].address == address) last = reads_[i].time;
    return last;
}

}  // namespace sim::sh7045
