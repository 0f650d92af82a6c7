#pragma once
// One run of the simulated chip: the CPU and the chip model on the host's
// line, in simulated time that is either locked to the wall clock or free.

#include <cstdint>
#include <string>

#include "pty_line.h"
#include "sim_options.h"

namespace sim {

struct SessionResult {
    bool clean = false;   // no fault and no breach of the chip's rules
    std::string summary;  // the lines printed at the end
};

// Runs until the host has closed the port and the chip has taken what it
// wrote (or the time limit); the line must be open.
SessionResult runSession(const SimOptions &options, PtyLine &line, uint8_t *preloadedFlash);

}  // namespace sim
