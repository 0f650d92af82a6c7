#include "stream_figures.h"

#include <algorithm>

namespace sim::sh7045 {

void StreamFigures::bytesAhead(uint64_t count) { mostBytesAhead_ = std::max(mostBytesAhead_, count); }

void StreamFigures::ssrRead(uint64_t now, uint64_t overruns, bool programRuns) {
    overrunsSeen_ = overruns;
    if (!programRuns) return;
    if (ssrReadSeen_) longestSsrGap_ = std::max(longestSsrGap_, static_cast<int64_t>(now - lastSsrRead_));
    ssrReadSeen_ = true;
    lastSsrRead_ = now;
}

void StreamFigures::skipOverSsrPolls(uint64_t now) {
    skipping_ = true;
    skipReached_ = now;
}

void StreamFigures::reached(uint64_t until) {
    if (skipping_) skipReached_ = std::max(skipReached_, until);
}

// The loop the skip stood for read SSR1 up to the latest time reached.
void StreamFigures::cpuRunsAgain() {
    if (!skipping_) return;
    skipping_ = false;
    lastSsrRead_ = std::max(lastSsrRead_, skipReached_);
}

}  // namespace sim::sh7045
