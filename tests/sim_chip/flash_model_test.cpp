// The program/program-verify procedure of the flash, driven through the bus
// the way the write program does it, with one step changed per case.
#include <gtest/gtest.h>

#include <array>

#include "chip_fixture.h"

using namespace chiptest;

namespace {

using Block = std::array<uint8_t, 32>;

// Waits are in microseconds. The defaults make a run that the chip accepts without a violation, so
// a test that changes one field knows which step caused the outcome.
struct Procedure {
    double afterSwe = 10, afterPsu = 50, pulse = 200, afterP = 10, afterPsuOff = 10;
    double afterPv = 4, afterDummy = 2, afterPvOff = 4;
    bool setPsu = true;
    bool setSwe = true;
    bool dummyWrite = true;
    uint8_t dummyValue = 0xFF;
    bool relatchSource = false;  // a faulty program: latches the source data every attempt
    // A value of 0 or more is added to the address of FLMCR1, which lets a test drive a block
    // through the register that does not belong to it.
    int controlRegister = -1;    // -1: chosen from the address
    int maxAttempts = 1000;
};

// The attempts include the last one, so a block that verifies at once reports 1, and a failed
// block reports the limit.
struct Outcome {
    bool verified;
    int attempts;
};

// A failed verify is returned rather than asserted, because many tests expect it. The address
// should be a multiple of 32, since the loops write and read 32 bytes upwards from it.
Outcome programBlock(ChipFixture &f, uint32_t address, const Block &source,
                     const Procedure &p = Procedure()) {
    // The block at 0x1FFE0 ends at 0x1FFFF and still belongs to FLMCR1; the one at 0x20000 is the
    // first for FLMCR2.
    const uint32_t reg =
        p.controlRegister >= 0 ? kFlmcr1 + p.controlRegister : (address > 0x1FFFF ? kFlmcr2 : kFlmcr1);
    // Each call writes the whole register, so a bit that must stay set has to be passed again. The
    // clock moves only in the wait, which makes the wait the exact time the written state lasts.
    auto control = [&](uint8_t value, double waitUs) {
        f.wr(reg, value);
        f.wait(us(waitUs));
    };
    if (p.setSwe) {
        // SWE goes to FLMCR1 even for a block controlled by FLMCR2, where bit 6 is reserved and
        // reads back as 0.
        f.wr(kFlmcr1, f.rd(kFlmcr1) | kFlmcrSwe);
        f.wait(us(p.afterSwe));
    }
    Block reprogram = source;
    for (int attempt = 1;; ++attempt) {
        for (uint32_t i = 0; i < 32; ++i) f.wr(address + i, p.relatchSource ? source[i] : reprogram[i]);
        const uint8_t swe = p.setSwe ? kFlmcrSwe : 0;
        control(swe | (p.setPsu ? kFlmcrPsu : 0), p.afterPsu);
        // P is set only once PSU has had its wait, and the two are dropped in reverse order. The
        // pulse runs from this write to the next one.
        control(swe | (p.setPsu ? kFlmcrPsu : 0) | kFlmcrP, p.pulse);
        control(swe | (p.setPsu ? kFlmcrPsu : 0), p.afterP);
        control(swe, p.afterPsuOff);
        control(swe | kFlmcrPv, p.afterPv);
        bool fail = false;
        for (uint32_t i = 0; i < 32; ++i) {
            if (p.dummyWrite) f.wr(address + i, p.dummyValue);
            f.wait(us(p.afterDummy));
            uint8_t v = static_cast<uint8_t>(f.rd(address + i));
            // The comparison is with the source, not with the latched data, which after the first
            // attempt holds 0 only for bits still missing.
            if (v != source[i]) fail = true;
            // A bit becomes 0, to be pulsed again, only where the source wants 0 and the flash
            // still reads 1. With source 0x0F and 0x1F read, the XOR is 0x10, its inverse 0xEF,
            // and OR 0x0F leaves 0xEF: only bit 4 is pulsed. A bit that reads 0 but should be 1
            // gives 1, as no pulse can restore it.
            reprogram[i] = static_cast<uint8_t>(~(v ^ source[i]) | source[i]);
        }
        control(swe, p.afterPvOff);
        // The limit is tested after the pass, so at least one pulse is given whatever the limit.
        if (!fail || attempt >= p.maxAttempts) {
            f.wr(kFlmcr1, 0);
            return {!fail, attempt};
        }
    }
}

// The values wrap modulo 256 and none is 0xFF, so every byte needs programming and an erased block
// cannot pass for a programmed one.
Block pattern() {
    Block b;
    for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(i * 37 + 5);
    return b;
}

// This looks at the model's memory directly, not through the bus, so it adds no verify reads and
// works whatever state the control registers are in.
bool flashHolds(ChipFixture &f, uint32_t address, const Block &b) {
    return std::equal(b.begin(), b.end(), f.chip->flash() + address);
}

}  // namespace

TEST(Flash, TheWriteProgramsProcedureProgramsAndVerifies) {
    // The first and last blocks on each side of the 0x20000 boundary cover both control registers.
    for (uint32_t address : {0x0u, 0x1FFE0u, 0x20000u, 0x3FFE0u}) {
        ChipFixture f;
        Outcome o = programBlock(f, address, pattern());
        EXPECT_TRUE(o.verified) << std::hex << address;
        EXPECT_EQ(o.attempts, 1);
        EXPECT_TRUE(flashHolds(f, address, pattern()));
        auto s = f.chip->summary();
        EXPECT_EQ(s.flash.sessions, 1u);
        EXPECT_EQ(s.flash.pulses, 1u);
        EXPECT_EQ(s.flash.verifyReads, 32u);
        EXPECT_EQ(f.chip->violationCount(), 0u) << (f.log.empty() ? "" : f.log[0]);
    }
}

TEST(Flash, ProgrammingOnlyClearsBits) {
    ChipFixture f;
    Block low, high;
    low.fill(0x0F);
    high.fill(0xF0);
    EXPECT_TRUE(programBlock(f, 0x100, low).verified);
    // Asking for 1 bits over programmed 0 bits can never verify.
    Procedure p;
    p.maxAttempts = 3;
    Outcome o = programBlock(f, 0x100, high, p);
    EXPECT_FALSE(o.verified);
    // 0x0F and 0xF0 have no 1 bit in common, so programming one over the other leaves 0x00.
    EXPECT_EQ(f.chip->flash()[0x100], 0x00);
    EXPECT_EQ(f.chip->flash()[0x11F], 0x00);
    EXPECT_EQ(f.chip->flash()[0x120], 0xFF);
}

TEST(Flash, AStuckBitNeverProgramsAndTheBlockFailsAfterAllAttempts) {
    ChipSettings s = ChipFixture::programMode();
    s.stuckBits.push_back({0x205, 3});
    ChipFixture f(s);
    Block zeros{};
    Procedure p;
    p.maxAttempts = 1000;
    Outcome o = programBlock(f, 0x200, zeros, p);
    EXPECT_FALSE(o.verified);
    EXPECT_EQ(o.attempts, 1000);
    // Only bit 3 of this byte stays 1. After the first attempt the byte is latched as 0xF7 and its
    // neighbours as 0xFF, so the other bits get no further pulses.
    EXPECT_EQ(f.chip->flash()[0x205], 0x08);
    EXPECT_EQ(f.chip->flash()[0x204], 0x00);
    EXPECT_EQ(f.chip->summary().flash.mostPulsesInSession, 1000u);
    EXPECT_EQ(f.chip->violationCount(), 0u) << "pulsing only the unprogrammed bit is within the algorithm";
}

TEST(Flash, ABlockWrittenTwiceWithTheSameDataIsNoViolation) {
    ChipFixture f;
    EXPECT_TRUE(programBlock(f, 0x40, pattern()).verified);
    EXPECT_TRUE(programBlock(f, 0x40, pattern()).verified);
    EXPECT_EQ(f.chip->violationCount(), 0u);
}

// Each breach of the procedure is counted; `programs` tells whether the
// pulse still programmed the block.
TEST(Flash, SequenceViolationsAreCounted) {
    struct Case {
        const char *name;
        Procedure procedure;
        bool programs;
    };
    std::vector<Case> cases;
    auto add = [&](const char *name, bool programs, auto change) {
        Procedure p;
        // A single attempt makes the flash show what one faulty pulse did; a retry could complete
        // the block and hide it.
        p.maxAttempts = 1;
        change(p);
        cases.push_back({name, p, programs});
    };
    add("P without PSU", false, [](Procedure &p) { p.setPsu = false; });
    add("no SWE", false, [](Procedure &p) { p.setSwe = false; });
    add("pulse far too short", false, [](Procedure &p) { p.pulse = 40; });
    add("pulse too short", true, [](Procedure &p) { p.pulse = 150; });
    add("pulse far too long", true, [](Procedure &p) { p.pulse = 900; });
    add("pulse a little too long", true, [](Procedure &p) { p.pulse = 206; });
    add("short wait after SWE", true, [](Procedure &p) { p.afterSwe = 2; });
    add("short wait after PSU", true, [](Procedure &p) { p.afterPsu = 20; });
    add("short wait after P", true, [](Procedure &p) { p.afterP = 3; });
    add("short wait after PSU off", true, [](Procedure &p) { p.afterPsuOff = 3; });
    add("short wait after PV", true, [](Procedure &p) { p.afterPv = 1; });
    add("verify read too soon", true, [](Procedure &p) { p.afterDummy = 0.5; });
    add("verify without dummy write", true, [](Procedure &p) { p.dummyWrite = false; });
    add("dummy write of the source byte", true, [](Procedure &p) { p.dummyValue = 0x00; });
    add("wrong control register", false, [](Procedure &p) { p.controlRegister = 1; });
    for (const Case &c : cases) {
        ChipFixture f;
        // The result is ignored, since a breach in the verify steps may affect it; the memory
        // itself is checked below.
        programBlock(f, 0x1000, pattern(), c.procedure);
        EXPECT_GT(f.chip->violationCount(), 0u) << c.name;
        EXPECT_EQ(flashHolds(f, 0x1000, pattern()), c.programs) << c.name;
        EXPECT_FALSE(f.log.empty()) << c.name;
    }
}

// The pulse has a fixed width: 200 us, with up to 5 us for the loop that
// times it. The summary keeps the shortest and the longest.
TEST(Flash, PulsesFrom200To205UsAreWithinTheWindow) {
    for (double width : {200.0, 203.0, 205.0}) {
        ChipFixture f;
        Procedure p;
        p.pulse = width;
        EXPECT_TRUE(programBlock(f, 0x1000, pattern(), p).verified) << width;
        EXPECT_EQ(f.chip->violationCount(), 0u) << width;
        EXPECT_EQ(f.chip->summary().flash.shortestPulse, us(width)) << width;
        EXPECT_EQ(f.chip->summary().flash.longestPulse, us(width)) << width;
    }
    ChipFixture f;
    Procedure p;
    p.pulse = 224;  // a loop that misses the pipeline's waits
    programBlock(f, 0x1000, pattern(), p);
    EXPECT_GT(f.chip->violationCount(), 0u);
    ASSERT_FALSE(f.log.empty());
    EXPECT_NE(f.log.front().find("program pulse too long: 224.0 us"), std::string::npos) << f.log.front();
    // Searching backwards from position 0 can match only there, so this is a test for a prefix.
    EXPECT_EQ(f.log.front().rfind("chip: 0.", 0), 0u) << "the line gives the time: " << f.log.front();
}

// The pulse's limits are microseconds: the board's clock decides how many
// cycles they are. (The other waits here are a little longer than the
// chip's, so that only the pulse decides.)
TEST(Flash, ThePulseWindowFollowsTheBoardsClock) {
    // At 28.57 MHz the window of 200 to 205 us is 5714 to about 5856 cycles, at 28.72 MHz 5744 to
    // about 5887. So 5740 and 5860 cycles each pass at one clock and fail at the other.
    struct Case {
        uint32_t clockHz;
        double pulseCycles;
        bool breach;
    } cases[] = {
        {28570000, 5740, false},  // 200.9 us
        {28720000, 5740, true},   // 199.9 us
        {28720000, 5860, false},  // 204.0 us
        {28570000, 5860, true},   // 205.1 us
    };
    for (const Case &c : cases) {
        ChipSettings s = ChipFixture::programMode();
        // This changes only the chip's limits; us() still converts with kDefaultClockHz, so the
        // cycles waited do not follow it.
        s.clockHz = c.clockHz;
        ChipFixture f(s);
        Procedure p;
        p.afterSwe = p.afterP = p.afterPsuOff = 11;
        p.afterPsu = 51;
        p.afterPv = p.afterPvOff = 5;
        p.afterDummy = 3;
        // Taking off half a cycle keeps rounding errors from adding one: 5739.5 plus the 0.999 in
        // us() is cut to 5740.
        p.pulse = (c.pulseCycles - 0.5) / (kDefaultClockHz / 1e6);  // us() rounds up to whole cycles
        programBlock(f, 0x1000, pattern(), p);
        EXPECT_EQ(f.chip->summary().flash.shortestPulse, uint64_t(c.pulseCycles)) << c.clockHz;
        EXPECT_EQ(f.chip->violationCount(), c.breach ? 1u : 0u) << c.clockHz << ", " << c.pulseCycles;
    }
}

TEST(Flash, ShortWaitAfterPvOffIsCountedAtTheNextStep) {
    ChipFixture f;
    Procedure p;
    p.afterPvOff = 1;
    // The block verifies at the first attempt, so the next step after PV is dropped is the write
    // that clears SWE.
    programBlock(f, 0x1000, pattern(), p);
    EXPECT_GT(f.chip->violationCount(), 0u);
}

TEST(Flash, LatchingOutsideProgramModeOrOutsideTheUnitIsCounted) {
    {
        ChipFixture f;
        f.wr(0x10, 0x00);
        EXPECT_EQ(f.chip->violationCount(), 1u);
        EXPECT_EQ(f.chip->flash()[0x10], 0xFF);
    }
    {
        // An unaligned block reaches into a second 32-byte unit.
        ChipFixture f;
        Procedure p;
        p.maxAttempts = 1;
        // The 32 bytes from 0x1010 run to 0x102F and cross the unit boundary at 0x1020.
        programBlock(f, 0x1010, pattern(), p);
        EXPECT_GT(f.chip->violationCount(), 0u);
    }
}

TEST(Flash, RelatchingProgrammedBitsOnEveryAttemptIsOverProgramming) {
    ChipSettings s = ChipFixture::programMode();
    // The stuck bit makes every verify fail, so all 10 attempts run and the bits that did program
    // are pulsed again each time.
    s.stuckBits.push_back({0x305, 0});
    ChipFixture f(s);
    Block zeros{};
    Procedure p;
    p.relatchSource = true;
    p.maxAttempts = 10;
    programBlock(f, 0x300, zeros, p);
    EXPECT_GT(f.chip->summary().flash.overProgrammedBits, 0u);
    EXPECT_GT(f.chip->violationCount(), 0u);
}

TEST(Flash, ControlRegisterBits) {
    ChipFixture f;
    EXPECT_EQ(f.rd(kFlmcr1), 0x80u) << "FWE is high in boot mode";
    f.wr(kFlmcr1, 0x40);
    // Bit 7 still reads 1 although the write had it 0: 0x80 with SWE's 0x40 gives 0xC0.
    EXPECT_EQ(f.rd(kFlmcr1), 0xC0u);
    f.wr(kFlmcr2, 0x40);  // bit 6 of FLMCR2 is reserved: SWE lives in FLMCR1 only
    EXPECT_EQ(f.rd(kFlmcr2), 0x00u);
    // SWE must be off again before the PSU write below, which is refused: the register then reads
    // only 0x80.
    f.wr(kFlmcr1, 0x00);
    EXPECT_EQ(f.chip->violationCount(), 0u);
    f.wr(kFlmcr1, 0x10);  // PSU without SWE
    EXPECT_EQ(f.rd(kFlmcr1), 0x80u);
    EXPECT_EQ(f.chip->violationCount(), 1u);
}
