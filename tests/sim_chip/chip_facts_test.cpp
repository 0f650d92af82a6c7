// The chip model keeps its own copy of the chip's map, written from the
// chip's documents, and the simulator hands it the write program's rules as
// settings. Here both are held against the shared layout.
#include <gtest/gtest.h>

#include "chip_constants.h"
#include "program_layout.h"
#include "program_rules.h"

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
