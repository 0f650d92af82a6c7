#pragma once
// Programs the tests start: a private working directory and HOME per test,
// and one way to run a child process with its output in files there.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A working directory and a separate HOME, both removed at the end, so that
// no quorbconf of the user's can take part in a run. E2E_KEEP=1 keeps the
// working directory for a look afterwards.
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

// A child process run in the workspace with standard input from /dev/null and
// standard output and error in the files <name>.out and <name>.err there. Its
// environment is HOME (the workspace's), PATH, LC_ALL=C, the sanitizers'
// settings and `extraEnvironment` (NAME=value each). The destructor kills it
// if it still runs.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // The name the program is started under (its argv[0]), for a test of what
    // it makes of its own name; by default the executable's path. Set before
    // start().
    void setProgramName(std::string name) { programName_ = std::move(name); }
    // argv[0] is the executable's path.
    bool start(const Workspace &ws, const std::string &name, const std::vector<std::string> &argv,
               const std::vector<std::string> &extraEnvironment = {});
    // Waits up to `seconds`; a process still running then is killed. Returns
    // false when it had to be killed.
    bool wait(double seconds);
    bool running() const { return pid_ > 0; }
    int status() const { return status_; }        // exit status; -1 if killed or never ended
    int endingSignal() const { return signal_; }  // the signal that ended it; 0 if none or timed out
    bool timedOut() const { return timedOut_; }
    void sendSignal(int signal) const;
    // Of the ended process: wall time from start to exit, and its CPU time.
    double wallSeconds() const { return wallSeconds_; }
    double cpuSeconds() const;
    std::string out() const;
    std::string err() const;
    // Waits up to `seconds` for the first line on standard output.
    bool firstLine(std::string &line, double seconds) const;

private:
    pid_t pid_ = -1;
    int exitWatch_ = -1;  // a descriptor that polls readable when the child ends; -1: none
    int status_ = -1;
    int signal_ = 0;
    bool timedOut_ = false;
    std::chrono::steady_clock::time_point started_;
    double wallSeconds_ = 0;
    rusage usage_{};
    std::string outPath_, errPath_;
    std::string programName_;
};

// Runs a tool to its end within `seconds`; false with a message when it failed.
bool runCommand(const Workspace &ws, const std::vector<std::string> &argv, std::string &error,
                double seconds = 30);

std::string readText(const std::string &path);
std::vector<uint8_t> readBinary(const std::string &path);
// Writes the bytes as the whole file; false when it could not be written.
bool writeBinary(const std::string &path, const std::vector<uint8_t> &bytes);

}  // namespace testsupport
