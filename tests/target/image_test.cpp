// The image the host tool carries, whichever way it was produced.
#include <gtest/gtest.h>

#include "program_layout.h"
#include "write_program_image.h"

namespace {

uint32_t longAt(uint32_t offset) {
    return uint32_t(WriteProgramImage[offset]) << 24 | uint32_t(WriteProgramImage[offset + 1]) << 16 |
           uint32_t(WriteProgramImage[offset + 2]) << 8 | WriteProgramImage[offset + 3];
}

uint16_t instructionAt(uint32_t offset) {
    return uint16_t(WriteProgramImage[offset] << 8 | WriteProgramImage[offset + 1]);
}

TEST(WriteProgramImage, FitsBelowTheStackAndStartsWithInterruptsMasked) {
    ASSERT_GT(WriteProgramImageSize, 32u);
    EXPECT_LT(WriteProgramImageSize, WRITE_PROGRAM_STACK_TOP - WRITE_PROGRAM_LOAD_ADDRESS)
        << "the image must leave room for the stack below its top";
    EXPECT_EQ(WriteProgramImageSize % 2, 0u) << "SH-2 code is made of 16-bit instructions";

    // mov #-16,r0; extu.b r0,r0; ldc r0,sr: interrupt mask 15 before anything else.
    EXPECT_EQ(instructionAt(0), 0xE0F0);
    EXPECT_EQ(instructionAt(2), 0x600C);
    EXPECT_EQ(instructionAt(4), 0x400E);

    // Soon after comes mov.l @(disp,PC),r15 with the stack top as its literal.
    uint32_t offset = 6;
    while (offset < 32 && (instructionAt(offset) & 0xFF00) != 0xDF00) {
        offset += 2;
    }
    ASSERT_LT(offset, 32u) << "no stack pointer load at the entry";
    uint32_t literal = ((offset + 4) & ~3u) + (instructionAt(offset) & 0xFFu) * 4;
    ASSERT_LT(literal + 4, WriteProgramImageSize);
    EXPECT_EQ(longAt(literal), WRITE_PROGRAM_STACK_TOP);
}

}  // namespace
