// Programming and verifying one flash block, run on the fake chip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "fake_chip.h"
#include "registers.h"
#include "strprintf.h"
#include "write_program.h"

namespace {

class FlashTest : public ::testing::Test {
protected:
    FakeChip &chip = fakeChip();
    void SetUp() override { resetFakeChip(); }
};

std::string hex(uint32_t value, int digits) {
    return strprintf("%0*X", digits, static_cast<unsigned>(value));
}

std::vector<uint8_t> pattern() {
    std::vector<uint8_t> data(32);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<uint8_t>(0x5A ^ (i * 7));
    }
    return data;
}

// The counts of the program pulse, read from the first attempt: the wait
// that follows the write of 0x51.
int pulseCounts(const std::vector<std::string> &events) {
    for (size_t i = 0; i + 1 < events.size(); i++) {
        if (events[i].size() > 3 && events[i].compare(events[i].size() - 3, 3, "=51") == 0 &&
            events[i + 1].rfind("wait ", 0) == 0) {
            return std::stoi(events[i + 1].substr(5));
        }
    }
    return -1;
}

// What one attempt does, from latching the data to leaving verify mode.
std::vector<std::string> attemptEvents(uint32_t address, const char *control,
                                       const std::vector<uint8_t> &latched, int pulse) {
    std::vector<std::string> events;
    for (uint32_t i = 0; i < 32; i++) {
        events.push_back("latch " + hex(address + i, 8) + "=" + hex(latched[i], 2));
    }
    const std::string c = control;
    for (const char *step : {"RSTCSR=5A5F", "WTCSR=A579"}) {
        events.push_back(step);
    }
    for (const std::string &step :
         {c + "=50", waitFor(50), c + "=51", "wait " + std::to_string(pulse), c + "=50", waitFor(10),
          c + "=40", waitFor(10), std::string("WTCSR=A55F"), c + "=44", waitFor(4)}) {
        events.push_back(step);
    }
    for (uint32_t i = 0; i < 32; i++) {
        events.push_back("dummy " + hex(address + i, 8) + "=FF");
        events.push_back(waitFor(2));
        events.push_back("read " + hex(address + i, 8));
    }
    events.push_back(c + "=40");
    events.push_back(waitFor(4));
    return events;
}

TEST_F(FlashTest, OneAttemptFollowsTheProgramVerifySequence) {
    const std::vector<uint8_t> data = pattern();
    ASSERT_EQ(writeFlashBlock(0x1000, data.data()), 0);

    // FWE reads 1 in boot mode and is written back with SWE.
    std::vector<std::string> expected{"FLMCR1=C0", waitFor(10)};
    std::vector<std::string> attempt = attemptEvents(0x1000, "FLMCR1", data, pulseCounts(chip.events));
    expected.insert(expected.end(), attempt.begin(), attempt.end());
    expected.push_back("FLMCR1=00");
    EXPECT_EQ(chip.events, expected);
    EXPECT_EQ(chip.flashAt(0x1000, 32), data);
    EXPECT_EQ(chip.flmcr1 & 0x7F, 0) << "SWE is left cleared";
    EXPECT_EQ(chip.wtcsr, 0xA55F) << "the watchdog is left stopped";
}

// Every wait polls the line while channel 1 counts up to its mark, then reads
// channel 0's flag alone for the last counts, and ends on that flag after
// exactly its counts. A wait shorter than the spin marks its first count.
TEST_F(FlashTest, WaitsPollUntilTheirLastCountsThenReadTheFlagAlone) {
    constexpr int spinCounts = 12;
    const std::vector<uint8_t> data = pattern();
    ASSERT_EQ(writeFlashBlock(0x1000, data.data()), 0);
    ASSERT_EQ(chip.waits.size(), 1u + 4 + 1 + 32 + 1)
        << "SWE, four around the pulse, PV, 32 dummy writes, PV off";
    for (const TimerWait &wait : chip.waits) {
        const int mark = wait.counts > spinCounts ? wait.counts - spinCounts : 1;
        EXPECT_TRUE(wait.ended) << wait.counts;
        EXPECT_EQ(wait.countsTaken, wait.counts) << "the wait ends on channel 0's flag";
        EXPECT_EQ(wait.pollsEndAt, mark) << wait.counts;
        EXPECT_EQ(wait.lineReadsBeforeMark, mark) << "one look at the line per turn up to the mark";
        EXPECT_EQ(wait.lineReadsAfterMark, 0) << "then the flag alone";
    }
    EXPECT_EQ(chip.cmstr, 0) << "both channels are left standing";
}

// The pulse has a fixed width of 200 us; longer over-programs. The counts are
// checked against the fixed parts counted from the disassembly (with the
// cycle table of the ISA sheet, and with every access as slow as the costliest
// model the simulated chip has: 4 cycles a peripheral access, a word to an
// 8-bit register two, 2 cycles a RAM or flash data access): from the write
// that sets P to the write that starts the timer, and from the read that sees
// the flag to the write that clears P. The flag rises 8 x (n - 1) + 1 to
// 8 x (n + 1) cycles after the start (the prescaler's phase, and a match
// taken on the count after); the read that sees it comes up to one turn of
// the spin later. All of it must fall within 200 to 205 us at every clock
// from 28.57 to 28.72 MHz, 5744 to 5856 cycles, with 10 to spare at each end.
// The spin must outlast the polling loop's longest turn (a byte stored) and
// its way into the spin, with the channels up to 7 cycles apart, or channel
// 1's mark is seen too late and the spin starts after the flag. The
// watchdog, at Pphi/64, overflows 256 x 64 cycles after its start; the
// stretch it guards, with each wait at its longest, stays below three
// quarters of that.
TEST_F(FlashTest, ProgramPulseAndGuardedStretchInCycles) {
    struct Model {
        const char *name;
        int toStart, spinTurn, toClear, longestPolledTurn, intoSpin;
    };
    const Model models[] = {{"sheet", 35, 6, 13, 44, 5}, {"slowest accesses", 74, 9, 23, 64, 9}};
    constexpr int spinCounts = 12;
    const std::vector<uint8_t> data = pattern();
    ASSERT_EQ(writeFlashBlock(0x1000, data.data()), 0);
    const int counts = pulseCounts(chip.events);
    ASSERT_GT(counts, 0);
    const auto start = std::find(chip.events.begin(), chip.events.end(), "WTCSR=A579");
    const auto stop = std::find(start, chip.events.end(), "WTCSR=A55F");
    ASSERT_NE(stop, chip.events.end());
    for (const Model &m : models) {
        const int shortest = m.toStart + 8 * (counts - 1) + 1 + m.toClear;
        const int longest = m.toStart + 8 * (counts + 1) + m.spinTurn - 1 + m.toClear;
        EXPECT_GE(shortest, 5744 + 10) << m.name << ": 200 us at 28.72 MHz";
        EXPECT_LE(longest, 5856 - 10) << m.name << ": 205 us at 28.57 MHz";
        EXPECT_GT(8 * spinCounts - 7, m.longestPolledTurn + m.intoSpin) << m.name;

        int guarded = 0;
        for (auto event = start; event != stop; ++event) {
            guarded += event->rfind("wait ", 0) == 0
                           ? m.toStart + 8 * (std::stoi(event->substr(5)) + 1) + m.spinTurn + m.toClear
                           : 4;
        }
        EXPECT_LT(guarded, 256 * 64 * 3 / 4) << m.name;
    }
}

TEST_F(FlashTest, ControlRegisterComesFromTheFirstAddress) {
    struct Case {
        uint32_t address;
        uint32_t control;
    };
    const Case cases[] = {
        {0x1FFE0, FLMCR1},  // the last block of the lower half
        {0x1FFF0, FLMCR1},  // reaches past 0x1FFFF, chosen from its first address
        {0x1FFFF, FLMCR1}, {0x20000, FLMCR2}, {0x3FFE0, FLMCR2},
    };
    const std::vector<uint8_t> data = pattern();
    for (const Case &c : cases) {
        SetUp();
        ASSERT_EQ(writeFlashBlock(c.address, data.data()), 0) << hex(c.address, 5);
        ASSERT_EQ(chip.pulses.size(), 1u);
        EXPECT_EQ(chip.pulses[0].controlRegister, c.control) << hex(c.address, 5);
        EXPECT_EQ(chip.events.front(), "FLMCR1=C0") << "SWE is always set in FLMCR1";
        EXPECT_EQ(chip.events.back(), "FLMCR1=00") << "and cleared there";
        EXPECT_EQ(chip.flashAt(c.address, 32), data);
    }
}

TEST_F(FlashTest, LaterAttemptsPulseOnlyTheBitsStillErased) {
    std::vector<uint8_t> data = pattern();
    data[3] = 0x00;
    data[9] = 0xF0;
    chip.pulsesNeeded[0x2003][6] = 2;  // needs a second pulse
    chip.pulsesNeeded[0x2009][1] = 3;  // needs a third
    chip.pulsesNeeded[0x2009][2] = 2;

    ASSERT_EQ(writeFlashBlock(0x2000, data.data()), 0);
    ASSERT_EQ(chip.pulses.size(), 3u);
    EXPECT_EQ(chip.pulses[0].latched, data) << "the first attempt latches the source";
    std::vector<uint8_t> second(32, 0xFF);
    second[3] = 0xBF;  // NOT (V XOR S) OR S: 0 only where a wanted 0 still reads 1
    second[9] = 0xF9;
    EXPECT_EQ(chip.pulses[1].latched, second);
    std::vector<uint8_t> third(32, 0xFF);
    third[9] = 0xFD;
    EXPECT_EQ(chip.pulses[2].latched, third);
    EXPECT_EQ(chip.flashAt(0x2000, 32), data);
}

TEST_F(FlashTest, ErasedDataAndRepeatedDataVerifyAtOnce) {
    const std::vector<uint8_t> erased(32, 0xFF);
    ASSERT_EQ(writeFlashBlock(0x0, erased.data()), 0);
    EXPECT_EQ(chip.pulses.size(), 1u);

    const std::vector<uint8_t> data = pattern();
    ASSERT_EQ(writeFlashBlock(0x100, data.data()), 0);
    ASSERT_EQ(writeFlashBlock(0x100, data.data()), 0);
    EXPECT_EQ(chip.pulses.size(), 3u);
    EXPECT_EQ(chip.pulses[2].latched, data) << "the second call pulses every 0 bit again";
}

TEST_F(FlashTest, BlockThatNeverVerifiesGivesUpAfterExactly1000Attempts) {
    struct Case {
        const char *name;
        void (*prepare)(FakeChip &);
    };
    const Case cases[] = {
        {"a bit that never programs", [](FakeChip &c) { c.pulsesNeeded[0x3010][0] = 1 << 30; }},
        {"a 1 wanted over a programmed 0", [](FakeChip &c) { c.flash[0x3011] = 0x7F; }},
    };
    const std::vector<uint8_t> data(32, 0xAA);
    for (const Case &c : cases) {
        SetUp();
        c.prepare(chip);
        EXPECT_EQ(writeFlashBlock(0x3000, data.data()), -1) << c.name;
        EXPECT_EQ(chip.pulses.size(), 1000u) << c.name;
        EXPECT_EQ(chip.events.back(), "FLMCR1=00") << c.name;
        EXPECT_EQ(chip.wtcsr, 0xA55F) << c.name;
    }
}

}  // namespace
