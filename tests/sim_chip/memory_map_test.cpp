// The chip's memory map: which addresses answer, and to which access sizes.
#include <gtest/gtest.h>

#include <utility>

#include "chip_fixture.h"

using namespace chiptest;

// Each row makes one access on a chip of its own. A refused access returns false and adds one to
// the unmodelled accesses, so the answer and the count are checked together. Access sizes differ
// between registers: PACRL2 takes a word or a byte but no long, the SCI1 registers single bytes
// only.
TEST(MemoryMap, EachRegionAnswersItsAccessSizesOnly) {
    struct Case {
        const char *name;
        uint32_t address;
        unsigned size;
        bool isWrite;
        // What read or write must return. An answered write need not take effect: the watchdog
        // answers a byte write and ignores it.
        bool answered;
    } cases[] = {
        {"flash long read", kFlashBase + 0x100, 4, false, true},
        {"flash word read", kFlashBase + 0x3FFFE, 2, false, true},
        {"flash byte write", kFlashBase + 0x10, 1, true, true},
        {"past the flash", kFlashBase + kFlashSize, 1, false, false},
        {"between flash and registers", 0x01000000, 4, false, false},
        {"RAM long write", kRamBase + 0x7FC, 4, true, true},
        {"last RAM word", 0xFFFFFFFE, 2, false, true},
        {"unmapped register", kPeripheralBase, 1, false, false},
        {"SCI1 byte read", kSsr1, 1, false, true},
        {"SCI1 word read", kSmr1, 2, false, false},
        {"SCI1 word write", kScr1, 2, true, false},
        {"FLMCR1 byte read", kFlmcr1, 1, false, true},
        {"FLMCR word read", kFlmcr1, 2, false, false},
        {"EBR1 byte read", kEbr1, 1, false, true},
        {"EBR word write", kEbr1, 2, true, false},
        {"WTCNT byte read", kWtcntRead, 1, false, true},
        {"RSTCSR write address read", kRstcsrWrite, 1, false, false},
        {"watchdog word read", kWtcsrRead, 2, false, false},
        {"watchdog byte write", kWtcsrWrite, 1, true, true},
        {"watchdog long write", kWtcsrWrite, 4, true, false},
        {"PACRL2 word read", kPacrl2, 2, false, true},
        {"PACRL2 low byte write", kPacrl2 + 1, 1, true, true},
        {"PACRL2 long read", kPacrl2 - 2, 4, false, false},
        {"CMSTR byte read", kCmstr + 1, 1, false, true},
        {"CMCSR0 word write", kCmcsr0, 2, true, true},
        {"CMCSR0 byte read", kCmcsr0 + 1, 1, false, false},
        {"CMCSR1 byte write", kCmcsr1, 1, true, false},
        {"CMCNT1 byte write", kCmcnt1 + 1, 1, true, true},
        {"CMCOR0 long read", kCmcor0, 4, false, false},
        {"past CMCOR1", kCmcor1 + 2, 2, false, false},
    };
    for (const Case &c : cases) {
        ChipFixture f;
        uint32_t value = 0;
        const bool answered =
            c.isWrite ? f.chip->write(c.address, c.size, 0) : f.chip->read(c.address, c.size, value);
        EXPECT_EQ(answered, c.answered) << c.name;
        EXPECT_EQ(f.chip->summary().unmodelledAccesses, c.answered ? 0u : 1u) << c.name;
    }
}

TEST(MemoryMap, WideAccessesAreBigEndian) {
    ChipFixture f;
    // The most significant byte lands at the lowest address: 0x11 at +0x20 and 0x44 at +0x23, so
    // the word at +0x22 is 0x3344.
    f.wr(kRamBase + 0x20, 0x11223344, 4);
    EXPECT_EQ(f.rd(kRamBase + 0x20), 0x11u);
    EXPECT_EQ(f.rd(kRamBase + 0x23), 0x44u);
    EXPECT_EQ(f.rd(kRamBase + 0x22, 2), 0x3344u);

    // kPacrl2Txd1 lies in the upper byte and kPacrl2Rxd1 in the lower one, so the two byte reads
    // tell them apart, and writing 0 to the first address clears kPacrl2Txd1 alone.
    f.wr(kPacrl2, kPacrl2Txd1 | kPacrl2Rxd1, 2);
    EXPECT_EQ(f.rd(kPacrl2), kPacrl2Txd1 >> 8);
    EXPECT_EQ(f.rd(kPacrl2 + 1), kPacrl2Rxd1);
    f.wr(kPacrl2, 0);
    EXPECT_EQ(f.rd(kPacrl2, 2), kPacrl2Rxd1) << "a byte write leaves the other half alone";
}

// The keyed word writes reach the watchdog; byte writes are ignored, as on the chip.
TEST(MemoryMap, WatchdogTakesKeyedWordsAndIgnoresBytes) {
    ChipFixture f;
    f.wr(kWtcsrWrite, 0x5A42, 2);  // WTCNT = 0x42
    EXPECT_EQ(f.rd(kWtcntRead), 0x42u);
    f.wr(kWtcntRead, 0x10);
    EXPECT_EQ(f.rd(kWtcntRead), 0x42u);
    // One in total also shows that the keyed word before it raised no violation.
    EXPECT_EQ(f.chip->violationCount(), 1u) << "the byte write is reported";
}

// What an access costs beyond the instruction's count, by access model: a
// peripheral bus cycle costs its cycles less the one the count holds, a data
// access to the RAM or the flash its wait.
TEST(MemoryMap, AccessesCostTheirModelsCyclesByRegion) {
    struct Case {
        const char *name;
        uint32_t address;
        unsigned size;
        bool isWrite;
        // Cycles expected in clock.charged under each model. With 3 bus cycles a peripheral access
        // costs 3 - 1 = 2 extra, with 4 it costs 3; RAM and flash cost a wait of 0 or 1. An
        // address where nothing answers is free in all four.
        unsigned sheet, io3, io3mem1, worst;
    } cases[] = {
        {"SSR1 byte read", kSsr1, 1, false, 0, 2, 2, 3},
        {"TDR1 byte write", kTdr1, 1, true, 0, 2, 2, 3},
        {"CMCSR0 word read", kCmcsr0, 2, false, 0, 2, 2, 3},
        {"CMCNT0 byte read", kCmcnt0 + 1, 1, false, 0, 2, 2, 3},
        {"PACRL2 word write", kPacrl2, 2, true, 0, 2, 2, 3},
        {"FLMCR1 byte read", kFlmcr1, 1, false, 0, 2, 2, 3},
        {"watchdog word write", kWtcsrWrite, 2, true, 0, 2, 2, 3},
        {"flash long read", kFlashBase + 0x100, 4, false, 0, 0, 1, 1},
        {"flash byte write", kFlashBase + 0x10, 1, true, 0, 0, 1, 1},
        {"RAM long write", kRamBase + 0xFF0, 4, true, 0, 0, 1, 1},
        {"nothing there", kPeripheralBase, 1, false, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        const std::pair<const char *, unsigned> models[] = {
            {"sheet", c.sheet}, {"io3", c.io3}, {"io3-mem1", c.io3mem1}, {"worst", c.worst}};
        for (const auto &[model, expected] : models) {
            // The model goes into the settings before the chip is built from them; a name that
            // accessModelByName does not know ends the test here.
            ChipSettings s = ChipFixture::programMode();
            ASSERT_TRUE(accessModelByName(model, s.access));
            ChipFixture f(s);
            uint32_t value = 0;
            // The result is not checked, since the row for an empty address is refused and must
            // still charge nothing.
            if (c.isWrite)
                f.chip->write(c.address, c.size, 0);
            else
                f.chip->read(c.address, c.size, value);
            EXPECT_EQ(f.clock.charged, expected) << c.name << " in " << model;
        }
    }
    // A word to an 8-bit register takes two bus cycles.
    EXPECT_EQ(kWorstAccess.peripheralExtra(2, 1), 7u);
    // A long to a 16-bit register is split in two as well: 2 x 4 - 1 = 7. The cycle held in the
    // instruction's count is taken off once, not for each bus cycle.
    EXPECT_EQ(kWorstAccess.peripheralExtra(4, 2), 7u);
    EXPECT_EQ(kAccessModels[0].peripheralExtra(2, 1), 0u);
}

// Above the program's stack top only the stretches it declared are its own;
// without a stack top (the default) the whole RAM is.
TEST(MemoryMap, RamAboveTheStackTopIsGuardedOnlyWhereDeclared) {
    struct Case {
        const char *name;
        uint32_t address;
        bool guarded;  // with the stack top at kRamBase + 0x800 and one own stretch
    } cases[] = {
        {"below the stack top", kRamBase + 0x7FC, false},
        {"at the stack top", kRamBase + 0x800, true},
        {"in the declared stretch", kRamBase + 0x900, false},
        {"last RAM word", 0xFFFFFFFC, true},
    };
    for (const Case &c : cases) {
        // The same write on a chip with default settings must raise nothing, so the count below
        // comes from the guard and not from the address itself.
        ChipFixture unguarded;
        unguarded.wr(c.address, 0, 4);
        EXPECT_EQ(unguarded.chip->violationCount(), 0u) << c.name << " without a stack top";

        ChipSettings s = ChipFixture::programMode();
        // The stack top is itself guarded: a long at +0x7FC ends at +0x7FF and passes, one at
        // +0x800 is counted. The stretch from +0x900 is exempt again, and the last RAM word lies
        // beyond it.
        s.programRam.stackTop = kRamBase + 0x800;
        s.programRam.aboveStackTop.push_back({kRamBase + 0x900, kRamBase + 0x9FF});
        ChipFixture guarded(s);
        guarded.wr(c.address, 0, 4);
        EXPECT_EQ(guarded.chip->summary().stackWrites, c.guarded ? 1u : 0u) << c.name;
    }
}
