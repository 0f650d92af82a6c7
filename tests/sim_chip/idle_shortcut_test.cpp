// The idle shortcut: a wait loop over registers that change only at events
// is skipped to the next event, and the summary's figures of the host's lead
// and the program's SSR1 polling.
#include <gtest/gtest.h>

#include "chip_fixture.h"

using namespace chiptest;

namespace {

struct Poll {
    uint32_t pc, address;
    unsigned size;
};

constexpr uint32_t kPcA = 0xFFFFF200, kPcB = 0xFFFFF208, kPcC = 0xFFFFF210;

// Plays the loop round after round, 4 cycles a read; returns after how many
// reads the chip asked for a skip, 0 if it never did.
int readsUntilIdle(ChipFixture &f, const std::vector<Poll> &loop, int rounds) {
    int reads = 0;
    for (int r = 0; r < rounds; ++r)
        for (const Poll &p : loop) {
            f.clock.pcNow = p.pc;
            f.clock.t += 4;
            f.rd(p.address, p.size);
            ++reads;
            if (f.chip->takeIdleRequest()) return reads;
        }
    return 0;
}

void startTimer(ChipFixture &f, uint16_t cmcor) {
    f.wr(kCmcor0, cmcor, 2);
    f.wr(kCmstr, kCmstrStr0, 2);
}

}  // namespace

TEST(IdleShortcut, ARoundOfUnchangedSteadyReadsAsksForASkip) {
    struct Case {
        const char *name;
        std::vector<Poll> loop;
        int readsUntilIdle;
    } cases[] = {
        {"SSR1 alone", {{kPcA, kSsr1, 1}}, 2},
        {"SSR1 and CMCSR0", {{kPcA, kSsr1, 1}, {kPcB, kCmcsr0, 2}}, 3},
        {"SSR1, RDR1 and WTCSR", {{kPcA, kSsr1, 1}, {kPcB, kRdr1, 1}, {kPcC, kWtcsrRead, 1}}, 4},
        {"CMCSR0 alone", {{kPcB, kCmcsr0, 2}}, 2},
        {"a counter in the round: CMCNT0", {{kPcA, kSsr1, 1}, {kPcB, kCmcnt0, 2}}, 0},
        {"a counter in the round: WTCNT", {{kPcA, kSsr1, 1}, {kPcB, kWtcntRead, 1}}, 0},
        {"SSR1 and a counter in RAM the bus sees", {{kPcA, kSsr1, 1}, {kPcB, 0xFFFFF800, 4}}, 3},
        {"SSR1 and the flash", {{kPcA, kSsr1, 1}, {kPcB, kFlashBase, 4}}, 0},
        {"one instruction reading two registers", {{kPcA, kSsr1, 1}, {kPcA, kCmcsr0, 2}}, 0},
    };
    for (const Case &c : cases) {
        ChipFixture f;
        f.setUpSci(1);
        startTimer(f, 0xFFFF);
        EXPECT_EQ(readsUntilIdle(f, c.loop, 4), c.readsUntilIdle) << c.name;
    }
}

// A routine that polls once for each caller reads the same value from the
// same instruction, but with other registers (its return address): no loop.
TEST(IdleShortcut, TheSameInstructionWithOtherRegistersIsNoRound) {
    ChipFixture f;
    f.setUpSci(1);
    f.clock.pcNow = kPcA;
    f.clock.registers = 1;
    f.rd(kSsr1);
    f.clock.registers = 2;
    f.rd(kSsr1);
    EXPECT_FALSE(f.chip->takeIdleRequest());
    f.rd(kSsr1);
    EXPECT_TRUE(f.chip->takeIdleRequest()) << "the second caller's loop";
}

// A write in the loop, or a value that changed, means the program is not
// waiting; an event between the request and its taking voids it.
TEST(IdleShortcut, WritesChangesAndEventsBreakTheRound) {
    ChipFixture f;
    f.setUpSci(1);
    startTimer(f, 0xFFFF);
    f.clock.pcNow = kPcA;
    f.rd(kSsr1);
    f.clock.pcNow = kPcB;
    f.wr(kCmcsr0, 0, 2);
    f.clock.pcNow = kPcA;
    f.rd(kSsr1);
    EXPECT_FALSE(f.chip->takeIdleRequest()) << "a write between the polls";

    f.wr(kTdr1, 0x41);
    f.clearSsr(kSsrTdre);  // the byte goes out: TDRE and TEND change with it
    f.clock.pcNow = kPcA;
    const uint32_t before = f.rd(kSsr1);
    f.wait(640);  // the byte moves from TDR to the shift register and out
    EXPECT_NE(f.rd(kSsr1), before);
    EXPECT_FALSE(f.chip->takeIdleRequest()) << "the status changed";

    f.rd(kSsr1);
    f.wait(static_cast<uint64_t>(f.chip->nextEventTime() - f.clock.t));
    EXPECT_FALSE(f.chip->takeIdleRequest()) << "the frame's end was handled after the request";
}

// The skip goes to the earlier of the timer's compare match and the end of
// the host's next byte, and the first poll after it sees the change.
TEST(IdleShortcut, TheSkipLandsOnTheCompareMatchOrTheNextByte) {
    const double bit = 64;  // 446875 baud
    for (bool byteFirst : {true, false}) {
        ChipFixture f;
        f.setUpSci(1);
        startTimer(f, 99);  // counts 1 to 99 at Pphi/8, the first 1 cycle on: a match 785 cycles on
        const uint64_t match = f.clock.t + 785;
        const uint64_t byteEnd = f.chip->sendFromHost(0x5A, bit, f.clock.t + (byteFirst ? 100 : 200));
        ASSERT_EQ(readsUntilIdle(f, {{kPcA, kSsr1, 1}, {kPcB, kCmcsr0, 2}}, 2), 3);
        const uint64_t expected = byteFirst ? byteEnd : match;
        EXPECT_EQ(f.chip->nextEventTime(), expected) << byteFirst;
        f.clock.t = expected;
        f.chip->advanceTo(expected);
        f.clock.pcNow = kPcA;
        EXPECT_EQ(f.rd(kSsr1) & kSsrRdrf, byteFirst ? kSsrRdrf : 0u);
        f.clock.pcNow = kPcB;
        EXPECT_EQ(f.rd(kCmcsr0, 2) & kCmcsrCmf, byteFirst ? 0u : kCmcsrCmf);
        EXPECT_FALSE(f.chip->takeIdleRequest());
    }
}

// The host's lead counts the bytes on the line and the one in RDR1 that the
// program has not read.
TEST(StreamFigures, TheMostBytesAheadOfTheProgramsReads) {
    ChipFixture f;
    f.setUpSci(7);
    const double bit = hostBitCycles(115200);
    for (int i = 0; i < 3; ++i) f.chip->sendFromHost(0x30, bit, f.clock.t);
    EXPECT_EQ(f.chip->summary().mostBytesAhead, 3u);
    f.wait(static_cast<uint64_t>(10 * bit + 1));  // the first byte is in RDR1
    for (int i = 0; i < 2; ++i) f.chip->sendFromHost(0x30, bit, f.clock.t);
    EXPECT_EQ(f.chip->summary().mostBytesAhead, 5u);
    f.rd(kRdr1);
    f.clearSsr(kSsrRdrf);
    f.chip->sendFromHost(0x30, bit, f.clock.t);
    EXPECT_EQ(f.chip->summary().mostBytesAhead, 5u) << "one read, one more sent";
    EXPECT_NE(f.chip->streamLine().find("most bytes sent ahead of the program's reads 5,"), std::string::npos)
        << f.chip->streamLine();
}

// A skipped wait that polled SSR1 stands for SSR1 reads all along; a skipped
// wait on the timer alone does not.
TEST(StreamFigures, TheLongestStretchBetweenSsr1Reads) {
    ChipFixture f;
    f.setUpSci(1);
    EXPECT_EQ(f.chip->summary().longestSsrGap, -1);
    f.clock.pcNow = kPcA;
    f.rd(kSsr1);
    f.clock.t += 640;
    f.rd(kSsr1);
    f.clock.t += 100;
    f.clock.pcNow = kPcC;
    f.rd(kSsr1);
    EXPECT_EQ(f.chip->summary().longestSsrGap, 640);

    startTimer(f, 999);  // a match 7985 cycles on
    ASSERT_EQ(readsUntilIdle(f, {{kPcA, kSsr1, 1}, {kPcB, kCmcsr0, 2}}, 2), 3);
    f.wait(f.chip->nextEventTime() - f.clock.t);
    f.clock.t += 30;
    f.clock.pcNow = kPcA;
    f.rd(kSsr1);
    EXPECT_EQ(f.chip->summary().longestSsrGap, 640) << "the skipped polling loop read SSR1";

    f.clock.pcNow = kPcB;
    ASSERT_EQ(f.rd(kCmcsr0, 2) & kCmcsrCmf, kCmcsrCmf);
    f.wr(kCmcsr0, 0, 2);
    ASSERT_EQ(readsUntilIdle(f, {{kPcB, kCmcsr0, 2}}, 2), 2);
    const uint64_t lastSsrRead = f.clock.t - 8;
    f.wait(f.chip->nextEventTime() - f.clock.t);
    f.clock.t += 30;
    f.clock.pcNow = kPcA;
    f.rd(kSsr1);
    EXPECT_EQ(f.chip->summary().longestSsrGap, static_cast<int64_t>(f.clock.t - lastSsrRead))
        << "a timer wait without SSR1 reads is a stretch without them";
    EXPECT_NE(f.chip->streamLine().find("longest stretch between SSR1 reads 80"), std::string::npos)
        << f.chip->streamLine();
}
