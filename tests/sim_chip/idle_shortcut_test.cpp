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

// Plays the loop, 4 cycles before each read, until a read returns another
// value than in the first round; with `skip` it takes every skip the chip
// offers up to its next event. Returns when that read came, and what
// CMCNT0 reads right after it.
struct Change {
    uint64_t time;
    uint32_t cmcnt;
};
Change pollUntilChange(ChipFixture &f, const std::vector<Poll> &loop, bool skip, int *skips = nullptr) {
    std::vector<uint32_t> first;
    for (int round = 0; round < 100000; ++round)
        for (size_t i = 0; i < loop.size(); ++i) {
            f.clock.pcNow = loop[i].pc;
            f.clock.t += 4;
            const uint32_t value = f.rd(loop[i].address, loop[i].size);
            if (round == 0) first.push_back(value);
            if (value != first[i]) return {f.clock.t, f.rd(kCmcnt0, 2)};
            if (f.chip->takeIdleRequest() && skip) {
                const uint64_t cycles = f.chip->idleRoundsBefore(f.chip->nextEventTime());
                if (skips && cycles) ++*skips;
                f.clock.t += cycles;
                f.chip->advanceTo(f.clock.t);
            }
        }
    ADD_FAILURE() << "nothing changed by " << f.clock.t << (skip ? " with" : " without") << " the skip";
    return {0, 0};
}

}  // namespace

// The skip passes over whole rounds only, those whose reads all come before
// the event; the loop's first read that sees the change then comes when it
// would without the skip, and the counter read after it agrees.
TEST(IdleShortcut, TheSkipLandsWhereInterpretingTheLoopWould) {
    const double bit = 64;  // 446875 baud
    struct Case {
        const char *name;
        std::vector<Poll> loop;
        int byteAt;  // -1: no byte, the timer's flag ends the wait
    } cases[] = {
        {"CMCSR0 alone", {{kPcB, kCmcsr0, 2}}, -1},
        {"SSR1 and CMCSR0, the flag first", {{kPcA, kSsr1, 1}, {kPcB, kCmcsr0, 2}}, -1},
        {"SSR1 and CMCSR0, a byte first", {{kPcA, kSsr1, 1}, {kPcB, kCmcsr0, 2}}, 100},
        {"three reads, a byte first", {{kPcA, kSsr1, 1}, {kPcC, kWtcsrRead, 1}, {kPcB, kCmcsr0, 2}}, 37},
    };
    for (const Case &c : cases)
        for (unsigned cor : {9u, 99u, 100u, 101u}) {
            Change seen[2];
            int skips = 0;
            for (bool skip : {false, true}) {
                ChipFixture f;
                f.setUpSci(1);
                startTimer(f, static_cast<uint16_t>(cor));
                if (c.byteAt >= 0) f.chip->sendFromHost(0x5A, bit, f.clock.t + c.byteAt);
                seen[skip] = pollUntilChange(f, c.loop, skip, &skips);
            }
            EXPECT_EQ(seen[1].time, seen[0].time) << c.name << ", CMCOR " << cor;
            EXPECT_EQ(seen[1].cmcnt, seen[0].cmcnt) << c.name << ", CMCOR " << cor;
            if (cor > 9) {
                EXPECT_GT(skips, 0) << c.name << ": a long wait is skipped";
            }
        }
}

// A loop whose registers change each round (a count kept in VBR), or that
// stores into memory each round, is no wait.
TEST(IdleShortcut, ARoundThatChangesTheCpusStateIsNoWait) {
    ChipFixture f;
    f.setUpSci(1);
    startTimer(f, 0xFFFF);
    for (int round = 0; round < 4; ++round) {
        f.clock.registers = round;  // the digest of VBR, or of the count of stores
        f.clock.pcNow = kPcB;
        f.rd(kCmcsr0, 2);
        EXPECT_FALSE(f.chip->takeIdleRequest()) << round;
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

// Rounds the skip passed over read SSR1 as the interpreted ones did: the
// longest stretch between SSR1 reads is the same either way, and a timer
// wait without SSR1 reads is a stretch without them.
TEST(StreamFigures, TheLongestStretchBetweenSsr1Reads) {
    ChipFixture plain;
    plain.setUpSci(1);
    EXPECT_EQ(plain.chip->summary().longestSsrGap, -1);
    plain.clock.pcNow = kPcA;
    plain.rd(kSsr1);
    plain.clock.t += 640;
    plain.rd(kSsr1);
    EXPECT_EQ(plain.chip->summary().longestSsrGap, 640);

    int64_t gaps[2];
    for (bool skip : {false, true}) {
        ChipFixture f;
        f.setUpSci(1);
        startTimer(f, 999);
        f.clock.pcNow = kPcC;
        f.rd(kSsr1);
        pollUntilChange(f, {{kPcA, kSsr1, 1}, {kPcB, kCmcsr0, 2}}, skip);  // every 8 cycles
        f.clock.pcNow = kPcB;
        f.wr(kCmcsr0, 0, 2);
        f.wr(kCmstr, 0, 2);
        f.wr(kCmcnt0, 0, 2);
        startTimer(f, 99);
        pollUntilChange(f, {{kPcB, kCmcsr0, 2}}, skip);
        f.clock.pcNow = kPcA;
        f.rd(kSsr1);
        gaps[skip] = f.chip->summary().longestSsrGap;
        EXPECT_EQ(f.chip->violationCount(), 0u);
    }
    EXPECT_EQ(gaps[1], gaps[0]);
    EXPECT_GT(gaps[0], 700) << "the timer wait read no SSR1";
}

// Without the skip, the timer's wait is interpreted round by round; a wait
// with nothing scheduled, which only the host can end, still stops the CPU,
// so that the host's bytes come when they would with the skip.
TEST(IdleShortcut, WithoutTheSkipOnlyAWaitForTheHostStopsTheCpu) {
    ChipSettings s = ChipFixture::programMode();
    s.idleSkip = false;
    ChipFixture f(s);
    f.setUpSci(1);
    EXPECT_EQ(readsUntilIdle(f, {{kPcA, kSsr1, 1}}, 4), 2) << "nothing scheduled";
    EXPECT_EQ(f.chip->idleRoundsBefore(f.clock.t + 100000), 0u) << "no rounds skipped";
    startTimer(f, 999);
    EXPECT_EQ(readsUntilIdle(f, {{kPcA, kSsr1, 1}, {kPcB, kCmcsr0, 2}}, 4), 0)
        << "the timer's flag will end it";
}
