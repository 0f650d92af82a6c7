#pragma once
// The floor under the host's turnaround on this machine: the same exchange as
// one block's, a 1-byte answer one way and a data frame back, through a
// bare pseudo-terminal between two processes that do nothing else. Its time is
// the kernel's (the terminal's hand-over and two processes woken from sleep),
// so no host tool can answer faster over a terminal here.

#include <sys/resource.h>

struct BarePtyRoundTrip {
    bool ok = false;
    double medianUs = 0;     // the answer's write to the frame's arrival
    rusage hostUsage{};      // the answering side's
    double wallSeconds = 0;  // of the whole exchange
};

// rounds exchanges, each followed by the chip's 3.4 ms of receiving and programming.
BarePtyRoundTrip measureBarePtyRoundTrip(int rounds);
