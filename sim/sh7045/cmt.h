#pragma once
// The compare match timer: two 16-bit up-counters on a divided Pphi. A
// counter that reaches its compare value sets CMF and clears on the next
// count. State is worked out from the time of each access, so the timer
// costs nothing between them.

#include <cstdint>
#include <functional>
#include <string>

#include "chip_constants.h"
#include "device.h"

namespace sim::sh7045 {

class Cmt : public Device {
public:
    using Violation = std::function<void(uint32_t address, const std::string &what)>;

    Cmt();
    void setViolationSink(Violation sink) { violation_ = std::move(sink); }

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
        unsigned cks = 0;
        uint16_t cmcor = kCmcorReset;
        uint16_t count = 0;  // the counter at `since`
        uint64_t since = 0;  // the last count (or start) at or before the last catch-up
        uint32_t divider() const;
        uint64_t stepsToFirstMatch() const;
        uint16_t valueAfter(uint64_t steps) const;
        void catchUp(uint64_t now);
        uint64_t nextMatch() const;
    };
    uint16_t readRegister(unsigned index, unsigned channel, uint64_t now);
    void writeRegister(uint32_t address, unsigned index, unsigned channel, uint16_t value, uint64_t now);
    void problem(uint32_t address, const std::string &what);

    uint16_t cmstr_ = 0;
    Channel channels_[2];
    Violation violation_;
};

}  // namespace sim::sh7045
