// The compare match timer: its counting clock, the compare match and the
// read-then-write-0 clearing of CMF.
#include <gtest/gtest.h>

#include "chip_fixture.h"

using namespace chiptest;

namespace {
uint16_t csr(ChipFixture &f) { return static_cast<uint16_t>(f.rd(kCmcsr0, 2)); }
}  // namespace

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

TEST(Cmt, CountsAtTheClockCksSelects) {
    for (unsigned cks = 0; cks < 4; ++cks) {
        ChipFixture f;
        f.wr(kCmcsr0, cks, 2);
        f.wr(kCmstr, kCmstrStr0, 2);
        f.wait(uint64_t{kCmtDividers[cks]} * 100 - 1);
        EXPECT_EQ(f.rd(kCmcnt0, 2), 99u) << "CKS " << cks;
        f.wait(1);
        EXPECT_EQ(f.rd(kCmcnt0, 2), 100u) << "CKS " << cks;
        EXPECT_EQ(f.rd(kCmcnt1, 2), 0u) << "channel 1 was not started";
    }
}

// CMF rises with the count that reaches CMCOR; the next count clears CMCNT,
// so the period is CMCOR + 1 counts. The chip announces the match as an event.
TEST(Cmt, CompareMatchSetsCmfAndTheNextCountClears) {
    ChipFixture f;
    f.wr(kCmcor0, 9, 2);
    f.wr(kCmstr, kCmstrStr0, 2);
    EXPECT_EQ(f.chip->nextEventTime(), 9u * 8);
    f.wait(9 * 8 - 1);
    EXPECT_EQ(csr(f) & kCmcsrCmf, 0u);
    f.wait(1);
    EXPECT_EQ(csr(f) & kCmcsrCmf, kCmcsrCmf);
    EXPECT_EQ(f.rd(kCmcnt0, 2), 9u);
    EXPECT_EQ(f.chip->nextEventTime(), UINT64_MAX) << "a set CMF has nothing left to change";
    f.wait(8);
    EXPECT_EQ(f.rd(kCmcnt0, 2), 0u);
    f.wait(8 * 25);  // 2.5 periods later
    EXPECT_EQ(f.rd(kCmcnt0, 2), 5u);
}

TEST(Cmt, CmfClearsOnlyWhenWrittenZeroAfterReadingOne) {
    ChipFixture f;
    f.wr(kCmcor0, 3, 2);
    f.wr(kCmcsr0, 1, 2);  // Pphi/32
    f.wr(kCmstr, kCmstrStr0, 2);
    f.wait(32 * 3);
    f.wr(kCmcsr0, 1, 2);  // not read as 1 yet: stays
    EXPECT_EQ(f.chip->violationCount(), 1u);
    EXPECT_EQ(csr(f), kCmcsrCmf | 1);
    f.wr(kCmcsr0, kCmcsrCmf | 1, 2);  // writing 1 keeps it
    EXPECT_EQ(csr(f), kCmcsrCmf | 1);
    f.wr(kCmcsr0, 1, 2);
    EXPECT_EQ(csr(f), 1u);
    // The next match comes a full period after the last one.
    EXPECT_EQ(f.chip->nextEventTime(), 32u * (3 + 4));
    f.wait(32 * 4);
    EXPECT_EQ(csr(f) & kCmcsrCmf, kCmcsrCmf);
    EXPECT_EQ(f.chip->violationCount(), 1u);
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
