#pragma once
// Recognises a program waiting in a poll loop: it reads the same steady
// registers from the same instructions, round after round, and gets the
// same values. Nothing it reads can then change before the chip's next
// event, so whole rounds of the loop may be skipped up to that event.

#include <cstdint>

namespace sim::sh7045 {

class PollWatch {
public:
    // A read at `now` of a register that changes only at events or by a
    // write, with a digest of the CPU's state. True when it closes a round:
    // the instruction read the same register with the same value and the
    // same state before, and every read since then was steady too.
    bool noteSteadyRead(uint32_t pc, uint64_t cpuState, uint32_t address, uint32_t value, uint64_t now);
    // Anything else the program does on the bus breaks the round.
    void reset() { count_ = 0; }

    // Of the round that noteSteadyRead last closed: its length in cycles,
    // the time of its closing read, and the time of its latest read of
    // `address` (the closing one counts), or UINT64_MAX when it has none.
    uint64_t roundLength() const { return roundLength_; }
    uint64_t roundEnd() const { return roundEnd_; }
    uint64_t lastReadOf(uint32_t address) const;

private:
    struct Read {
        uint32_t pc;
        uint64_t cpuState;
        uint32_t address, value;
        uint64_t time;
    };
    // Wait loops poll a handful of registers; a longer round is no wait.
    static constexpr int kLongestRound = 8;
    Read reads_[kLongestRound];
    int count_ = 0;
    int roundStart_ = 0;
    uint64_t roundLength_ = 0, roundEnd_ = 0;
};

}  // namespace sim::sh7045
