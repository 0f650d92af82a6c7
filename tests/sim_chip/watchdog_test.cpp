// The watchdog's keyed writes, its counter and the reset on overflow.
#include <gtest/gtest.h>

#include "chip_fixture.h"

using namespace chiptest;

TEST(Watchdog, KeyedWritesReachTheirRegistersOthersAreIgnored) {
    ChipFixture f;
    EXPECT_EQ(f.rd(kWtcsrRead), 0x18u);
    EXPECT_EQ(f.rd(kRstcsrRead), 0x1Fu);
    f.wr(kRstcsrWrite, 0x5A5F, 2);
    EXPECT_EQ(f.rd(kRstcsrRead), 0x5Fu);
    f.wr(kWtcsrWrite, 0x5A40, 2);  // WTCNT
    EXPECT_EQ(f.rd(kWtcntRead), 0x40u);
    f.wr(kWtcsrWrite, 0xA559, 2);  // WT/IT, CKS 1, not counting
    EXPECT_EQ(f.rd(kWtcsrRead), 0x59u);
    EXPECT_EQ(f.chip->violationCount(), 0u);

    f.wr(kWtcsrWrite, 0x1234, 2);   // no key
    f.wr(kRstcsrWrite, 0xA55F, 2);  // the WOVF-clear key with data
    f.wr(kWtcsrWrite, 0x79, 1);     // byte writes never reach the watchdog
    EXPECT_EQ(f.rd(kWtcsrRead), 0x59u);
    EXPECT_EQ(f.rd(kRstcsrRead), 0x5Fu);
    EXPECT_EQ(f.chip->violationCount(), 3u);
}

TEST(Watchdog, CountsAtTheSelectedClockAndStopsWhenTmeIsCleared) {
    ChipFixture f;
    f.wr(kWtcsrWrite, 0xA579, 2);  // watchdog mode, counting, Pphi/64
    f.wait(64 * 100);
    EXPECT_EQ(f.rd(kWtcntRead), 100u);
    f.wr(kWtcsrWrite, 0xA55F, 2);  // stop: the counter clears
    EXPECT_EQ(f.rd(kWtcntRead), 0u);
    f.wait(64 * 1000);
    EXPECT_EQ(f.rd(kWtcntRead), 0u);
    EXPECT_FALSE(f.chip->halted());
}

TEST(Watchdog, OverflowWithRsteIsAPowerOnResetOfTheRun) {
    ChipFixture f;
    f.wr(kRstcsrWrite, 0x5A5F, 2);
    f.wr(kWtcsrWrite, 0xA579, 2);
    f.wait(256 * 64 - 1);  // 573 us at 28.6 MHz
    EXPECT_FALSE(f.chip->halted());
    f.wait(1);
    EXPECT_TRUE(f.chip->halted());
    auto s = f.chip->summary();
    EXPECT_EQ(s.watchdogResets, 1u);
    EXPECT_EQ(s.faults, 1u);
    EXPECT_GT(f.clock.stops, 0);
    ASSERT_FALSE(f.log.empty());
    EXPECT_NE(f.log.back().find("power-on reset"), std::string::npos);
}

TEST(Watchdog, OverflowWithoutRsteOrInIntervalModeOnlySetsAFlag) {
    {
        ChipFixture f;
        f.wr(kRstcsrWrite, 0x5A1F, 2);  // RSTE clear
        f.wr(kWtcsrWrite, 0xA578, 2);   // watchdog mode, Pphi/2
        f.wait(2 * 256);
        EXPECT_FALSE(f.chip->halted());
        EXPECT_EQ(f.rd(kRstcsrRead) & kRstcsrWovf, kRstcsrWovf);
        f.wr(kRstcsrWrite, 0xA500, 2);  // clears WOVF
        EXPECT_EQ(f.rd(kRstcsrRead) & kRstcsrWovf, 0u);
    }
    {
        ChipFixture f;
        f.wr(kRstcsrWrite, 0x5A5F, 2);
        f.wr(kWtcsrWrite, 0xA538, 2);  // interval mode, Pphi/2
        f.wait(2 * 256);
        EXPECT_FALSE(f.chip->halted());
        EXPECT_EQ(f.rd(kWtcsrRead) & kWtcsrOvf, kWtcsrOvf);
    }
}

// The summary gives the longest stretch the watchdog guarded.
TEST(Watchdog, TheLongestGuardedStretchIsKept) {
    ChipFixture f;
    for (double stretch : {300.0, 420.0, 250.0}) {
        f.wr(kWtcsrWrite, 0xA579, 2);
        f.wait(us(stretch));
        f.wr(kWtcsrWrite, 0xA55F, 2);
        f.wait(us(100));
    }
    EXPECT_NEAR(f.chip->summary().longestGuardedUs, 420.0, 0.1);
    EXPECT_EQ(f.chip->summary().watchdogResets, 0u);
}
