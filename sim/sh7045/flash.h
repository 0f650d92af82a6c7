#pragma once
// The on-chip flash memory with its control registers FLMCR1/FLMCR2 and the
// program/program-verify procedure. Erasing is done only by the boot firmware.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chip_constants.h"
#include "device.h"

namespace sim::sh7045 {

class Flash : public Device {
public:
    // Reports a breach of the procedure: the flash address or register concerned and a text.
    using Violation = std::function<void(uint32_t address, const std::string &what)>;

    explicit Flash(const FlashTiming &timing);
    // The clock that turns the waits' microseconds into cycles.
    void setClockHz(double hz) { cyclesPerUs_ = hz / 1e6; }
    void setViolationSink(Violation sink) { violation_ = std::move(sink); }

    // A cell bit that never programs (stays 1 whatever the pulses).
    void addStuckBit(uint32_t address, unsigned bit);

    uint8_t *cells() { return cells_.data(); }
    const uint8_t *cells() const { return cells_.data(); }
    void eraseAll();

    // The cells (any size), FLMCR1/2 and EBR1/2 (bytes). The erase block
    // registers are the boot firmware's: a program that touches them is
    // reported.
    std::vector<BusRange> ranges() const override;
    // FLMCR1/2 and EBR1/2 are 8-bit registers; the cells are memory.
    unsigned registerWidth(uint32_t) const override { return 1; }
    bool read(uint32_t address, unsigned size, uint32_t &value, uint64_t now) override;
    bool write(uint32_t address, unsigned size, uint32_t value, uint64_t now) override;

    // Accesses to the flash addresses and the control registers; times in cycles.
    uint8_t readCell(uint32_t offset, uint64_t now);
    void writeCell(uint32_t offset, uint8_t value, uint64_t now);
    uint8_t readControl(unsigned index, uint64_t now);  // 0 FLMCR1, 1 FLMCR2
    void writeControl(unsigned index, uint8_t value, uint64_t now);

    // Leaves programming mode at once (a reset of the chip).
    void reset();

    struct Stats {
        uint64_t sessions = 0;             // SWE set and cleared again with pulses in between
        uint64_t pulses = 0;               // P pulses given
        uint64_t mostPulsesInSession = 0;  // the attempts of the hardest block
        uint64_t verifyReads = 0;
        uint64_t violations = 0;
        uint64_t overProgrammedBits = 0;               // bits pulsed beyond the allowance
        uint64_t sessionsStarted = 0;                  // SWE set
        uint64_t shortestPulse = 0, longestPulse = 0;  // cycles; 0 before the first pulse
    };
    const Stats &stats() const { return stats_; }

private:
    void report(uint32_t address, const std::string &what);
    bool waited(uint64_t since, double microseconds, uint64_t now) const;
    void checkAfterPvOff(uint64_t now, const char *what);
    void setSwe(bool on, uint64_t now);
    void setHalfBits(unsigned half, uint8_t bits, uint64_t now);
    void endPulse(unsigned half, uint64_t now);
    bool stuck(uint32_t offset, unsigned bit) const;

    FlashTiming timing_;
    double cyclesPerUs_ = kDefaultClockHz / 1e6;
    std::vector<uint8_t> cells_;
    std::vector<uint8_t> extraPulses_;  // per bit: pulses on an already programmed 0
    std::vector<std::pair<uint32_t, uint8_t>> stuckBits_;

    bool swe_ = false;
    uint64_t sweSetAt_ = 0;
    uint8_t bits_[2] = {0, 0};  // ESU/PSU/EV/PV/E/P of each half
    uint64_t psuSetAt_[2] = {}, psuOffAt_[2] = {}, pSetAt_[2] = {}, pOffAt_[2] = {};
    uint64_t pvSetAt_[2] = {};
    bool pulsedSincePsu_[2] = {};
    bool pvOffPending_ = false;  // a PV clear whose wait is still to be checked
    uint64_t pvOffAt_ = 0;

    bool latchUsed_ = false;
    uint32_t latchBase_ = 0;
    uint8_t latch_[kFlashUnit];

    bool dummyWritten_ = false;
    uint32_t dummyAddress_ = 0;
    uint64_t dummyAt_ = 0;

    uint64_t pulsesThisSession_ = 0;
    uint64_t badPulses_ = 0;  // pulses outside the allowed width
    Stats stats_;
    Violation violation_;
};

}  // namespace sim::sh7045
