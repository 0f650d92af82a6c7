#pragma once
// Whole runs of the real zolvane against zolvane-sim on a pseudo-terminal,
// built on tests/support (the workspace, the process launcher, the simulator
// and its summary): S-record files made with srec_cat, the flash the file
// must leave, and a write run with both programs, with or without a relay
// that adds bytes to the line.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "line_relay.h"
#include "sim_chip.h"
#include "sim_summary.h"
#include "test_process.h"
#include "wire_protocol.h"

namespace e2e {

constexpr uint32_t kFlashSize = testsupport::kSimFlashSize;
constexpr uint32_t kBlockSize = FLASH_BLOCK_SIZE;

using testsupport::Process;
using testsupport::readBinary;
using testsupport::runCommand;
using testsupport::SimChip;
using testsupport::SimSummary;
using testsupport::Workspace;
using testsupport::writeBinary;

// Deterministic bytes that look random, so that every bit value is exercised.
std::vector<uint8_t> patternBytes(size_t count, uint32_t seed);

// An S-record file made by srec_cat from pieces of pattern bytes.
struct SrecLayout {
    std::vector<std::pair<uint32_t, uint32_t>> pieces;  // (address, length)
    int addressLength = 3;                              // 2: S1, 3: S2, 4: S3
    int lineBytes = 32;                                 // data bytes per record
    std::string header;                                 // text of the S0 record; empty: srec_cat's own
    bool crlf = false;                                  // CR LF line ends
    uint32_t seed = 1;
};
// Writes ws/name; returns its path, or an empty text with `error` set.
std::string makeSrecFile(const Workspace &ws, const std::string &name, const SrecLayout &layout,
                         std::string &error);

// The flash a successful write of the file leaves: the file's bytes, 0x00 in
// every 32-byte block that holds any of them where the file has none, 0xFF
// elsewhere. Read with a parser of its own, not the tool's.
bool expectedFlash(const std::string &srecPath, std::vector<uint8_t> &flash, std::string &error);
// Empty when equal, else where and how the two first differ.
std::string flashDifference(const std::vector<uint8_t> &expected, const std::vector<uint8_t> &actual);

// One zolvane-sim and one zolvane writing a file into it.
struct RunSetup {
    std::string file;                   // the S-record file
    std::vector<std::string> toolArgs;  // before the file, after --port
    std::vector<std::string> simArgs;   // fault flags and the like
    bool paced = false;                 // real line timing; else --fast
    double toolSeconds = 60;            // time limit for zolvane
    double simSeconds = 120;            // the simulator's own limit (--max-seconds)
    // Bytes a relay between the two adds to the line; none: no relay.
    std::vector<testsupport::ExtraByte> extraBytes = {};
    // With 0 or more, a relay lets only this many host->chip bytes through:
    // the line to the chip goes dead there.
    int64_t cutToChipAfter = -1;
    // Keep the simulator's line open a while after zolvane has ended, so that
    // the chip takes every byte still on its way, as a real chip would, and
    // what it makes of them is the same from run to run.
    bool chipTakesEveryByte = false;
    // 1 or 2: zolvane starts with standard output or error closed (through
    // the shell), as `2>&-` leaves it; its output file then stays empty.
    int closedDescriptor = -1;
};

struct RunResult {
    std::string setupError;  // set when a process did not start
    int toolStatus = -1;
    int toolSignal = 0;  // the signal that ended zolvane, if one did
    bool toolTimedOut = false;
    std::string toolOut, toolErr;
    int simStatus = -1;
    std::string simErr;          // the simulator's summary and reports
    std::vector<uint8_t> flash;  // the dump, kFlashSize bytes when written
    int extraBytesAdded = 0;     // by the relay
    SimSummary summary() const { return SimSummary(simErr); }
};

class WriteRun {
public:
    WriteRun(const Workspace &ws, std::string name, RunSetup setup);
    // Starts the simulator, waits for its terminal, then starts zolvane on it.
    bool start(std::string &error) { return startSim(error) && startTool(error); }
    bool startSim(std::string &error);
    bool startTool(std::string &error);
    // Waits for both; the simulator ends when zolvane closes the port.
    // `afterTool` runs once zolvane has ended.
    RunResult finish(const std::function<void()> &afterTool = {});
    const std::string &ptyPath() const { return sim_.ptyPath(); }
    const Process &tool() const { return tool_; }

private:
    const Workspace &ws_;
    std::string name_;
    RunSetup setup_;
    SimChip sim_;
    std::unique_ptr<testsupport::LineRelay> relay_;
    int heldLine_ = -1;
    Process tool_;
};

RunResult runWrite(const Workspace &ws, const std::string &name, const RunSetup &setup);

// Both programs' exit statuses and output, for failure messages.
std::string describe(const RunResult &r);
// Empty when the run wrote `file` as it should: zolvane ended with
// "exit normaly." and status 0, the chip saw no breach, no frame either way
// had less than the receive margin a sound line needs, and the flash equals
// expectedFlash(file).
std::string writeProblems(const RunResult &r, const std::string &file);

// Paths filled in by the build.
const char *toolPath();
using testsupport::simPath;
const char *srecCatPath();
std::string sourcePath(const std::string &relative);

}  // namespace e2e
