#include "cmt.h"

#include <algorithm>

#include "chip_constants.h"
#include "strprintf.h"

namespace sim::sh7045 {

namespace {
// Register indices within the timer's window, one per 16-bit register.
enum : unsigned { kStr = 0, kCsr = 1, kCnt = 2, kCor = 3 };

// The register at `offset` from CMSTR; false where the timer does not answer
// an access of `size`.
bool locate(uint32_t offset, unsigned size, unsigned &index, unsigned &channel) {
    const unsigned reg = offset / 2;  // 0 CMSTR, then CSR/CNT/COR of channel 0, then of channel 1
    if (reg > 6 || size > 2) return false;
    index = reg == 0 ? kStr : (reg - 1) % 3 + 1;
    channel = reg == 0 ? 0 : (reg - 1) / 3;
    return index != kCsr || size == 2;
}
}  // namespace

Cmt::Cmt() = default;

void Cmt::setPhase(Phase phase, uint64_t seed) {
    phase_ = phase;
    random_.seed(seed);
}

void Cmt::startCounting(Channel &c, uint64_t now) {
    const uint64_t divider = c.divider();
    uint64_t delay = divider;
    c.flagAtClear = true;
    if (phase_ == Phase::Earliest) {
        delay = 1;
        c.flagAtClear = false;
    } else if (phase_ == Phase::Random) {
        delay = 1 + random_() % divider;
        c.flagAtClear = random_() & 1;
    }
    c.since = now + delay - divider;
}

std::vector<BusRange> Cmt::ranges() const { return {{kCmstr, kCmcor1 + 1, kBytesAndWords, kBytesAndWords}}; }

bool Cmt::steadyBetweenEvents(uint32_t address) const {
    const uint32_t word = address & ~1u;
    return word != kCmcnt0 && word != kCmcnt1;
}

uint32_t Cmt::Channel::divider() const { return kCmtDividers[cks]; }

// Counts from `since` until the counter next reaches CMCOR. A counter that
// stands at CMCOR clears on its next count and comes round again.
uint64_t Cmt::Channel::stepsToFirstMatch() const {
    if (count == cmcor) return uint64_t{cmcor} + 1;
    return static_cast<uint16_t>(cmcor - count);
}

// Counts from `since` until CMF is set.
uint64_t Cmt::Channel::stepsToFlag() const {
    if (count == cmcor) return flagAtClear || matchOwed ? 1 : uint64_t{cmcor} + 1;
    return stepsToFirstMatch() + (flagAtClear ? 1 : 0);
}

uint16_t Cmt::Channel::valueAfter(uint64_t steps) const {
    const uint64_t firstClear = count == cmcor ? 1 : stepsToFirstMatch() + 1;
    if (steps < firstClear) return static_cast<uint16_t>(count + steps);
    return static_cast<uint16_t>((steps - firstClear) % (uint64_t{cmcor} + 1));
}

// `since` never lies after `now`, so the modular difference is the time
// since the last count.
void Cmt::Channel::catchUp(uint64_t now) {
    if (!counting) return;
    const uint64_t steps = (now - since) / divider();
    if (steps == 0) return;
    if (steps >= stepsToFlag()) cmf = true;
    count = valueAfter(steps);
    matchOwed = false;
    since += steps * divider();
}

uint64_t Cmt::Channel::nextMatch() const {
    if (!counting || cmf) return UINT64_MAX;
    return since + stepsToFlag() * divider();
}

void Cmt::advanceTo(uint64_t until) {
    for (Channel &c : channels_) c.catchUp(until);
}

uint64_t Cmt::nextEventTime() const { return std::min(channels_[0].nextMatch(), channels_[1].nextMatch()); }

void Cmt::problem(uint32_t address, const std::string &what) {
    if (violation_) violation_(address, what);
}

uint16_t Cmt::readRegister(unsigned index, unsigned channel, uint64_t now) {
    Channel &c = channels_[channel];
    c.catchUp(now);
    switch (index) {
    case kStr: return cmstr_;
    case kCsr:
        if (c.cmf) c.cmfReadAsOne = true;
        return static_cast<uint16_t>((c.cmf ? kCmcsrCmf : 0) | (c.cmie ? kCmcsrCmie : 0) | c.cks);
    case kCnt: return c.count;
    default: return c.cmcor;
    }
}

void Cmt::writeRegister(uint32_t address, unsigned index, unsigned channel, uint16_t value, uint64_t now) {
    if (index == kStr) {
        for (unsigned i = 0; i < 2; ++i) {
            Channel &c = channels_[i];
            c.catchUp(now);
            const bool start = value & (kCmstrStr0 << i);
            if (start && !c.counting) startCounting(c, now);
            c.counting = start;
        }
        cmstr_ = value & (kCmstrStr0 | kCmstrStr1);
        return;
    }
    Channel &c = channels_[channel];
    c.catchUp(now);
    switch (index) {
    case kCsr: {
        // CMF clears only when written 0 after it was read as 1; writing 1 keeps it.
        if (!(value & kCmcsrCmf) && c.cmf && c.cmfReadAsOne) c.cmf = false;
        if (!(value & kCmcsrCmf) && c.cmf && !c.cmfReadAsOne)
            problem(address, "CMF written 0 without being read as 1 first: it stays set");
        if (!c.cmf) c.cmfReadAsOne = false;
        c.cmie = value & kCmcsrCmie;
        if (c.cmie)
            problem(address, "CMIE set: the timer would request an interrupt the program cannot take");
        const unsigned cks = value & kCmcsrCks;
        if (cks != c.cks) {
            if (c.counting) problem(address, strprintf("CKS of channel %u changed while it counts", channel));
            c.cks = cks;
            if (c.counting) startCounting(c, now);  // the new clock's first count
        }
        break;
    }
    case kCnt:
    case kCor:
        // CMCNT is writable while stopped; the documents say nothing of a
        // write while counting, so neither register may be changed then.
        if (c.counting)
            problem(address, strprintf("%s%u written while channel %u counts",
                                       index == kCnt ? "CMCNT" : "CMCOR", channel, channel));
        (index == kCnt ? c.count : c.cmcor) = value;
        c.matchOwed = c.count == c.cmcor;
        break;
    }
}

bool Cmt::read(uint32_t address, unsigned size, uint32_t &value, uint64_t now) {
    const uint32_t offset = address - kCmstr;
    unsigned index = 0, channel = 0;
    if (!locate(offset, size, index, channel)) return false;
    const uint16_t word = readRegister(index, channel, now);
    value = size == 2 ? word : (offset & 1) ? (word & 0xFF) : (word >> 8);
    return true;
}

bool Cmt::write(uint32_t address, unsigned size, uint32_t value, uint64_t now) {
    const uint32_t offset = address - kCmstr;
    unsigned index = 0, channel = 0;
    if (!locate(offset, size, index, channel)) return false;
    uint16_t word = static_cast<uint16_t>(value);
    if (size == 1) {
        // A byte replaces its half of the register.
        const uint16_t old = readRegister(index, channel, now);
        word = (offset & 1) ? static_cast<uint16_t>((old & 0xFF00) | (value & 0xFF))
                            : static_cast<uint16_t>((old & 0x00FF) | (value & 0xFF) << 8);
    }
    writeRegister(address & ~1u, index, channel, word, now);
    return true;
}

}  // namespace sim::sh7045
