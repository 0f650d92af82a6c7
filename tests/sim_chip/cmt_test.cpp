// The compare match timer: its counting clock, the compare match and the
// read-then-write-0 clearing of CMF.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "chip_fixture.h"

using namespace chiptest;

namespace {
uint16_t csr(ChipFixture &f) { return static_cast<uint16_t>(f.rd(kCmcsr0, 2)); }

TEST(Cmt, ResetValuesAndByteHalvesOfTheWordRegisters) {
    ChipFixture f;
    EXPECT_EQ(f.rd(kCmstr, 2), 0u);
    EXPECT_EQ(f.rd(kCmcsr0, 2), 0u);
    EXPECT_EQ(f.rd(kCmcnt1, 2), 0u);
    EXPECT_EQ(f.rd(kCmcor0, 2), 0xFFFFu);
    EXPECT_EQ(f.rd(kCmcor1, 2), 0xFFFFu);
    f.wr(kCmcor0 + 1, 0x34);
    f.wr(kCmcor0, 0x12);
    EXPECT_EQ(f.rd(kCmcor0, 2), 0x1234u);
    EXPECT_EQ(f.rd(kCmcor0 + 1), 0x34u);
    f.wr(kCmstr + 1, kCmstrStr1);
    EXPECT_EQ(f.rd(kCmstr, 2), kCmstrStr1);
    EXPECT_EQ(f.chip->violationCount(), 0u);
}

ChipSettings withPhase(Cmt::Phase phase) {
    ChipSettings s = ChipFixture::programMode();
    s.timerPhase = phase;
    return s;
}

// The two ends of what the chip may do: the first count 1 cycle or a whole
// divider after the start, and CMF with the matching count or the next.
struct PhaseCase {
    const char *name;
    Cmt::Phase phase;
    bool latest;
    uint64_t firstCount(uint64_t divider) const { return latest ? divider : 1; }
};
const PhaseCase kPhases[] = {{"earliest", Cmt::Phase::Earliest, false}, {"latest", Cmt::Phase::Latest, true}};
}  // namespace

TEST(Cmt, CountsAtTheClockCksSelects) {
    for (const PhaseCase &p : kPhases) {
        for (unsigned cks = 0; cks < 4; ++cks) {
            ChipFixture f(withPhase(p.phase));
            f.wr(kCmcsr0, cks, 2);
            f.wr(kCmstr, kCmstrStr0, 2);
            const uint64_t divider = kCmtDividers[cks];
            f.wait(p.firstCount(divider) + divider * 99 - 1);
            EXPECT_EQ(f.rd(kCmcnt0, 2), 99u) << p.name << ", CKS " << cks;
            f.wait(1);
            EXPECT_EQ(f.rd(kCmcnt0, 2), 100u) << p.name << ", CKS " << cks;
            EXPECT_EQ(f.rd(kCmcnt1, 2), 0u) << "channel 1 was not started";
        }
    }
}

// CMCOR 9 at /8: the count that reaches 9 comes 9 counts after the start,
// and the next one clears CMCNT, so the period is CMCOR + 1 counts. CMF comes
// with the first of the two (earliest) or the second (latest). The chip
// announces the flag as an event.
TEST(Cmt, CompareMatchSetsCmfAndTheNextCountClears) {
    for (const PhaseCase &p : kPhases) {
        ChipFixture f(withPhase(p.phase));
        f.wr(kCmcor0, 9, 2);
        f.wr(kCmstr, kCmstrStr0, 2);
        const uint64_t match = p.firstCount(8) + 8 * 8;
        const uint64_t flag = match + (p.latest ? 8 : 0);
        EXPECT_EQ(f.chip->nextEventTime(), flag) << p.name;
        f.wait(flag - 1);
        EXPECT_EQ(csr(f) & kCmcsrCmf, 0u) << p.name;
        f.wait(1);
        EXPECT_EQ(csr(f) & kCmcsrCmf, kCmcsrCmf) << p.name;
        EXPECT_EQ(f.rd(kCmcnt0, 2), p.latest ? 0u : 9u) << p.name;
        EXPECT_EQ(f.chip->nextEventTime(), UINT64_MAX) << "a set CMF has nothing left to change";
        f.wait(match + 8 + 8 * 25 - f.clock.t);  // 2.5 periods after the clearing count
        EXPECT_EQ(f.rd(kCmcnt0, 2), 5u) << p.name;
    }
}

TEST(Cmt, CmfClearsOnlyWhenWrittenZeroAfterReadingOne) {
    ChipFixture f(withPhase(Cmt::Phase::Earliest));
    f.wr(kCmcor0, 3, 2);
    f.wr(kCmcsr0, 1, 2);  // Pphi/32
    f.wr(kCmstr, kCmstrStr0, 2);
    f.wait(1 + 32 * 2);   // counts at 1, 33, 65: CMCNT 3
    f.wr(kCmcsr0, 1, 2);  // not read as 1 yet: stays
    EXPECT_EQ(f.chip->violationCount(), 1u);
    EXPECT_EQ(csr(f), kCmcsrCmf | 1);
    f.wr(kCmcsr0, kCmcsrCmf | 1, 2);  // writing 1 keeps it
    EXPECT_EQ(csr(f), kCmcsrCmf | 1);
    f.wr(kCmcsr0, 1, 2);
    EXPECT_EQ(csr(f), 1u);
    // The next match comes a full period after the last one.
    EXPECT_EQ(f.chip->nextEventTime(), 65u + 32 * 4);
    f.wait(32 * 4);
    EXPECT_EQ(csr(f) & kCmcsrCmf, kCmcsrCmf);
    EXPECT_EQ(f.chip->violationCount(), 1u);
}

// CMCNT is writable while stopped: a program that changes the count, the
// compare value or the clock while the channel counts breaks the chip's rules.
TEST(Cmt, ChangingTheCountTheCompareValueOrTheClockWhileCountingIsABreach) {
    struct Case {
        const char *name;
        uint32_t address;
        uint16_t value;
        bool breach;
    } cases[] = {
        {"CMCNT0", kCmcnt0, 5, true},
        {"CMCOR0", kCmcor0, 100, true},
        {"CMCOR0 low byte", kCmcor0 + 1, 100, true},
        {"CKS of CMCSR0", kCmcsr0, 2, true},
        {"CMCSR0 with the same CKS", kCmcsr0, 0, false},
        {"CMCNT1 of the stopped channel", kCmcnt1, 5, false},
    };
    for (const Case &c : cases) {
        ChipFixture f;
        f.wr(kCmcor0, 50, 2);
        f.wr(kCmstr, kCmstrStr0, 2);
        f.wait(100);
        f.wr(c.address, c.value, c.address == kCmcor0 + 1 ? 1 : 2);
        EXPECT_EQ(f.chip->violationCount(), c.breach ? 1u : 0u) << c.name;
        f.wr(kCmstr, 0, 2);
        f.wr(kCmcnt0, 7, 2);
        f.wr(kCmcor0, 8, 2);
        EXPECT_EQ(f.chip->violationCount(), c.breach ? 1u : 0u) << c.name << ": stopped, the writes are fine";
    }
}

// A count written equal to CMCOR while stopped is a match the flag is owed
// for: the first count clears the counter and sets CMF, in either phase.
TEST(Cmt, ACountWrittenEqualToCmcorSetsCmfWithTheFirstCount) {
    for (const PhaseCase &p : kPhases) {
        ChipFixture f(withPhase(p.phase));
        f.wr(kCmcor0, 20, 2);
        f.wr(kCmcnt0, 20, 2);
        f.wr(kCmstr, kCmstrStr0, 2);
        EXPECT_EQ(f.chip->nextEventTime(), p.firstCount(8)) << p.name;
        f.wait(p.firstCount(8));
        EXPECT_EQ(csr(f) & kCmcsrCmf, kCmcsrCmf) << p.name;
        EXPECT_EQ(f.rd(kCmcnt0, 2), 0u) << p.name;
    }
}

// Random draws the first count from 1 to the divider for each start, the
// same for the same seed.
TEST(Cmt, RandomPhaseDrawsEachStartFromItsSeed) {
    auto firstCounts = [](uint64_t seed) {
        ChipSettings s = withPhase(Cmt::Phase::Random);
        s.timerSeed = seed;
        ChipFixture f(s);
        f.wr(kCmcsr0, 3, 2);  // Pphi/512
        f.wr(kCmcor0, 0, 2);  // CMF with the first or the second count
        std::vector<uint64_t> out;
        for (int i = 0; i < 20; ++i) {
            const uint64_t start = f.clock.t;
            f.wr(kCmstr, kCmstrStr0, 2);
            out.push_back(f.chip->nextEventTime() - start);
            f.wr(kCmstr, 0, 2);
            f.wait(1000);
        }
        return out;
    };
    const std::vector<uint64_t> a = firstCounts(7);
    EXPECT_EQ(a, firstCounts(7));
    EXPECT_NE(a, firstCounts(8));
    for (uint64_t t : a) {
        EXPECT_GE(t, 1u);
        EXPECT_LE(t, 2u * 512);
    }
    EXPECT_GT(*std::max_element(a.begin(), a.end()) - *std::min_element(a.begin(), a.end()), 100u);
}

TEST(Cmt, StoppedCounterHoldsAndAValueAboveCmcorWrapsThroughZero) {
    ChipFixture f;
    f.wr(kCmcor0, 4, 2);
    f.wr(kCmcnt0, 0xFFFE, 2);
    f.wr(kCmstr, kCmstrStr0, 2);
    f.wait(8 * 2);
    EXPECT_EQ(f.rd(kCmcnt0, 2), 0u);
    EXPECT_EQ(csr(f) & kCmcsrCmf, 0u) << "passing through 0xFFFF is no match";
    f.wait(8 * 3);
    EXPECT_EQ(f.rd(kCmcnt0, 2), 3u);
    f.wr(kCmstr, 0, 2);
    f.wait(8 * 100);
    EXPECT_EQ(f.rd(kCmcnt0, 2), 3u);
    EXPECT_EQ(f.chip->nextEventTime(), UINT64_MAX);
    f.wr(kCmstr, kCmstrStr0, 2);
    f.wait(8);
    EXPECT_EQ(f.rd(kCmcnt0, 2), 4u);
    EXPECT_EQ(csr(f) & kCmcsrCmf, kCmcsrCmf);
}

TEST(Cmt, AnInterruptRequestIsReported) {
    ChipFixture f;
    f.wr(kCmcsr0, kCmcsrCmie, 2);
    EXPECT_EQ(f.chip->violationCount(), 1u);
}
