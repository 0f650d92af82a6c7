// zolvane-sim: a simulated SH7045F in boot mode behind a pseudo-terminal.
#include <sys/prctl.h>

#include <cstdio>
#include <vector>

#include "flash_files.h"
#include "pty_line.h"
#include "sh7045_chip.h"
#include "sim_options.h"
#include "sim_session.h"

int main(int argc, char **argv) {
    sim::SimOptions options;
    std::string error;
    if (!sim::parseSimOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "zolvane-sim: %s\n%s", error.c_str(), sim::simUsage());
        return 2;
    }
    if (options.help) {
        std::fputs(sim::simUsage(), stdout);
        return 0;
    }
    std::vector<uint8_t> flash(sim::sh7045::kFlashSize, 0xFF);
    if (!options.preloadFile.empty() &&
        !sim::loadFlashFile(options.preloadFile, flash.data(), sim::sh7045::kFlashSize, error)) {
        std::fprintf(stderr, "zolvane-sim: %s\n", error.c_str());
        return 2;
    }
    // A paced line wakes the simulator for every byte it hands to the host; the
    // default 50 us of timer slack would make each of them that much late.
    if (!options.fast) prctl(PR_SET_TIMERSLACK, 1UL);
    sim::PtyLine line;
    if (!line.open(error) || (!options.linkPath.empty() && !line.makeLink(options.linkPath, error))) {
        std::fprintf(stderr, "zolvane-sim: %s\n", error.c_str());
        return 2;
    }
    std::printf("%s\n", line.slavePath().c_str());
    std::fflush(stdout);

    sim::SessionResult result = sim::runSession(options, line, flash.data());
    bool dumped = true;
    if (!options.dumpFile.empty() &&
        !(dumped = sim::saveFlashFile(options.dumpFile, flash.data(), sim::sh7045::kFlashSize, error)))
        std::fprintf(stderr, "zolvane-sim: %s\n", error.c_str());
    std::fputs(result.summary.c_str(), stderr);
    if (!dumped) return 2;
    return result.clean ? 0 : 1;
}
