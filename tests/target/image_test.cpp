// The image the host tool carries, whichever way it was produced.
#include <gtest/gtest.h>

#include "write_program_image.h"

namespace {

uint32_t longAt(uint32_t offset)
{
    return uint32_t(WriteProgramImage[offset]) << 24 | uint32_t(WriteProgramImage[offset + 1]) << 16 |
           uint32_t(WriteProgramImage[offset + 2]) << 8 | WriteProgramImage[offset + 3];
}

TEST(WriteProgramImage, FitsBelowTheStackAndStartsBySettingTheStackPointer)
{
    ASSERT_GT(WriteProgramImageSize, 4u);
    EXPECT_LT(WriteProgramImageSize, 0x7F0u) << "the image must leave room for the stack below 0xFFFFF7F0";
    EXPECT_EQ(WriteProgramImageSize % 2, 0u) << "SH-2 code is made of 16-bit instructions";

    // The first instruction is mov.l @(disp,PC),r15 with the stack top as its literal.
    uint16_t first = uint16_t(WriteProgramImage[0] << 8 | WriteProgramImage[1]);
    ASSERT_EQ(first & 0xFF00, 0xDF00);
    uint32_t literal = ((0 + 4) & ~3u) + (first & 0xFFu) * 4;
    ASSERT_LT(literal + 4, WriteProgramImageSize);
    EXPECT_EQ(longAt(literal), 0xFFFFF7F0u);
}

} // namespace
