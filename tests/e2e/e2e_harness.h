#pragma once
// Whole runs of the real zolvane against zolvane-sim on a pseudo-terminal:
// processes with time limits, a private working directory and HOME per
// test, S-record files made with srec_cat, and the flash the file must leave.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "wire_protocol.h"

namespace e2e {

constexpr uint32_t kFlashSize = 0x40000;
constexpr uint32_t kBlockSize = FLASH_BLOCK_SIZE;

// A working directory and a separate HOME, both removed at the end, so that
// no quorbconf of the user's can take part in a run.
class Workspace {
public:
    Workspace();
    ~Workspace();
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;
    const std::string &dir() const { return dir_; }
    const std::string &home() const { return home_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

private:
    std::string dir_, home_;
};

// A child process run in the workspace; its standard output and error go to
// files there. The destructor kills it if it still runs.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // argv[0] is the executable's path; `name` names the output files.
    bool start(const Workspace &ws, const std::string &name, const std::vector<std::string> &argv);
    // Waits up to `seconds`; a process still running then is killed. Returns
    // false when it had to be killed.
    bool wait(double seconds);
    bool running() const { return pid_ > 0; }
    int status() const { return status_; }        // exit status; -1 if killed or never ended
    int endingSignal() const { return signal_; }  // the signal that ended it; 0 if none or timed out
    void sendSignal(int signal) const;
    bool timedOut() const { return timedOut_; }
    std::string out() const;
    std::string err() const;
    // Waits up to `seconds` for the first line on standard output.
    bool firstLine(std::string &line, double seconds) const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    int signal_ = 0;
    bool timedOut_ = false;
    std::string outPath_, errPath_;
};

// Runs a tool to its end within `seconds`; false with a message when it failed.
bool runCommand(const Workspace &ws, const std::vector<std::string> &argv, std::string &error,
                double seconds = 30);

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
std::vector<uint8_t> readBinary(const std::string &path);
// Empty when equal, else where and how the two first differ.
std::string flashDifference(const std::vector<uint8_t> &expected, const std::vector<uint8_t> &actual);

// A number that follows `label` in the simulator's summary; -1 if absent.
// Hexadecimal when the text there starts with 0x.
int64_t summaryValue(const std::string &summary, const std::string &label);

// One zolvane-sim and one zolvane writing a file into it.
struct RunSetup {
    std::string file;                   // the S-record file
    std::vector<std::string> toolArgs;  // before the file, after --port
    std::vector<std::string> simArgs;   // fault flags and the like
    bool paced = false;                 // real line timing; else --fast
    double toolSeconds = 60;            // time limit for zolvane
    double simSeconds = 120;            // the simulator's own limit (--max-seconds)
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
    const std::string &ptyPath() const { return pty_; }
    const Process &tool() const { return tool_; }

private:
    const Workspace &ws_;
    std::string name_;
    RunSetup setup_;
    std::string pty_, dump_;
    Process sim_, tool_;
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
const char *simPath();
const char *srecCatPath();
std::string sourcePath(const std::string &relative);

}  // namespace e2e
