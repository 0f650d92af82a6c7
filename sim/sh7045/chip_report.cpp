// The chip's figures for the summary that zolvane-sim prints.
#include "sh7045_chip.h"
#include "strprintf.h"

namespace sim::sh7045 {

Sh7045Chip::Summary Sh7045Chip::summary() const {
    Summary s = counts_;
    s.flash = flash_.stats();
    s.stackWrites = checks_.stackWrites();
    s.stackReads = checks_.stackReads();
    s.firstSciMask = checks_.firstSciMask();
    s.overruns = sci_.overruns();
    s.framingErrors = sci_.framingErrors();
    s.framesLost = sci_.framesLost();
    s.marginalFrames = sci_.marginalFrames();
    s.overrunsUnread = s.overruns - stream_.overrunsSeen();
    s.mostBytesAhead = stream_.mostBytesAhead();
    s.longestSsrGap = stream_.longestSsrGap();
    s.longestReceiveWait = sci_.longestReceiveWait();
    s.receiveFrameCycles = sci_.receiveWaitFrameCycles();
    s.imageSize = boot_.imageSize();
    s.programStarted = programStarted_;
    s.eraseMs = boot_.eraseMs();
    s.longestGuardedUs = static_cast<double>(watchdog_.longestRun()) / cyclesPerMicrosecond();
    return s;
}

std::string Sh7045Chip::timingLine() const {
    const Summary s = summary();
    return strprintf(
        "  timing: program pulses %.1f to %.1f us, longest guarded stretch %.1f us, erase %.0f ms, "
        "interrupt mask at the first SCI1 access %s\n",
        static_cast<double>(s.flash.shortestPulse) / cyclesPerMicrosecond(),
        static_cast<double>(s.flash.longestPulse) / cyclesPerMicrosecond(), s.longestGuardedUs, s.eraseMs,
        s.firstSciMask < 0 ? "-" : std::to_string(s.firstSciMask).c_str());
}

std::string Sh7045Chip::streamLine() const {
    const Summary s = summary();
    const std::string gap = s.longestSsrGap < 0
                                ? std::string("-")
                                : strprintf("%lld cycles (%.1f us)", static_cast<long long>(s.longestSsrGap),
                                            static_cast<double>(s.longestSsrGap) / cyclesPerMicrosecond());
    return strprintf(
        "  stream: most bytes sent ahead of the program's reads %llu, longest stretch between "
        "SSR1 reads %s\n",
        static_cast<unsigned long long>(s.mostBytesAhead), gap.c_str());
}

std::string Sh7045Chip::receptionLine() const {
    const Summary s = summary();
    if (s.longestReceiveWait < 0)
        return "  reception: longest a received byte waited - cycles (no byte taken)\n";
    return strprintf("  reception: longest a received byte waited %lld cycles (one byte time %.0f cycles)\n",
                     static_cast<long long>(s.longestReceiveWait), s.receiveFrameCycles);
}

std::string Sh7045Chip::settingsLine() const {
    static const char *const kPhaseNames[] = {"earliest", "latest", "random"};
    std::string phase = kPhaseNames[static_cast<int>(settings_.timerPhase)];
    if (settings_.timerPhase == Cmt::Phase::Random)
        phase += strprintf(" (seed %llu)", static_cast<unsigned long long>(settings_.timerSeed));
    return strprintf("  chip: clock %u Hz, access cycles %s, timer phase %s\n", settings_.clockHz,
                     settings_.access.name, phase.c_str());
}

}  // namespace sim::sh7045
