/*
 * Models the flash cells and the program and program-verify procedure, reporting steps that come
 * too soon or out of order. Bus accesses go to the cells or to the control bits, and each control
 * edge stores its time for a later step's wait check. With SWE set and PV clear, cell writes fill
 * a latch; the end of a P pulse then clears cell bits where the latch holds 0. With PV set, a cell
 * write is instead a dummy write that prepares one verify read. The SWE, latch and dummy-write
 * state is shared by both halves, while the pulse timing is kept per half.
 */
#include "flash.h"

#include <algorithm>
#include <cstdio>

#include "strprintf.h"

namespace sim::sh7045 {

namespace {
constexpr uint8_t kProgramBits = kFlmcrPsu | kFlmcrP | kFlmcrPv;
constexpr uint8_t kEraseBits = kFlmcrEsu | kFlmcrEv | kFlmcrE;

unsigned halfOf(uint32_t offset) { return offset >= kFlashHalf ? 1 : 0; }
}  // namespace

Flash::Flash(const FlashTiming &timing)
    : timing_(timing), cells_(kFlashSize, 0xFF), extraPulses_(kFlashSize * 8, 0) {
    std::fill(std::begin(latch_), std::end(latch_), 0xFF);
}

// The address counts from the start of the cells; one beyond them, or a bit above 7, is ignored.
// The bit is stored as a mask, so bit 3 becomes 0x08, which is the form stuck() compares.
void Flash::addStuckBit(uint32_t address, unsigned bit) {
    if (address < kFlashSize && bit < 8) stuckBits_.push_back({address, static_cast<uint8_t>(1u << bit)});
}

bool Flash::stuck(uint32_t offset, unsigned bit) const {
    for (const auto &s : stuckBits_)
        if (s.first == offset && s.second == (1u << bit)) return true;
    return false;
}

void Flash::eraseAll() {
    std::fill(cells_.begin(), cells_.end(), 0xFF);
    // The pulse counts belong to the bits just erased; kept, they would count against the next
    // programming.
    std::fill(extraPulses_.begin(), extraPulses_.end(), 0);
}

void Flash::report(uint32_t address, const std::string &what) {
    ++stats_.violations;
    if (violation_) violation_(address, what);
}

// The times are unsigned, so `since` must not lie after `now`. At 20 cycles per microsecond a 10
// us wait is met from 200 cycles on.
bool Flash::waited(uint64_t since, double microseconds, uint64_t now) const {
    return static_cast<double>(now - since) >= microseconds * cyclesPerUs_;
}

void Flash::checkAfterPvOff(uint64_t now, const char *what) {
    if (!pvOffPending_) return;
    // Cleared before the check, so only the first step after a PV clear is judged.
    pvOffPending_ = false;
    if (!waited(pvOffAt_, timing_.afterPvOff, now))
        report(kFlmcr1, std::string(what) + " too soon after PV was cleared");
}

uint8_t Flash::readControl(unsigned index, uint64_t) {
    if (index == 0) return kFlmcrFwe | (swe_ ? kFlmcrSwe : 0) | bits_[0];
    return bits_[1];  // FLER stays 0: the model reports breaches instead of locking up
}

void Flash::writeControl(unsigned index, uint8_t value, uint64_t now) {
    if (index == 0) {
        bool swe = value & kFlmcrSwe;
        // SWE is set before the other bits and cleared after them. Setting SWE and PSU in one
        // write thus passes the SWE test but fails a nonzero wait, and a pulse ended by the write
        // that clears SWE still counts in its session.
        if (swe) setSwe(true, now);
        setHalfBits(0, value & 0x3F, now);
        if (!swe) setSwe(false, now);
    } else {
        setHalfBits(1, value & 0x3F, now);
    }
}

void Flash::setSwe(bool on, uint64_t now) {
    if (on == swe_) return;
    if (on) {
        swe_ = true;
        sweSetAt_ = now;
        ++stats_.sessionsStarted;
        pulsesThisSession_ = 0;
        latchUsed_ = false;
        std::fill(std::begin(latch_), std::end(latch_), 0xFF);
        return;
    }
    // A write to FLMCR1 leaves the second half's bits alone, so they may still be on here and both
    // halves are shut down.
    for (unsigned half = 0; half < 2; ++half) {
        if (bits_[half] & (kFlmcrPsu | kFlmcrP)) {
            report(half ? kFlmcr2 : kFlmcr1, "SWE cleared during program set-up or pulse");
            if (bits_[half] & kFlmcrP) endPulse(half, now);
        }
        bits_[half] = 0;
    }
    checkAfterPvOff(now, "SWE cleared");
    swe_ = false;
    if (pulsesThisSession_ > 0) {
        ++stats_.sessions;
        stats_.mostPulsesInSession = std::max(stats_.mostPulsesInSession, pulsesThisSession_);
    }
}

void Flash::setHalfBits(unsigned half, uint8_t bits, uint64_t now) {
    const uint32_t reg = half ? kFlmcr2 : kFlmcr1;
    if (bits & kEraseBits) {
        report(reg, "erase bits set: only the boot firmware erases");
        bits &= ~kEraseBits;
    }
    if (!swe_ && (bits & kProgramBits)) {
        report(reg, "PSU, P or PV set while SWE is clear");
        bits = 0;
    }
    const uint8_t old = bits_[half];
    // Falling edges are handled before rising ones. A write that swaps PV for PSU thus stores the
    // PV-off time first, and the PSU check then sees a wait of zero.
    const uint8_t falling = old & ~bits, rising = bits & ~old;

    // Must precede the PSU test: it sets the P-off time and pulsedSincePsu_, so clearing P and PSU
    // together counts as no wait at all.
    if (falling & kFlmcrP) endPulse(half, now);
    if (falling & kFlmcrPsu) {
        if (pulsedSincePsu_[half] && !waited(pOffAt_[half], timing_.afterP, now))
            report(reg, "PSU cleared too soon after P");
        psuOffAt_[half] = now;
    }
    if (falling & kFlmcrPv) {
        pvOffAt_ = now;
        pvOffPending_ = true;
    }
    if (rising & kFlmcrPsu) {
        if (!waited(sweSetAt_, timing_.afterSwe, now)) report(reg, "PSU set too soon after SWE");
        checkAfterPvOff(now, "PSU set");
        psuSetAt_[half] = now;
        pulsedSincePsu_[half] = false;
    }
    if (rising & kFlmcrP) {
        if (!(bits & kFlmcrPsu)) {
            report(reg, "P set without PSU");
            // Without this bit in bits_, no pulse is running and its later clearing does not call
            // endPulse.
            bits &= ~kFlmcrP;
        } else {
            if (!waited(psuSetAt_[half], timing_.afterPsu, now)) report(reg, "P set too soon after PSU");
            pSetAt_[half] = now;
        }
    }
    // P stayed set while PSU fell, so the falling-edge test above did not end the pulse. Dropping
    // P here keeps it from being ended twice.
    if ((bits & kFlmcrP) && !(bits & kFlmcrPsu) && (old & kFlmcrP)) {
        report(reg, "PSU cleared while P is set");
        endPulse(half, now);
        bits &= ~kFlmcrP;
    }
    if (rising & kFlmcrPv) {
        if (bits & (kFlmcrPsu | kFlmcrP)) report(reg, "PV set together with PSU or P");
        if (!waited(psuOffAt_[half], timing_.afterPsuOff, now))
            report(reg, "PV set too soon after PSU was cleared");
        pvSetAt_[half] = now;
        // A dummy write made before this PV period must not serve a verify read in it.
        dummyWritten_ = false;
    }
    bits_[half] = bits;
}

// Takes the pulse as running from pSetAt_ to `now`, judges its width, then applies the latch to
// the cells. The caller must drop P from bits_ afterwards.
void Flash::endPulse(unsigned half, uint64_t now) {
    const uint32_t reg = half ? kFlmcr2 : kFlmcr1;
    pOffAt_[half] = now;
    pulsedSincePsu_[half] = true;
    ++stats_.pulses;
    ++pulsesThisSession_;
    const uint64_t cycles = now - pSetAt_[half];
    // The minimum starts at 0, which no pulse could undercut, so the first pulse sets it.
    if (stats_.pulses == 1 || cycles < stats_.shortestPulse) stats_.shortestPulse = cycles;
    if (cycles > stats_.longestPulse) stats_.longestPulse = cycles;
    const double length = static_cast<double>(cycles) / cyclesPerUs_;
    bool programs = true;
    // A wrong pulse width usually repeats on every block: the first few are
    // listed, all are counted.
    constexpr uint64_t kListed = 3;
    auto pulseBreach = [&](const std::string &text) {
        // Breaches 1 and 2 are reported plainly and the third with the note. Later ones raise the
        // counter here because report(), which otherwise does so, is not called.
        if (++badPulses_ <= kListed)
            report(reg, badPulses_ < kListed ? text : text + " (further ones only counted)");
        else
            ++stats_.violations;
    };
    if (length < timing_.pulse) {
        pulseBreach(strprintf("program pulse too short: %.1f us (%.0f us wanted)", length, timing_.pulse));
        // If 100 us were wanted with a factor of 0.5, a 60 us pulse would be reported yet still
        // program, and a 40 us one would leave the cells alone.
        programs = length >= timing_.pulse * timing_.pulseFarTooShort;
    } else if (length > timing_.pulseLongest) {
        pulseBreach(
            strprintf("program pulse too long: %.1f us (at most %.0f us): the cells are over-programmed",
                      length, timing_.pulseLongest));
    }
    const bool latched = latchUsed_;
    const uint32_t base = latchBase_;
    // The latch is used up before the early returns, so even a pulse that programs nothing needs
    // fresh data after it.
    latchUsed_ = false;
    uint8_t data[kFlashUnit];
    std::copy(std::begin(latch_), std::end(latch_), data);
    std::fill(std::begin(latch_), std::end(latch_), 0xFF);
    if (!programs || !latched) return;
    if (halfOf(base) != half) {
        report(base,
               strprintf("pulse on FLMCR%u for a block that FLMCR%u controls", half + 1, halfOf(base) + 1));
        return;
    }
    bool overReported = false;
    for (uint32_t i = 0; i < kFlashUnit; ++i) {
        const uint32_t offset = base + i;
        // Only 0 bits in the data are pulsed: 0xF0 gives zeros of 0x0F, so bits 0 to 3 are treated
        // and the others stay as they are.
        const uint8_t zeros = static_cast<uint8_t>(~data[i]);
        for (unsigned bit = 0; bit < 8; ++bit) {
            const uint8_t mask = static_cast<uint8_t>(1u << bit);
            if (!(zeros & mask)) continue;
            if (!(cells_[offset] & mask)) {
                uint8_t &extra = extraPulses_[offset * 8 + bit];
                // Stops at 255, as a wrap to 0 would let the bit pass the allowance again.
                if (extra < 255) ++extra;
                // Equality counts a bit once, when it first exceeds the allowance: with 2 allowed,
                // at the third extra pulse. The text is reported once per pulse, however many bits
                // cross.
                if (extra == timing_.extraPulsesAllowed + 1) {
                    ++stats_.overProgrammedBits;
                    if (!overReported) report(offset, "over-programming: a programmed bit pulsed again");
                    overReported = true;
                }
            } else if (!stuck(offset, bit)) {
                cells_[offset] &= static_cast<uint8_t>(~mask);
            }
        }
    }
}

uint8_t Flash::readCell(uint32_t offset, uint64_t now) {
    const unsigned half = halfOf(offset);
    if ((bits_[0] | bits_[1]) & kFlmcrP) report(offset, "flash read during a program pulse");
    if (bits_[half] & kFlmcrPv) {
        if (!dummyWritten_ || dummyAddress_ != offset)
            report(offset, "verify read without a dummy write to that byte");
        else if (!waited(dummyAt_, timing_.afterDummyWrite, now))
            report(offset, "verify read too soon after the dummy write");
        ++stats_.verifyReads;
        // One dummy write covers one read, even if that read was in breach.
        dummyWritten_ = false;
    }
    return cells_[offset];
}

void Flash::writeCell(uint32_t offset, uint8_t value, uint64_t now) {
    const unsigned half = halfOf(offset);
    if (!swe_) {
        report(offset, "flash write outside program mode (SWE clear)");
        return;
    }
    // Tested before the latch path, so a write during verify never changes the latch.
    if ((bits_[0] | bits_[1]) & kFlmcrPv) {
        if (!(bits_[half] & kFlmcrPv)) {
            report(offset, "dummy write to a half whose verify mode is off");
            return;
        }
        if (!waited(pvSetAt_[half], timing_.afterPv, now)) report(offset, "dummy write too soon after PV");
        if (value != 0xFF) {
            report(offset, strprintf("dummy write of 0x%02X: program-verify takes 0xFF", value));
        }
        dummyWritten_ = true;
        dummyAddress_ = offset;
        dummyAt_ = now;
        return;
    }
    if ((bits_[0] | bits_[1]) & (kFlmcrPsu | kFlmcrP)) {
        report(offset, "flash write during program set-up or pulse");
        return;
    }
    if (!waited(sweSetAt_, timing_.afterSwe, now)) report(offset, "data latched too soon after SWE");
    checkAfterPvOff(now, "data latched");
    // Rounds down to the unit: offset 0x1234 gives base 0x1220 and latch index 0x14. The first
    // write fixes the base until a pulse, a reset or a new session frees the latch.
    const uint32_t unit = offset & ~(kFlashUnit - 1);
    if (latchUsed_ && unit != latchBase_) {
        report(offset, "latch outside the 32-byte unit being programmed");
        return;
    }
    latchUsed_ = true;
    latchBase_ = unit;
    latch_[offset & (kFlashUnit - 1)] = value;
}

// A running pulse is dropped without endPulse, so it is neither counted nor applied. Cells, extra
// pulse counts and statistics survive.
void Flash::reset() {
    swe_ = false;
    bits_[0] = bits_[1] = 0;
    latchUsed_ = false;
    dummyWritten_ = false;
    pvOffPending_ = false;
    std::fill(std::begin(latch_), std::end(latch_), 0xFF);
}

std::vector<BusRange> Flash::ranges() const {
    return {{kFlashBase, kFlashBase + kFlashSize - 1, kAnySize, kAnySize},
            {kFlmcr1, kFlmcr2, kByteAccess, kByteAccess},
            {kEbr1, kEbr2, kByteAccess, kByteAccess}};
}

bool Flash::read(uint32_t address, unsigned size, uint32_t &value, uint64_t now) {
    // The tests go from the highest addresses down, so each needs only a lower bound.
    if (address >= kEbr1) {
        report(address, "erase block register read: the program must not touch it");
        value = 0;
    } else if (address >= kFlmcr1) {
        value = readControl(address - kFlmcr1, now);
    } else {
        value = 0;
        for (unsigned i = 0; i < size; ++i) value = (value << 8) | readCell(address - kFlashBase + i, now);
    }
    return true;
}

bool Flash::write(uint32_t address, unsigned size, uint32_t value, uint64_t now) {
    if (address >= kEbr1) {
        report(address, "erase block register written: the program must not touch it");
    } else if (address >= kFlmcr1) {
        writeControl(address - kFlmcr1, static_cast<uint8_t>(value), now);
    } else {
        // Big-endian: a word 0x1234 puts 0x12 at the lower address and 0x34 at the next.
        for (unsigned i = 0; i < size; ++i)
            writeCell(address - kFlashBase + i, static_cast<uint8_t>(value >> (8 * (size - 1 - i))), now);
    }
    return true;
}

}  // namespace sim::sh7045
