// The images the host tool carries, whichever way they were produced.
#include <gtest/gtest.h>

#include "program_layout.h"
#include "write_program_image.h"

namespace {

uint32_t longAt(const uint8_t *image, uint32_t offset) {
    return uint32_t(image[offset]) << 24 | uint32_t(image[offset + 1]) << 16 |
           uint32_t(image[offset + 2]) << 8 | image[offset + 3];
}

uint16_t instructionAt(const uint8_t *image, uint32_t offset) {
    return uint16_t(image[offset] << 8 | image[offset + 1]);
}

// mov #-16,r0; extu.b r0,r0; ldc r0,sr: interrupt mask 15 before anything else.
void expectInterruptsMaskedAt(const uint8_t *image, uint32_t offset) {
    EXPECT_EQ(instructionAt(image, offset), 0xE0F0);
    EXPECT_EQ(instructionAt(image, offset + 2), 0x600C);
    EXPECT_EQ(instructionAt(image, offset + 4), 0x400E);
}

TEST(WriteProgramImage, FitsBelowTheStackAndMasksInterruptsFromBothEntries) {
    const uint8_t *image = WriteProgramImage;
    ASSERT_GT(WriteProgramImageSize, 32u);
    EXPECT_LE(WriteProgramImageSize, uint32_t(WRITE_PROGRAM_MAX_SIZE));
    EXPECT_EQ(WriteProgramImageSize % 2, 0u) << "SH-2 code is made of 16-bit instructions";

    // The boot firmware's entry: bra to the common start with r4 = 0 in the
    // slot; the loader's entry after it sets r4 = 1 and runs into the start.
    const uint32_t loadedEntry = WRITE_PROGRAM_LOADED_ENTRY - WRITE_PROGRAM_LOAD_ADDRESS;
    ASSERT_EQ(instructionAt(image, 0) & 0xF000, 0xA000) << "bra";
    const uint32_t start = 4 + 2 * (instructionAt(image, 0) & 0x0FFF);
    EXPECT_EQ(instructionAt(image, 2), 0xE400) << "mov #0,r4";
    EXPECT_EQ(instructionAt(image, loadedEntry), 0xE401) << "mov #1,r4";
    EXPECT_EQ(start, loadedEntry + 2);
    expectInterruptsMaskedAt(image, start);

    // Soon after comes mov.l @(disp,PC),r15 with the stack top as its literal.
    uint32_t offset = start + 6;
    while (offset < start + 32 && (instructionAt(image, offset) & 0xFF00) != 0xDF00) {
        offset += 2;
    }
    ASSERT_LT(offset, start + 32) << "no stack pointer load at the entry";
    uint32_t literal = ((offset + 4) & ~3u) + (instructionAt(image, offset) & 0xFFu) * 4;
    ASSERT_LT(literal + 4, WriteProgramImageSize);
    EXPECT_EQ(longAt(image, literal), uint32_t(WRITE_PROGRAM_STACK_TOP));
}

TEST(LoaderImage, FitsItsRoomAndMasksInterruptsFirst) {
    EXPECT_LE(LoaderImageSize, uint32_t(LOADER_MAX_SIZE));
    EXPECT_EQ(LoaderImageSize % 4, 0u) << "the loader copies itself a 32-bit word at a time";
    expectInterruptsMaskedAt(LoaderImage, 0);
}

}  // namespace
