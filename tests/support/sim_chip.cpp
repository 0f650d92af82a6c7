/*
 * Runs the simulator as a child process: start builds its command line and takes the terminal's
 * path from its output, finish collects the exit status.
 */
#include "sim_chip.h"

#include <utility>

namespace testsupport {

const char *simPath() { return ZOLVANE_SIM; }

// dump_ is built from name_, not from the moved-out parameter, so the class must keep name_
// declared before dump_.
SimChip::SimChip(const Workspace &ws, std::string name)
    : ws_(ws), name_(std::move(name)), dump_(ws.path(name_ + ".flash.bin")) {}

bool SimChip::start(const std::vector<std::string> &args, std::string &error, double maxSeconds) {
    std::vector<std::string> argv = {simPath(), "--dump=" + dump_,
                                     "--max-seconds=" + std::to_string(maxSeconds)};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!process_.start(ws_, name_, argv) || !process_.firstLine(pty_, 10)) {
        error = "zolvane-sim gave no terminal: " + process_.err();
        return false;
    }
    return true;
}

int SimChip::finish(double seconds) {
    process_.wait(seconds);
    return process_.status();
}

}  // namespace testsupport
