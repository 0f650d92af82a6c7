#pragma once
// How the program keeps up with the host's bytes: the most bytes the host
// had sent ahead of the program's reads, and the longest stretch between two
// of the program's reads of SSR1. Rounds of a poll loop that the idle skip
// passed over stand for the SSR1 reads they would have made.

#include <cstdint>

namespace sim::sh7045 {

class StreamFigures {
public:
    // Bytes the host has sent that the program has not read, counted once
    // the program runs.
    void bytesAhead(uint64_t count);
    // Every read of SSR1; `overruns` is SCI1's count at the read, and
    // `programRuns` whether the program (not the boot firmware) reads.
    void ssrRead(uint64_t now, uint64_t overruns, bool programRuns);
    // The latest SSR1 read of the rounds the idle skip passed over; the
    // stretches between their reads equal those of the round interpreted.
    void skippedSsrRead(uint64_t time);

    uint64_t mostBytesAhead() const { return mostBytesAhead_; }
    int64_t longestSsrGap() const { return longestSsrGap_; }  // -1: fewer than two reads
    // SCI1 overruns up to the program's last read of SSR1.
    uint64_t overrunsSeen() const { return overrunsSeen_; }

private:
    uint64_t mostBytesAhead_ = 0;
    int64_t longestSsrGap_ = -1;
    bool ssrReadSeen_ = false;
    uint64_t lastSsrRead_ = 0;
    uint64_t overrunsSeen_ = 0;
};

}  // namespace sim::sh7045
