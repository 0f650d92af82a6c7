#pragma once
// The watchdog timer: an 8-bit counter behind keyed 16-bit writes.

#include <cstdint>
#include <functional>
#include <string>

#include "device.h"

namespace sim::sh7045 {

class Watchdog : public Device {
public:
    using Violation = std::function<void(uint32_t address, const std::string &what)>;
    // Called when an overflow in watchdog mode with RSTE set resets the chip.
    using ResetSink = std::function<void(bool powerOn, uint64_t when)>;

    Watchdog();
    void setViolationSink(Violation sink) { violation_ = std::move(sink); }
    void setResetSink(ResetSink sink) { reset_ = std::move(sink); }

    // Byte reads of WTCSR, WTCNT and RSTCSR; keyed word writes to WTCSR/WTCNT
    // and RSTCSR. The chip ignores byte writes, which are reported.
    std::vector<BusRange> ranges() const override;
    bool read(uint32_t address, unsigned size, uint32_t &value, uint64_t now) override;
    bool write(uint32_t address, unsigned size, uint32_t value, uint64_t now) override;
    // The flags change only at an overflow; the counter all the time.
    bool steadyBetweenEvents(uint32_t address) const override;

    // address is one of kWtcsrRead, kWtcntRead, kRstcsrRead.
    uint8_t readRegister(uint32_t address, uint64_t now);
    // A 16-bit write to kWtcsrWrite or kRstcsrWrite.
    void writeWord(uint32_t address, uint16_t value, uint64_t now);

    void advanceTo(uint64_t until) override;
    uint64_t nextEventTime() const override;  // the next overflow, UINT64_MAX when stopped

    bool running() const;
    uint64_t overflows() const { return overflows_; }
    // The longest stretch from counting started to counting stopped.
    uint64_t longestRun() const { return longestRun_; }

private:
    uint32_t divider() const;
    uint8_t countAt(uint64_t now) const;
    void rebase(uint64_t now);

    uint8_t wtcsr_, rstcsr_;
    uint8_t countBase_ = 0;
    uint64_t baseTime_ = 0;
    uint64_t overflows_ = 0;
    uint64_t startedAt_ = 0, longestRun_ = 0;
    Violation violation_;
    ResetSink reset_;
};

}  // namespace sim::sh7045
