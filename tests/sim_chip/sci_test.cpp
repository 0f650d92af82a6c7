// SCI1 flag semantics and line timing, driven through the chip's bus.
#include <gtest/gtest.h>

#include "chip_fixture.h"

using namespace chiptest;

TEST(Sci, ResetValues) {
    ChipFixture f;
    EXPECT_EQ(f.rd(kSsr1), 0x84u);
    EXPECT_EQ(f.rd(kBrr1), 0xFFu);
    EXPECT_EQ(f.rd(kTdr1), 0xFFu);
    EXPECT_EQ(f.rd(kScr1), 0x00u);
    EXPECT_EQ(f.rd(kPacrl2, 2), 0x0000u);
}

TEST(Sci, TransmitStartsWhenTdreIsClearedAndTakesTenBitTimes) {
    ChipFixture f;
    f.setUpSci(46);
    f.wr(kTdr1, 0x53);
    EXPECT_EQ(f.rd(kSsr1) & kSsrTdre, kSsrTdre) << "a TDR write leaves TDRE set";
    f.wait(100000);
    EXPECT_TRUE(f.sentBytes().empty()) << "nothing goes out before TDRE is cleared";

    f.clearSsr(kSsrTdre);
    // TDR moved to the shift register at once: TDRE set again, TEND clear.
    EXPECT_EQ(f.rd(kSsr1) & (kSsrTdre | kSsrTend), kSsrTdre);
    const uint64_t frame = 10 * 32 * 47;
    f.wait(frame - 1);
    EXPECT_TRUE(f.sentBytes().empty());
    EXPECT_EQ(f.rd(kSsr1) & kSsrTend, 0u);
    f.wait(1);
    std::vector<LineFrame> sent = f.chip->takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, 0x53);
    EXPECT_DOUBLE_EQ(sent[0].bitCycles, 32.0 * 47);
    EXPECT_EQ(f.rd(kSsr1) & kSsrTend, kSsrTend);
}

// A divisor written while a byte is still shifted out takes effect for the
// rest of that byte: the reply must have left (TEND) before the rate changes.
TEST(Sci, DivisorWrittenDuringAFrameGarblesItsRest) {
    struct Case {
        const char *name;
        bool waitForTend;
        uint64_t writeAfter;  // cycles after the transfer started, when not waiting for TEND
        bool intact;
    } cases[] = {
        {"after TEND", true, 0, true},
        {"in the second data bit", false, 2 * 32 * 47 + 100, false},
        {"in the stop bit, after it was sampled", false, 9 * 32 * 47 + 1000, true},
    };
    for (const Case &c : cases) {
        ChipFixture f;
        f.setUpSci(46);
        f.wr(kTdr1, 0x30);
        f.clearSsr(kSsrTdre);
        const uint64_t start = f.clock.t;
        if (c.waitForTend) {
            while (!(f.rd(kSsr1) & kSsrTend)) f.wait(16);
        } else {
            f.wait(c.writeAfter);
        }
        f.wr(kBrr1, 7);
        f.wait(10 * 32 * 47);
        std::vector<LineFrame> sent = f.chip->takeSent();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].value == 0x30, c.intact) << c.name << ": received as " << int(sent[0].value);
        EXPECT_DOUBLE_EQ(sent[0].bitCycles, 32.0 * 47) << c.name;
        if (!c.waitForTend) {
            const double bitsDone = static_cast<double>(c.writeAfter) / (32 * 47);
            const uint64_t end = start + c.writeAfter + static_cast<uint64_t>((10 - bitsDone) * 32 * 8 + 0.5);
            EXPECT_NEAR(static_cast<double>(sent[0].time), static_cast<double>(end), 2) << c.name;
        }
    }
}

TEST(Sci, BackToBackBytesUseTheDoubleBuffer) {
    ChipFixture f;
    f.setUpSci(7);
    for (uint8_t b : {0x30, 0x31, 0x32}) {
        while (!(f.rd(kSsr1) & kSsrTdre)) f.wait(1);
        f.wr(kTdr1, b);
        f.clearSsr(kSsrTdre);
    }
    f.wait(3 * 10 * 32 * 8);
    EXPECT_EQ(f.sentBytes(), (std::vector<uint8_t>{0x30, 0x31, 0x32}));
}

TEST(Sci, PinsCarryNothingUntilPacrl2SelectsThem) {
    ChipFixture f;
    f.wr(kBrr1, 46);
    f.wr(kScr1, kScrTe | kScrRe);
    f.wr(kTdr1, 0x41);
    f.clearSsr(kSsrTdre);
    f.wait(20000);
    EXPECT_TRUE(f.sentBytes().empty());
    f.chip->sendFromHost(0x55, hostBitCycles(19200), f.clock.t);
    f.wait(20000);
    EXPECT_EQ(f.rd(kSsr1) & kSsrRdrf, 0u);
}

TEST(Sci, FlagsClearOnlyByWritingZeroAfterReadingOne) {
    ChipFixture f;
    f.setUpSci(46);
    f.chip->sendFromHost(0x41, hostBitCycles(19200), f.clock.t);
    f.wait(20000);
    // Written 0 without having been read as 1: stays.
    f.wr(kSsr1, 0x00);
    EXPECT_EQ(f.rd(kSsr1) & kSsrRdrf, kSsrRdrf);
    // Reading RDR does not clear RDRF.
    EXPECT_EQ(f.rd(kRdr1), 0x41u);
    EXPECT_EQ(f.rd(kSsr1) & kSsrRdrf, kSsrRdrf);
    // Writing 1 keeps it, writing 0 after the read clears it.
    f.wr(kSsr1, 0xFF);
    EXPECT_EQ(f.rd(kSsr1) & kSsrRdrf, kSsrRdrf);
    f.clearSsr(kSsrRdrf);
    EXPECT_EQ(f.rd(kSsr1) & kSsrRdrf, 0u);
    // The CPU cannot set a flag.
    f.wr(kSsr1, 0xFF);
    EXPECT_EQ(f.rd(kSsr1) & (kSsrRdrf | kSsrOrer | kSsrFer | kSsrPer), 0u);
}

TEST(Sci, OverrunLosesTheNewByteAndStopsReception) {
    ChipFixture f;
    f.setUpSci(46);
    for (uint8_t b : {0x01, 0x02, 0x03}) f.chip->sendFromHost(b, hostBitCycles(19200), f.clock.t);
    f.wait(3 * 20000);
    // Until the program reads SSR1 the overrun may be a byte sent to a
    // program that no longer listens; once it has read SSR1, it missed it.
    EXPECT_EQ(f.chip->summary().overrunsUnread, 1u);
    EXPECT_EQ(f.rd(kSsr1) & (kSsrRdrf | kSsrOrer), kSsrRdrf | kSsrOrer);
    EXPECT_EQ(f.chip->summary().overrunsUnread, 0u);
    EXPECT_EQ(f.rd(kRdr1), 0x01u);
    // Clearing RDRF alone does not resume reception while ORER is set.
    f.clearSsr(kSsrRdrf);
    f.chip->sendFromHost(0x04, hostBitCycles(19200), f.clock.t);
    f.wait(20000);
    EXPECT_EQ(f.rd(kSsr1) & kSsrRdrf, 0u);
    f.clearSsr(kSsrOrer);
    f.chip->sendFromHost(0x05, hostBitCycles(19200), f.clock.t);
    f.wait(20000);
    EXPECT_EQ(f.rd(kSsr1) & kSsrRdrf, kSsrRdrf);
    EXPECT_EQ(f.rd(kRdr1), 0x05u);
    EXPECT_EQ(f.chip->summary().overruns, 1u) << "the third byte found reception stopped";
}

TEST(Sci, ReceiverOffLosesBytes) {
    ChipFixture f;
    f.setUpSci(46);
    f.wr(kScr1, kScrTe);
    f.chip->sendFromHost(0x41, hostBitCycles(19200), f.clock.t);
    f.wait(20000);
    EXPECT_EQ(f.rd(kSsr1) & kSsrRdrf, 0u);
}

// The host's rate against the divisor: within a UART's tolerance bytes arrive
// intact, beyond it they are garbled or end in a framing error.
TEST(Sci, RateMismatchGarblesBytes) {
    struct Case {
        double hostBaud;
        uint8_t brr;
        bool intact;
    } cases[] = {
        {9600, 92, true},   {19200, 46, true},   {38400, 22, true}, {57600, 15, true},  {115200, 7, true},
        {19200, 22, false}, {115200, 15, false}, {9600, 46, false}, {19200, 42, false},  // chip 8.3 % fast
        {19200, 49, false},                                                              // chip 5.1 % slow
    };
    for (const Case &c : cases) {
        ChipFixture f;
        f.setUpSci(c.brr);
        int good = 0;
        for (int value : {0x30, 0x55, 0xA5, 0x42}) {
            f.chip->sendFromHost(static_cast<uint8_t>(value), hostBitCycles(c.hostBaud), f.clock.t);
            f.wait(100000);
            uint32_t ssr = f.rd(kSsr1);
            if ((ssr & kSsrRdrf) && f.rd(kRdr1) == static_cast<uint32_t>(value)) ++good;
            f.wr(kSsr1, ssr & ~(kSsrRdrf | kSsrFer | kSsrOrer));
        }
        if (c.intact)
            EXPECT_EQ(good, 4) << c.hostBaud << " / " << int(c.brr);
        else
            EXPECT_LT(good, 4) << c.hostBaud << " / " << int(c.brr);
    }
}

// Bytes taken with less than 20 % receive margin arrive intact but are
// counted: the nominal 57600 and 115200 against the divisors 15 and 7 (-3 %)
// leave 18.2 %; the rates the divisors really make leave the full margin.
TEST(Sci, FramesWithTooLittleReceiveMarginAreCounted) {
    struct Case {
        double hostBaud;
        uint8_t brr;
        double margin;  // percent
        bool marginal;
    } cases[] = {
        {9600, 92, 45.9, false},  {19200, 46, 37.8, false}, {38400, 22, 35.5, false},
        {57600, 15, 18.2, true},  {115200, 7, 18.2, true},  {55859, 15, 46.9, false},
        {111719, 7, 46.9, false}, {115385, 7, 16.7, true},  // a USB adapter's 115200
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.hostBaud) + " / " + std::to_string(c.brr));
        const double chipBit = 32.0 * (c.brr + 1);
        EXPECT_NEAR(100 * receiveMargin(hostBitCycles(c.hostBaud), chipBit), c.margin, 0.05);
        ChipFixture f;
        f.setUpSci(c.brr);
        for (int value : {0x30, 0x55, 0xA5}) {
            f.chip->sendFromHost(static_cast<uint8_t>(value), hostBitCycles(c.hostBaud), f.clock.t);
            f.wait(100000);
            EXPECT_EQ(f.rd(kRdr1), static_cast<uint32_t>(value));
            f.clearSsr(kSsrRdrf);
        }
        EXPECT_EQ(f.chip->summary().marginalFrames, c.marginal ? 3u : 0u);
    }
}

TEST(Sci, HostBytesFollowEachOtherAtTheHostsRate) {
    ChipFixture f;
    f.setUpSci(46);
    const double bit = hostBitCycles(19200);
    f.chip->sendFromHost(0x01, bit, 0);
    f.chip->sendFromHost(0x02, bit, 0);
    f.clock.t = static_cast<uint64_t>(10 * bit) + 1;
    f.chip->advanceTo(f.clock.t);
    EXPECT_EQ(f.rd(kRdr1), 0x01u);
    f.clearSsr(kSsrRdrf);
    f.wait(static_cast<uint64_t>(10 * bit) - 10);
    EXPECT_EQ(f.rd(kSsr1) & kSsrRdrf, 0u);
    f.wait(20);
    EXPECT_EQ(f.rd(kRdr1), 0x02u);
}

TEST(Sci, RepeatedIdenticalStatusPollsAskForAnIdleSkip) {
    ChipFixture f;
    f.setUpSci(46);
    f.rd(kSsr1);
    EXPECT_FALSE(f.chip->takeIdleRequest());
    f.rd(kSsr1);
    EXPECT_TRUE(f.chip->takeIdleRequest());
    // Any other access in between means the program is doing something else.
    f.rd(kRdr1);
    f.rd(kSsr1);
    f.rd(kRdr1);
    f.rd(kSsr1);
    EXPECT_FALSE(f.chip->takeIdleRequest());
    // A poll that found its flag followed by the read of a read-modify-write
    // (or by the first poll of the next wait) comes from another instruction:
    // the program is not idle, and the flag must be cleared at once.
    f.clock.pcNow = 0xFFFFF34A;
    f.rd(kSsr1);
    f.clock.pcNow = 0xFFFFF352;
    f.rd(kSsr1);
    EXPECT_FALSE(f.chip->takeIdleRequest());
}

// The SCI chapter asks for one bit time between writing BRR and switching
// the transmitter or receiver on. A rate change with both left on (the baud
// stage) is not a set-up.
TEST(Sci, TeOrReSetSoonerThanOneBitTimeAfterBrrIsABreach) {
    const uint64_t bit19200 = 32 * 47;
    struct Case {
        const char *name;
        uint8_t before;  // SCR1 when BRR1 is written
        uint8_t after;   // SCR1 written then
        uint64_t wait;   // cycles between the two writes
        bool breach;
    } cases[] = {
        {"TE and RE at once", 0x00, 0x30, 0, true},
        {"14 us later", 0x00, 0x30, us(14), true},
        {"RE alone, just short of a bit", 0x00, 0x10, bit19200 - 1, true},
        {"one bit time later", 0x00, 0x30, bit19200, false},
        {"rate changed with both on", 0x30, 0x30, 0, false},
    };
    for (const Case &c : cases) {
        ChipFixture f;
        f.wr(kScr1, c.before);
        f.wr(kBrr1, 46);
        f.wait(c.wait);
        f.wr(kScr1, c.after);
        EXPECT_EQ(f.chip->violationCount(), c.breach ? 1u : 0u) << c.name;
        if (c.breach) {
            ASSERT_EQ(f.log.size(), 1u) << c.name;
            EXPECT_NE(f.log[0].find("after BRR1 was written; one bit time is 52.6 us"), std::string::npos)
                << f.log[0];
        }
    }
}

// Interrupts are not modelled: the mask the program runs with when it first
// touches SCI1 is checked instead.
TEST(Sci, FirstAccessWithInterruptsUnmaskedIsABreach) {
    for (unsigned mask : {0u, 14u, 15u}) {
        ChipFixture f;
        f.clock.mask = mask;
        f.rd(kSsr1);
        f.clock.mask = 0;  // only the first access counts
        f.rd(kSsr1);
        EXPECT_EQ(f.chip->summary().firstSciMask, static_cast<int>(mask));
        EXPECT_EQ(f.chip->violationCount(), mask < 15 ? 1u : 0u) << mask;
        EXPECT_NE(
            f.chip->timingLine().find("interrupt mask at the first SCI1 access " + std::to_string(mask)),
            std::string::npos)
            << f.chip->timingLine();
    }
}

// The program polled an empty receiver twice just before a host byte ended,
// and the CPU's last instruction ran into the byte's end. The byte has
// changed what the program would read: the idle request is void, or the
// skip that follows jumps over the next byte and overruns RDR1.
TEST(Sci, AHostByteDeliveredVoidsAPendingIdleRequest) {
    ChipFixture f;
    f.setUpSci(7);
    const double bit = hostBitCycles(115200);
    const uint64_t firstEnd = f.clock.t + static_cast<uint64_t>(10 * bit + 0.5);
    f.chip->sendFromHost(0x41, bit, f.clock.t);
    f.chip->sendFromHost(0x42, bit, f.clock.t);
    f.clock.t = firstEnd - 6;
    f.chip->advanceTo(f.clock.t);
    f.rd(kSsr1);
    f.clock.t += 3;
    const int stops = f.clock.stops;
    EXPECT_EQ(f.rd(kSsr1) & kSsrRdrf, 0u);
    ASSERT_EQ(f.clock.stops, stops + 1) << "the second poll asks for an idle skip";

    f.clock.t = firstEnd;
    f.chip->advanceTo(f.clock.t);
    EXPECT_FALSE(f.chip->takeIdleRequest()) << "at the end of the byte";
    f.clock.t = firstEnd + 4;
    f.chip->advanceTo(f.clock.t);
    EXPECT_FALSE(f.chip->takeIdleRequest()) << "past the end of the byte";
    EXPECT_EQ(f.chip->summary().overruns, 0u);
    EXPECT_EQ(f.rd(kSsr1) & (kSsrRdrf | kSsrOrer), kSsrRdrf);
    EXPECT_EQ(f.rd(kRdr1), 0x41u);
}
