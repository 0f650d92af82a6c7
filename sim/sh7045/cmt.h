#pragma once
// The compare match timer: two 16-bit up-counters on a divided Pphi. A
// counter that reaches its compare value sets CMF and clears on the next
// count. State is worked out from the time of each access, so the timer
// costs nothing between them.
//
// Two things the documents leave open are a setting, Phase: when the first
// count comes after the channel starts (the divided clock runs on its own,
// so anywhere from 1 cycle to one whole divider later), and whether CMF is
// set at the count that makes CMCNT equal CMCOR or at the next one, which
// clears it. Earliest gives the earliest flag the chip may give (first count
// after 1 cycle, CMF at the match): the shortest waits, for the minimum-time
// checks. Latest gives the latest (a whole divider, CMF at the clearing
// count): the longest, for the pulse's maximum. Random draws both for each
// start from a seed.

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "chip_constants.h"
#include "device.h"

namespace sim::sh7045 {

class Cmt : public Device {
public:
    using Violation = std::function<void(uint32_t address, const std::string &what)>;

    enum class Phase { Earliest, Latest, Random };

    Cmt();
    void setViolationSink(Violation sink) { violation_ = std::move(sink); }
    void setPhase(Phase phase, uint64_t seed);

    // Accesses from kCmstr to kCmcor1 + 1. CMSTR, CMCNT and CMCOR take bytes
    // and words, CMCSR words only; false for a size or an address the timer
    // does not answer.
    std::vector<BusRange> ranges() const override;
    bool read(uint32_t address, unsigned size, uint32_t &value, uint64_t now) override;
    bool write(uint32_t address, unsigned size, uint32_t value, uint64_t now) override;
    // CMF changes only at a compare match; the counters all the time.
    bool steadyBetweenEvents(uint32_t address) const override;

    // Lets the counters catch up to `until`.
    void advanceTo(uint64_t until) override;
    // The next compare match that sets a CMF still clear; UINT64_MAX when none.
    uint64_t nextEventTime() const override;

private:
    struct Channel {
        bool counting = false;
        bool cmf = false, cmfReadAsOne = false, cmie = false;
        bool flagAtClear = false;  // CMF comes with the count after the match
        // CMCNT stands equal to CMCOR without that match's flag yet: the next
        // count is the match's clearing count, and brings the flag.
        bool matchOwed = false;
        unsigned cks = 0;
        uint16_t cmcor = kCmcorReset;
        uint16_t count = 0;  // the counter at `since`
        // The time of the last count at or before the last catch-up; after a
        // start, of the count that would have come one divider before the
        // first (modular: it may lie before 0).
        uint64_t since = 0;
        uint32_t divider() const;
        uint64_t stepsToFirstMatch() const;
        uint64_t stepsToFlag() const;
        uint16_t valueAfter(uint64_t steps) const;
        void catchUp(uint64_t now);
        uint64_t nextMatch() const;
    };
    uint16_t readRegister(unsigned index, unsigned channel, uint64_t now);
    void writeRegister(uint32_t address, unsigned index, unsigned channel, uint16_t value, uint64_t now);
    void problem(uint32_t address, const std::string &what);
    // The channel's first count after `now`, by the phase.
    void startCounting(Channel &c, uint64_t now);

    uint16_t cmstr_ = 0;
    Channel channels_[2];
    Violation violation_;
    Phase phase_ = Phase::Earliest;
    std::mt19937_64 random_;
};

}  // namespace sim::sh7045
