#pragma once
// Command line of zolvane-sim.

#include <cstdint>
#include <string>

#include "program_rules.h"
#include "sh7045_chip.h"

namespace sim {

struct SimOptions {
    std::string linkPath;        // --link: a symlink to the pseudo-terminal
    std::string dumpFile;        // --dump: the flash when the connection ends
    std::string preloadFile;     // --preload: the flash before the boot
    bool fast = false;           // --fast: no pacing against the wall clock
    bool traceProtocol = false;  // --trace, --trace=protocol, --trace=all
    bool traceCpu = false;       // --trace=cpu, --trace=all
    double maxSeconds = 0;       // --max-seconds: 0 = no limit
    double latencyMs = 0;        // --latency-ms: delay of every chip->host byte
    double stayAwakeUs = 500;    // --stay-awake-us: look at the line without sleeping after an answer
    // --erase-ms, --watchdog-at-entry, boot faults, stuck bits; the write
    // program's rules for the RAM from its layout
    sh7045::ChipSettings chip = boardChipSettings();

    // Line faults; -1 = off. Counts are bytes (or blocks) that pass before the fault.
    int64_t loseToChip = -1, loseToHost = -1, damageToChip = -1, damageToHost = -1;
    int64_t cutAfterBlocks = -1;
    int64_t swallowDataFrame = -1;  // the data frame after this many never reaches the chip
    bool timerSeedGiven = false;    // --timer-seed; else random draws a seed of its own
    bool help = false;
};

// The lowest and highest --clock-hz.
constexpr uint32_t kLowestClockHz = 1'000'000, kHighestClockHz = 40'000'000;

// Fills `options` from argv; on a bad argument returns false with a message.
bool parseSimOptions(int argc, const char *const *argv, SimOptions &options, std::string &error);
const char *simUsage();

}  // namespace sim
