/*
 * Derives an 8-bit count on demand from a base count and a base time instead of ticking it. Keyed
 * word writes move that base or change the control registers, and advanceTo() turns each overflow
 * that is due into a flag or, through the reset sink, a chip reset. Callers advance to the current
 * time before a read or write, since countAt() and rebase() record no overflow.
 */
#include "watchdog.h"

#include "chip_constants.h"

namespace sim::sh7045 {

Watchdog::Watchdog() : wtcsr_(kWtcsrReset), rstcsr_(kRstcsrReset) {}

bool Watchdog::running() const { return wtcsr_ & kWtcsrTme; }

uint32_t Watchdog::divider() const { return kWatchdogDividers[wtcsr_ & 7]; }

uint8_t Watchdog::countAt(uint64_t now) const {
    if (!running()) return countBase_;
    // The division drops an unfinished step: 2.5 divider periods after a base count of 10 give 12.
    return static_cast<uint8_t>(countBase_ + (now - baseTime_) / divider());
}

void Watchdog::rebase(uint64_t now) {
    countBase_ = countAt(now);
    // The part of a step already elapsed is discarded, so the next step takes a full divider
    // period.
    baseTime_ = now;
}

uint64_t Watchdog::nextEventTime() const {
    if (!running()) return UINT64_MAX;
    // From a base count of 250 the overflow comes 6 divider periods after baseTime_.
    return baseTime_ + (256u - countBase_) * static_cast<uint64_t>(divider());
}

void Watchdog::advanceTo(uint64_t until) {
    while (running() && nextEventTime() <= until) {
        const uint64_t when = nextEventTime();
        ++overflows_;
        countBase_ = 0;
        // Restarting at the overflow itself, not at until, lets the loop find further overflows at
        // their exact times.
        baseTime_ = when;
        if (wtcsr_ & kWtcsrWtIt) {
            rstcsr_ |= kRstcsrWovf;
            if (rstcsr_ & kRstcsrRste) {
                // The chip resets: the timer returns to its reset state.
                wtcsr_ = kWtcsrReset;
                const bool powerOn = !(rstcsr_ & kRstcsrRsts);
                rstcsr_ = (rstcsr_ & (kRstcsrWovf | kRstcsrRste | kRstcsrRsts)) | 0x1F;
                if (reset_) reset_(powerOn, when);
                return;
            }
        } else {
            wtcsr_ |= kWtcsrOvf;
        }
    }
}

uint8_t Watchdog::readRegister(uint32_t address, uint64_t now) {
    if (address == kWtcsrRead) return wtcsr_ | 0x18;
    if (address == kWtcntRead) return countAt(now);
    return rstcsr_ | 0x1F;
}

void Watchdog::writeWord(uint32_t address, uint16_t value, uint64_t now) {
    const uint8_t key = value >> 8, data = value & 0xFF;
    if (address == kWtcsrWrite && key == 0xA5) {
        // Must come before wtcsr_ changes, because the time so far was counted with the old
        // divider.
        rebase(now);
        const bool wasRunning = running();
        // OVF can only be cleared; bits 4 and 3 always read 1.
        const uint8_t ovf = wtcsr_ & data & kWtcsrOvf;
        wtcsr_ = ovf | (data & (kWtcsrWtIt | kWtcsrTme | 7)) | 0x18;
        if (!running()) {
            countBase_ = 0;  // clearing TME stops and clears the counter
            if (wasRunning && now - startedAt_ > longestRun_) longestRun_ = now - startedAt_;
        } else if (!wasRunning) {
            baseTime_ = now;
            // Set only when TME goes from clear to set, so rewriting a running timer does not
            // split its run.
            startedAt_ = now;
        }
        return;
    }
    if (address == kWtcsrWrite && key == 0x5A) {
        countBase_ = data;
        baseTime_ = now;
        return;
    }
    if (address == kRstcsrWrite && key == 0x5A) {
        // WOVF keeps its value here; clearing it takes key 0xA5 with zero data.
        rstcsr_ = (rstcsr_ & kRstcsrWovf) | (data & (kRstcsrRste | kRstcsrRsts)) | 0x1F;
        return;
    }
    if (address == kRstcsrWrite && key == 0xA5 && data == 0x00) {
        rstcsr_ &= ~kRstcsrWovf;
        return;
    }
    if (violation_) violation_(address, "watchdog write with a wrong key: ignored");
}

std::vector<BusRange> Watchdog::ranges() const {
    return {{kWtcsrRead, kRstcsrRead, kByteAccess, kBytesAndWords}};
}

// The fourth address answers only the keyed word write to RSTCSR.
bool Watchdog::read(uint32_t address, unsigned, uint32_t &value, uint64_t now) {
    if (address != kWtcsrRead && address != kWtcntRead && address != kRstcsrRead) return false;
    value = readRegister(address, now);
    return true;
}

bool Watchdog::write(uint32_t address, unsigned size, uint32_t value, uint64_t now) {
    if (size == 2)
        writeWord(address, static_cast<uint16_t>(value), now);
    else if (violation_)
        violation_(address, "byte write to the watchdog: the chip ignores it");
    return true;
}

bool Watchdog::steadyBetweenEvents(uint32_t address) const { return address != kWtcntRead; }

}  // namespace sim::sh7045
