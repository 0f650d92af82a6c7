/*
 * Keeps one global chip state and plays the hardware behind the register accessors, so a routine's
 * reads and writes move serial bytes, timer counts and flash bits. There is no clock: a read of
 * SSR1 may bring in the next scripted byte, and a read of either timer status advances the running
 * timer by one count. Flash writes gather in latches until a control register write applies them
 * as a pulse. Most of these steps append text to the event log, which tests compare with strings
 * built by the helpers at the end. Call resetFakeChip before each run, then script the input.
 */
#include "fake_chip.h"

#include <cstdio>

#include "registers.h"
#include "strprintf.h"
#include "wire_protocol.h"
#include "write_program.h"

namespace {

FakeChip chip;

constexpr uint8_t clearableFlags = SSR_TDRE | SSR_RDRF | SSR_ORER | SSR_FER | SSR_PER;
// The count goes back to 0 on a delivered byte, a timer count or a long flash read, so only an
// unbroken run of fruitless SSR1 reads gets this far.
constexpr int pollsBeforeStarving = 1000;

std::string hex(uint32_t value, int digits) {
    return strprintf("%0*X", digits, static_cast<unsigned>(value));
}

// Returns null for an address without a name. The write functions build a std::string from the
// result, so a register that reaches their final log line needs a case here.
const char *registerName(uint32_t address) {
    switch (address) {
    case SMR1: return "SMR1";
    case BRR1: return "BRR1";
    case SCR1: return "SCR1";
    case PACRL2: return "PACRL2";
    case FLMCR1: return "FLMCR1";
    case FLMCR2: return "FLMCR2";
    case WTCSR_WRITE: return "WTCSR";
    case RSTCSR_WRITE: return "RSTCSR";
    case CMSTR: return "CMSTR";
    case CMCSR0: return "CMCSR0";
    case CMCNT0: return "CMCNT0";
    case CMCOR0: return "CMCOR0";
    case CMCSR1: return "CMCSR1";
    case CMCNT1: return "CMCNT1";
    case CMCOR1: return "CMCOR1";
    default: return nullptr;
    }
}

bool isFlash(uint32_t address) { return address < FakeChip::flashSize; }

void deliverNextByte() {
    // Nothing new arrives while a byte waits in RDR1, when an error has stopped
    // the receiver, or when the script has run out; a program that keeps
    // polling then is starved.
    if ((chip.ssr & (SSR_RDRF | SSR_RECEIVE_ERRORS)) != 0 || chip.input.empty()) {
        // The first 1000 idle polls return normally and the 1001st jumps. longjmp runs no
        // destructors, so no object that needs one may be alive between here and the setjmp.
        if (++chip.idlePolls > pollsBeforeStarving && chip.starved != nullptr) {
            std::longjmp(*chip.starved, 1);
        }
        return;
    }
    chip.idlePolls = 0;
    ReceivedByte next = chip.input.front();
    chip.input.pop_front();
    chip.rdr = next.value;
    if (next.errorFlags & SSR_ORER) {
        chip.ssr |= SSR_RDRF | SSR_ORER;  // an unread byte and a lost one behind it
    } else if (next.errorFlags != 0) {
        // A framing or parity error leaves RDRF as it was: the value sits in RDR1, but only the
        // error flag announces it.
        chip.ssr |= next.errorFlags;
    } else {
        chip.ssr |= SSR_RDRF;
    }
}

// A flag clears only when the last read of SSR1 showed it as 1 and this write has 0 in its place.
// Writing 1 leaves a flag alone, and a flag that was not seen set survives a 0.
void writeStatus(uint8_t value) {
    uint8_t cleared = chip.flagsReadAsOne & static_cast<uint8_t>(~value) & clearableFlags;
    chip.ssr &= static_cast<uint8_t>(~cleared);
    // Clearing TDRE is what sends: the byte is recorded with the divisor in force now, so a later
    // change of BRR1 does not alter it.
    if (cleared & SSR_TDRE) {
        // The byte moves to the shift register and leaves at once.
        chip.sent.push_back({chip.tdr, chip.brr});
        chip.ssr |= SSR_TDRE | SSR_TEND;
    }
}

// Applies the latched bytes to the flash and records the pulse. The unread input is counted on
// entry, which lets a test tell how much had arrived before it.
void pulse(uint32_t controlRegister) {
    Pulse record{controlRegister, {}, chip.input.size()};
    if (!chip.latches.empty()) {
        uint32_t first = chip.latches.begin()->first;
        // The record spans 32 bytes from the lowest latched address, and an address that was not
        // latched shows as 0xFF.
        for (uint32_t i = 0; i < 32; i++) {
            auto latched = chip.latches.find(first + i);
            record.latched.push_back(latched == chip.latches.end() ? 0xFF : latched->second);
        }
    }
    for (const auto &[address, value] : chip.latches) {
        for (int bit = 0; bit < 8; bit++) {
            uint8_t mask = static_cast<uint8_t>(1u << bit);
            // A pulse can only turn a 1 into a 0. A latched 1 or a bit already 0 is passed over
            // and uses up none of its pulses.
            if ((value & mask) != 0 || (chip.flash[address] & mask) == 0) {
                continue;
            }
            auto &slow = chip.pulsesNeeded[address];
            auto needed = slow.find(bit);
            // A bit with a count of 3 drops to 2 and then 1 and stays erased, and the third pulse
            // brings it to 0 and programs it. A bit without a count programs on its first pulse.
            if (needed != slow.end() && --needed->second > 0) {
                continue;
            }
            chip.flash[address] &= static_cast<uint8_t>(~mask);
        }
    }
    // Each pulse uses up the latches, so the next attempt has to latch its data again.
    chip.latches.clear();
    chip.pulses.push_back(record);
}

// Bit 7 cannot be written: with FLMCR1 at 0x80, writing 0x40 gives 0xC0 and writing 0x00 gives
// 0x80 again. The event log shows the value written, not the one kept.
void writeControl(uint32_t address, uint8_t value) {
    uint8_t &control = address == FLMCR1 ? chip.flmcr1 : chip.flmcr2;
    control = static_cast<uint8_t>((control & 0x80) | (value & 0x7F));
    // Bit 6 is looked up in FLMCR1 even when the pulse comes from FLMCR2. FLMCR1 is stored before
    // this test, so one write can set both bits and pulse.
    if ((value & 0x01) != 0 && (chip.flmcr1 & 0x40) != 0) {
        pulse(address);
    }
}

// One count of both channels: the counter that stands at its compare value
// clears on its next count.
void countOnce() {
    // From 0 with a compare value of 3, the third count raises the flag and the fourth returns to
    // 0. With a compare value of 0 the counter stays at 0 and every count raises the flag.
    chip.cmcnt = chip.cmcnt == chip.cmcor ? 0 : static_cast<uint16_t>(chip.cmcnt + 1);
    if (chip.cmcnt == chip.cmcor) {
        chip.cmcsr |= CMCSR_CMF;
    }
    if ((chip.cmstr & CMSTR_STR1) != 0) {
        chip.cmcnt1 = chip.cmcnt1 == chip.cmcor1 ? 0 : static_cast<uint16_t>(chip.cmcnt1 + 1);
        if (chip.cmcnt1 == chip.cmcor1) {
            chip.cmcsr1 |= CMCSR_CMF;
        }
    }
    // Counting happens before readTimerStatus marks the wait as ended, so the read that finds the
    // flag is included.
    if (!chip.waits.empty() && !chip.waits.back().ended) {
        chip.waits.back().countsTaken++;
    }
    chip.idlePolls = 0;  // a wait is under way: the program is not starved
}

// The count comes before the status is returned, so a read can see the flag it has just raised.
// Reading either channel advances both, and a loop that reads both statuses in one turn takes two
// counts.
uint16_t readTimerStatus(int channel) {
    if (chip.timerRunning()) {
        countOnce();
    }
    if (channel == 1) {
        chip.cmf1ReadAsOne = (chip.cmcsr1 & CMCSR_CMF) != 0;
        // Stays true until the next start, even after the program clears the flag, and sorts the
        // later SSR1 reads into those before and after the mark.
        chip.cmf1Seen = chip.cmf1Seen || (chip.timerRunning() && chip.cmf1ReadAsOne);
        return chip.cmcsr1;
    }
    chip.cmfReadAsOne = (chip.cmcsr & CMCSR_CMF) != 0;
    if (chip.cmfReadAsOne && chip.timerRunning() && !chip.waits.empty()) {
        chip.waits.back().ended = true;
    }
    return chip.cmcsr;
}

// The flag clears only if it was read as 1 before 0 is written. Otherwise it keeps its state, so
// writing 1 cannot raise it. Bad accesses are logged but still carried out, and the extra event
// makes a comparison of the log fail.
void writeTimerStatus(int channel, uint16_t value) {
    uint16_t &status = channel == 0 ? chip.cmcsr : chip.cmcsr1;
    const bool readAsOne = channel == 0 ? chip.cmfReadAsOne : chip.cmf1ReadAsOne;
    if (chip.timerRunning()) {
        chip.events.push_back(std::string(channel == 0 ? "CMCSR0" : "CMCSR1") + " written while counting");
    }
    if ((status & CMCSR_CMF) != 0 && (value & CMCSR_CMF) == 0 && !readAsOne) {
        chip.events.push_back("CMF written 0 without being read as 1");
    }
    const bool clears = (value & CMCSR_CMF) == 0 && readAsOne;
    status = static_cast<uint16_t>((value & 0x0043) | (clears ? 0 : status & CMCSR_CMF));
}

void writeTimerStart(uint16_t value) {
    // Worked out before CMSTR is replaced, because timerRunning looks at the old value. Rewriting
    // the start bit while the timer runs therefore opens no second wait.
    const bool starts = (value & CMSTR_STR0) != 0 && !chip.timerRunning();
    chip.cmstr = value & 0x0003;
    if (!starts) {
        return;
    }
    chip.waits.push_back({chip.cmcor, chip.cmcor1});
    chip.cmf1Seen = false;
    // Only a start with both counters and both status registers at 0 and both channels on gives
    // the short text that waitFor builds. Anything else gets the long text and cannot match it.
    if (chip.cmcnt == 0 && chip.cmcsr == 0 && chip.cmcnt1 == 0 && chip.cmcsr1 == 0 &&
        (value & CMSTR_STR1) != 0) {
        chip.events.push_back("wait " + std::to_string(chip.cmcor));
    } else {
        chip.events.push_back("wait " + std::to_string(chip.cmcor) +
                              " started from CMCNT0=" + std::to_string(chip.cmcnt) +
                              " CMCSR0=" + hex(chip.cmcsr, 4) + " CMCNT1=" + std::to_string(chip.cmcnt1) +
                              " CMCSR1=" + hex(chip.cmcsr1, 4) + " CMSTR=" + hex(value, 4));
    }
}

void writeCounter(uint16_t &field, const char *name, uint16_t value) {
    if (chip.timerRunning()) {
        chip.events.push_back(std::string(name) + " written while counting");
    }
    field = value;
}

}  // namespace

// Lives outside the chip object, so resetFakeChip has to empty it separately.
struct ReceiveRing fakeChipReceiveRing;

FakeChip &fakeChip() { return chip; }

// Assigns over the same object, so references from fakeChip() stay valid. This also drops the
// starved jump target, so it must not be called inside runUntilStarved.
void resetFakeChip() {
    chip = FakeChip();
    // What initSerial leaves: an empty ring. Its bytes hold garbage.
    for (size_t i = 0; i < sizeof fakeChipReceiveRing.bytes; i++) {
        fakeChipReceiveRing.bytes[i] = static_cast<uint8_t>(0xA5 ^ i);
    }
    fakeChipReceiveRing.stored = 0;
    fakeChipReceiveRing.taken = 0;
}

bool FakeChip::inVerifyMode() const { return ((flmcr1 | flmcr2) & 0x04) != 0; }

void FakeChip::feed(const std::vector<uint8_t> &bytes) {
    for (uint8_t value : bytes) {
        input.push_back({value, 0});
    }
}

void FakeChip::feedDamaged(uint8_t value, uint8_t errorFlags) { input.push_back({value, errorFlags}); }

std::vector<uint8_t> FakeChip::sentValues() const {
    std::vector<uint8_t> values;
    for (const SentByte &byte : sent) {
        values.push_back(byte.value);
    }
    return values;
}

// The ring's counters run on and wrap, and their unsigned difference is still the fill: stored
// 0x10 with taken 0xFFFFFFF0 gives 32.
size_t FakeChip::unreadCount() const {
    return input.size() + ((ssr & SSR_RDRF) != 0 ? 1 : 0) +
           (fakeChipReceiveRing.stored - fakeChipReceiveRing.taken);
}

// The range must end within the flash, as nothing here checks it.
std::vector<uint8_t> FakeChip::flashAt(uint32_t address, size_t count) const {
    return std::vector<uint8_t>(flash.begin() + address, flash.begin() + address + count);
}

extern "C" uint8_t fakeChipRead8(uint32_t address) {
    switch (address) {
    case SSR1:
        // With 3 set, the third read raises TEND and already returns it.
        if (chip.readsUntilTransmitEnd > 0 && --chip.readsUntilTransmitEnd == 0) {
            chip.ssr |= SSR_TEND;
            chip.events.push_back("TEND");
        }
        if (chip.timerRunning() && !chip.waits.empty() && !chip.waits.back().ended) {
            (chip.cmf1Seen ? chip.waits.back().lineReadsAfterMark : chip.waits.back().lineReadsBeforeMark)++;
        }
        // Delivery comes before the flags are noted. The other way round, the program would see
        // RDRF in the result, yet its write to clear it would be ignored.
        deliverNextByte();
        chip.flagsReadAsOne = chip.ssr & clearableFlags;
        return chip.ssr;
    // Reading the byte does not free the receiver; the program must still clear RDRF through SSR1
    // before the next one arrives.
    case RDR1: return chip.rdr;
    case FLMCR1: return chip.flmcr1;
    case FLMCR2: return chip.flmcr2;
    default: break;
    }
    if (isFlash(address)) {
        chip.events.push_back("read " + hex(address, 8));
        return chip.flash[address];
    }
    chip.events.push_back("read of unknown register " + hex(address, 8));
    return 0;
}

extern "C" void fakeChipWrite8(uint32_t address, uint8_t value) {
    switch (address) {
    case SSR1: writeStatus(value); return;
    case TDR1: chip.tdr = value; return;
    case SMR1: chip.smr = value; break;
    case BRR1: chip.brr = value; break;
    case SCR1: chip.scr = value; break;
    case FLMCR1:
    case FLMCR2: writeControl(address, value); break;
    default:
        if (isFlash(address)) {
            // In verify mode a flash write is only logged and latches nothing. Otherwise the byte
            // waits in the latches, a second write to the same address replacing the first, and
            // the flash changes only at the pulse.
            if (chip.inVerifyMode()) {
                chip.events.push_back("dummy " + hex(address, 8) + "=" + hex(value, 2));
            } else {
                chip.events.push_back("latch " + hex(address, 8) + "=" + hex(value, 2));
                chip.latches[address] = value;
            }
            return;
        }
        chip.events.push_back("write to unknown address " + hex(address, 8));
        return;
    }
    chip.events.push_back(std::string(registerName(address)) + "=" + hex(value, 2));
}

extern "C" uint16_t fakeChipRead16(uint32_t address) {
    switch (address) {
    case PACRL2: return chip.pacrl2;
    case CMSTR: return chip.cmstr;
    case CMCSR0: return readTimerStatus(0);
    // Reading the counter does not advance it, so a loop that polls only this register would never
    // end.
    case CMCNT0: return chip.cmcnt;
    case CMCOR0: return chip.cmcor;
    case CMCSR1: return readTimerStatus(1);
    case CMCNT1: return chip.cmcnt1;
    case CMCOR1: return chip.cmcor1;
    default: break;
    }
    chip.events.push_back("word read of unknown register " + hex(address, 8));
    return 0;
}

extern "C" void fakeChipWrite16(uint32_t address, uint16_t value) {
    switch (address) {
    case PACRL2: chip.pacrl2 = value; break;
    case WTCSR_WRITE: chip.wtcsr = value; break;
    case RSTCSR_WRITE: chip.rstcsr = value; break;
    // The timer's writes are many and shown by the wait they start.
    case CMSTR: writeTimerStart(value); return;
    case CMCSR0: writeTimerStatus(0, value); return;
    case CMCSR1: writeTimerStatus(1, value); return;
    case CMCNT0: writeCounter(chip.cmcnt, "CMCNT0", value); return;
    case CMCNT1: writeCounter(chip.cmcnt1, "CMCNT1", value); return;
    case CMCOR0: writeCounter(chip.cmcor, "CMCOR0", value); return;
    case CMCOR1: writeCounter(chip.cmcor1, "CMCOR1", value); return;
    default: chip.events.push_back("word write to unknown address " + hex(address, 8)); return;
    }
    chip.events.push_back(std::string(registerName(address)) + "=" + hex(value, 4));
}

extern "C" uint32_t fakeChipRead32(uint32_t address) {
    // The first test also rejects addresses near 2^32, where adding 3 wraps round to a small
    // number.
    if (isFlash(address) && isFlash(address + 3) && address % 4 == 0) {
        chip.flashLongReads++;
        chip.idlePolls = 0;  // the flash check is under way: the program is not starved
        // The bytes are joined with the highest first, as the big-endian chip reads a long.
        return uint32_t(chip.flash[address]) << 24 | uint32_t(chip.flash[address + 1]) << 16 |
               uint32_t(chip.flash[address + 2]) << 8 | chip.flash[address + 3];
    }
    chip.events.push_back("long read of " + hex(address, 8));
    return 0;
}

int leastCounts(int microseconds) {
    // The fewest n with 8 x (n - 1) + 1 >= microseconds x 28.72 cycles.
    const double cycles = microseconds * 28.72;
    int n = 1;
    // For 10 microseconds, 287.2 cycles, n = 36 gives 281 and falls short, while n = 37 gives 289,
    // so the wait is 37 counts. Zero microseconds still gives 1.
    while (8.0 * (n - 1) + 1 < cycles) {
        n++;
    }
    return n;
}

std::string waitFor(int microseconds) { return "wait " + std::to_string(leastCounts(microseconds)); }

// The sum is kept modulo 256 and includes the command letter: 42 00 01 C2 00 adds up to 0x105, so
// 05 is appended.
std::vector<uint8_t> withChecksum(std::vector<uint8_t> frame) {
    uint8_t sum = 0;
    for (uint8_t byte : frame) {
        sum = static_cast<uint8_t>(sum + byte);
    }
    frame.push_back(sum);
    return frame;
}

static std::vector<uint8_t> numberFrame(uint8_t command, uint32_t number) {
    return withChecksum({command, static_cast<uint8_t>(number >> 24), static_cast<uint8_t>(number >> 16),
                         static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)});
}

std::vector<uint8_t> baudFrame(uint32_t rate) { return numberFrame(COMMAND_BAUD, rate); }

std::vector<uint8_t> addressFrame(uint32_t address) { return numberFrame(COMMAND_ADDRESS, address); }

// The block's length is not checked, so a test can also build a frame of the wrong size.
std::vector<uint8_t> dataFrame(const std::vector<uint8_t> &block) {
    std::vector<uint8_t> frame{COMMAND_DATA};
    frame.insert(frame.end(), block.begin(), block.end());
    return withChecksum(frame);
}
