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

void StreamFigures::skippedSsrRead(uint64_t time) {
    if (ssrReadSeen_) lastSsrRead_ = std::max(lastSsrRead_, time);
}

}  // namespace sim::sh7045
