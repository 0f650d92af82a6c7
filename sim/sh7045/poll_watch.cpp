/*
 * Keeps steady reads in order until one repeats with the same pc, registers, address and value;
 * the round then runs from that entry to the last one stored.
 */
#include "poll_watch.h"

namespace sim::sh7045 {

bool PollWatch::noteSteadyRead(uint32_t pc, uint64_t cpuState, uint32_t address, uint32_t value) {
    for (int i = 0; i < count_; ++i) {
        if (reads_[i].pc != pc) continue;
        if (reads_[i].cpuState == cpuState && reads_[i].address == address && reads_[i].value == value) {
            roundStart_ = i;
            return true;
        }
        count_ = 0;  // the instruction saw something new: a round may start here
        break;
    }
    // A full table is dropped whole, so this read becomes entry 0 of a new attempt.
    if (count_ == kLongestRound) count_ = 0;
    reads_[count_++] = {pc, cpuState, address, value};
    return false;
}

bool PollWatch::roundReads(uint32_t address) const {
    for (int i = roundStart_; i < count_; ++i)
        if (reads_[i].address == address) return true;
    return false;
}

}  // namespace sim::sh7045
