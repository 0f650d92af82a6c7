// The chip model keeps its own copy of the chip's map, written from the
// chip's documents, and the simulator hands it the write program's rules as
// settings. Here both are held against the shared layout.
#include <gtest/gtest.h>

#include "chip_constants.h"
#include "program_layout.h"
#include "program_rules.h"

// The write program's register map, as its host build sees it (the accesses
// go to a fake there; only the addresses and bits are compared).
#define WRITE_PROGRAM_HOST_FAKE
#include "registers.h"

using namespace sim::sh7045;

TEST(ChipFacts, TheChipsMapMatchesTheSharedLayout) {
    struct Fact {
        const char *name;
        uint64_t chip, shared;
    } facts[] = {
        {"flash base (kFlashBase, FLASH_BASE_ADDRESS)", kFlashBase, FLASH_BASE_ADDRESS},
        {"flash size (kFlashSize, FLASH_SIZE)", kFlashSize, FLASH_SIZE},
        {"programming unit (kFlashUnit, FLASH_BLOCK_SIZE)", kFlashUnit, FLASH_BLOCK_SIZE},
        {"load address: the boot firmware loads at the RAM's start (kRamBase, WRITE_PROGRAM_LOAD_ADDRESS)",
         kRamBase, WRITE_PROGRAM_LOAD_ADDRESS},
    };
    for (const Fact &f : facts) EXPECT_EQ(f.chip, f.shared) << f.name << " differ";
}

// The program's stack top and the RAM it uses above it lie in the chip's
// RAM, and leave the 16 bytes from the stack top untouched.
TEST(ChipFacts, TheProgramsRulesFitTheChipsRam) {
    const uint64_t ramEnd = uint64_t{kRamBase} + kRamSize;
    const ProgramRam ram = sim::writeProgramRam();
    EXPECT_EQ(ram.stackTop, WRITE_PROGRAM_STACK_TOP);
    EXPECT_GT(ram.stackTop, kRamBase) << "stack top below the RAM";
    EXPECT_LE(ram.stackTop + 16, ramEnd) << "stack top too close to the RAM's end";
    ASSERT_FALSE(ram.aboveStackTop.empty()) << "the receive ring is missing";
    for (const AddressRange &r : ram.aboveStackTop) {
        EXPECT_LE(r.first, r.last);
        EXPECT_GE(r.first, ram.stackTop + 16)
            << std::hex << r.first << ": on the 16 bytes from the stack top";
        EXPECT_LT(r.last, ramEnd) << std::hex << r.last << ": past the RAM";
    }
    EXPECT_EQ(ram.aboveStackTop.front().first, RECEIVE_RING_ADDRESS);
}

// The registers the write program drives are where the chip's documents put
// them, with the bits the model gives them.
TEST(ChipFacts, TheProgramsRegistersAreTheChipsOwn) {
    struct Fact {
        const char *name;
        uint32_t chip, program;
    } facts[] = {
        {"SMR1", kSmr1, SMR1},
        {"BRR1", kBrr1, BRR1},
        {"SCR1", kScr1, SCR1},
        {"TDR1", kTdr1, TDR1},
        {"SSR1", kSsr1, SSR1},
        {"RDR1", kRdr1, RDR1},
        {"SSR TDRE", kSsrTdre, SSR_TDRE},
        {"SSR RDRF", kSsrRdrf, SSR_RDRF},
        {"SSR ORER", kSsrOrer, SSR_ORER},
        {"SSR FER", kSsrFer, SSR_FER},
        {"SSR PER", kSsrPer, SSR_PER},
        {"SSR TEND", kSsrTend, SSR_TEND},
        {"PACRL2", kPacrl2, PACRL2},
        {"PACRL2 SCI1 pins", uint32_t{kPacrl2Txd1 | kPacrl2Rxd1}, PACRL2_SCI1_PINS},
        {"FLMCR1", kFlmcr1, FLMCR1},
        {"FLMCR2", kFlmcr2, FLMCR2},
        {"WTCSR write", kWtcsrWrite, WTCSR_WRITE},
        {"RSTCSR write", kRstcsrWrite, RSTCSR_WRITE},
        {"CMSTR", kCmstr, CMSTR},
        {"CMCSR0", kCmcsr0, CMCSR0},
        {"CMCNT0", kCmcnt0, CMCNT0},
        {"CMCOR0", kCmcor0, CMCOR0},
        {"CMCSR1", kCmcsr1, CMCSR1},
        {"CMCNT1", kCmcnt1, CMCNT1},
        {"CMCOR1", kCmcor1, CMCOR1},
        {"CMSTR STR0", kCmstrStr0, CMSTR_STR0},
        {"CMSTR STR1", kCmstrStr1, CMSTR_STR1},
        {"CMCSR CMF", kCmcsrCmf, CMCSR_CMF},
    };
    for (const Fact &f : facts)
        EXPECT_EQ(f.chip, f.program) << std::hex << f.name << ": chip_constants.h 0x" << f.chip
                                     << ", registers.h 0x" << f.program;
}
