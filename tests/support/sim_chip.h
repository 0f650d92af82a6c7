#pragma once
// zolvane-sim started for a test: the one place that launches the simulated
// chip, for the end-to-end runs, the frame-level client and the benchmark.

#include <string>
#include <vector>

#include "program_layout.h"
#include "sim_summary.h"
#include "test_process.h"

namespace testsupport {

constexpr uint32_t kSimFlashSize = FLASH_SIZE;  // the dump: the whole flash

const char *simPath();  // the built zolvane-sim

class SimChip {
public:
    // The simulator's files in `ws` are named after `name`: <name>.err holds
    // the summary, <name>.flash.bin the dump.
    SimChip(const Workspace &ws, std::string name);
    // Starts zolvane-sim with `args` (--fast, faults, ...) after the dump and
    // a limit of `maxSeconds` of wall time, and waits for its terminal.
    bool start(const std::vector<std::string> &args, std::string &error, double maxSeconds = 120);
    const std::string &ptyPath() const { return pty_; }
    // Waits for the simulator to end (it ends when the host closes the
    // terminal) and returns its exit status: 0 for a clean run, -1 when it
    // did not end within `seconds`.
    int finish(double seconds = 20);
    SimSummary summary() const { return SimSummary(process_.err()); }
    std::string errorOutput() const { return process_.err(); }
    // The flash as the simulator wrote it at the end; empty before.
    std::vector<uint8_t> flash() const { return readBinary(dump_); }
    const Process &process() const { return process_; }

private:
    const Workspace &ws_;
    std::string name_, dump_, pty_;
    Process process_;
};

}  // namespace testsupport
