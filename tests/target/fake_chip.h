// A stand-in for the chip's registers and flash, for running the write
// program's routines on the build host. Serial input is scripted, sent bytes
// are captured with the divisor they went out at, and the flash keeps its
// bits with a per-bit count of pulses it needs before it reads 0.
//
// There is no clock. The compare match timer's channels count once per read
// of CMCSR0 or CMCSR1 while they run, so a wait of n counts is n turns of the
// program's wait loops; a byte of the script arrives at each read of SSR1
// that finds the receiver free.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "program_layout.h"

struct ReceivedByte {
    uint8_t value;
    uint8_t errorFlags;  // ORER, FER or PER as the channel would report them
};

struct SentByte {
    uint8_t value;
    uint8_t divisor;  // BRR1 when the byte left
    bool operator==(const SentByte &other) const { return value == other.value && divisor == other.divisor; }
};

struct Pulse {
    uint32_t controlRegister;
    std::vector<uint8_t> latched;  // the 32 bytes latched from the block's start
    size_t unreadInput;            // scripted bytes that had not yet reached the channel
};

// One run of the timer, from the write that starts it to the first read of
// CMCSR0 that finds the flag.
struct TimerWait {
    uint16_t counts;              // CMCOR0 at the start
    uint16_t pollsEndAt;          // CMCOR1 at the start
    int countsTaken = 0;          // flag reads up to the one that saw CMCSR0's flag
    int lineReadsBeforeMark = 0;  // reads of SSR1 before CMCSR1's flag was seen
    int lineReadsAfterMark = 0;   // and after
    bool ended = false;
};

struct FakeChip {
    static constexpr uint32_t flashSize = FLASH_SIZE;

    // Serial channel 1.
    std::deque<ReceivedByte> input;
    std::vector<SentByte> sent;
    uint8_t ssr = 0x84;
    uint8_t rdr = 0;
    uint8_t tdr = 0xFF;
    uint8_t brr = 0xFF;
    uint8_t scr = 0;
    uint8_t smr = 0;
    uint16_t pacrl2 = 0x0005;
    uint8_t flagsReadAsOne = 0;
    // A byte still shifting out: TEND stays clear for this many reads of SSR1,
    // then sets and is logged as the event "TEND".
    int readsUntilTransmitEnd = 0;

    // Flash and its control.
    std::vector<uint8_t> flash = std::vector<uint8_t>(flashSize, 0xFF);
    std::map<uint32_t, uint8_t> latches;                  // address -> latched byte since the last pulse
    std::map<uint32_t, std::map<int, int>> pulsesNeeded;  // address -> bit -> pulses still needed
    std::vector<Pulse> pulses;
    uint8_t flmcr1 = 0x80;  // FWE reads 1: the pin is high in boot mode
    uint8_t flmcr2 = 0;
    uint16_t wtcsr = 0x18;
    uint16_t rstcsr = 0x1F;
    size_t flashLongReads = 0;  // 32-bit reads of the flash, which are not logged

    // Compare match timer, channel 0. Starting it logs "wait <CMCOR0>" when it
    // starts from 0 with a clear flag at Pphi/8 without interrupt, and says
    // what was wrong otherwise.
    // Channel 1 is started by the same write and runs in step with it; a
    // wait that leaves it standing or starts it apart is logged.
    uint16_t cmstr = 0;
    uint16_t cmcsr = 0;
    uint16_t cmcnt = 0;
    uint16_t cmcor = 0xFFFF;
    bool cmfReadAsOne = false;
    uint16_t cmcsr1 = 0;
    uint16_t cmcnt1 = 0;
    uint16_t cmcor1 = 0xFFFF;
    bool cmf1ReadAsOne = false;
    bool cmf1Seen = false;
    std::vector<TimerWait> waits;
    bool timerRunning() const { return (cmstr & 1) != 0; }

    // What the routines did, in order: register writes, flash accesses, waits.
    std::vector<std::string> events;
    int idlePolls = 0;
    std::jmp_buf *starved = nullptr;

    void feed(const std::vector<uint8_t> &bytes);
    void feedDamaged(uint8_t value, uint8_t errorFlags);
    std::vector<uint8_t> sentValues() const;
    size_t unreadCount() const;  // bytes the program has not taken: scripted, in RDR1 and in the ring
    std::vector<uint8_t> flashAt(uint32_t address, size_t count) const;
    bool inVerifyMode() const;
};

FakeChip &fakeChip();
void resetFakeChip();

// Runs a routine that may wait forever for input. Returns false when it was
// still waiting after the scripted input had run out.
template <typename Routine>
bool runUntilStarved(Routine routine) {
    std::jmp_buf starved;
    fakeChip().starved = &starved;
    if (setjmp(starved) != 0) {
        fakeChip().starved = nullptr;
        return false;
    }
    routine();
    fakeChip().starved = nullptr;
    return true;
}

// The wait the program should run for at least `microseconds`: the fewest
// counts of the timer at Pphi/8 that last that long at 28.72 MHz, the fastest
// clock the program serves, when the first count may come one cycle after
// the start: 8 x (n - 1) + 1 cycles at least. As a count and as the event.
int leastCounts(int microseconds);
std::string waitFor(int microseconds);

// Frame builders in the host's wire format.
std::vector<uint8_t> withChecksum(std::vector<uint8_t> frame);
std::vector<uint8_t> baudFrame(uint32_t rate);
std::vector<uint8_t> addressFrame(uint32_t address);
std::vector<uint8_t> dataFrame(const std::vector<uint8_t> &block);
