/*
 * Cuts byte runs at block borders and checks whether each block entered is the same one, a new one
 * or one already left. The walk helper feeds every piece's base back into one order object, so its
 * state builds up over the runs of a case until restart. The window test needs no such state.
 */
#include "block_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The pieces of one run and what entering each of their blocks gave:
// "base+offset:size" followed by '=' (same), '>' (moved) or '<' (back).
std::string walk(BlockOrder &order, uint32_t address, uint32_t length) {
    std::string text;
    while (length > 0) {
        const BlockPiece piece = order.pieceAt(address, length);
        const BlockOrder::Entry entry = order.enter(piece.base);
        text += std::to_string(piece.base) + "+" + std::to_string(piece.offset) + ":" +
                std::to_string(piece.size) +
                (entry == BlockOrder::Entry::same    ? "="
                 : entry == BlockOrder::Entry::moved ? ">"
                                                     : "<") +
                " ";
        address += piece.size;
        length -= piece.size;
    }
    return text;
}

TEST(BlockOrder, PiecesAndEntriesForEachBlockSize) {
    struct Run {
        uint32_t address, length;
        std::string expected;
    };
    // With blocks of 24, ten bytes at 20 split into 4 up to address 24 and 6 after it, so sizes
    // need not be powers of two.
    const struct {
        uint32_t blockSize;
        std::vector<Run> runs;
    } cases[] = {
        {32, {{4, 40, "0+4:28> 32+0:12> "}, {44, 4, "32+12:4= "}, {0, 1, "0+0:1< "}}},
        {24, {{20, 10, "0+20:4> 24+0:6> "}, {100, 2, "96+4:2> "}, {30, 1, "24+6:1< "}}},
        {1, {{5, 2, "5+0:1> 6+0:1> "}, {5, 1, "5+0:1< "}}},
        // Without blocks a run is one piece and nothing is ever left.
        {0, {{100, 50, "0+100:50> "}, {0, 1, "0+0:1= "}}},
    };
    for (const auto &c : cases) {
        BlockOrder order({0, 0x3FFFF, c.blockSize});
        for (int reading = 0; reading < 2; ++reading) {
            for (const Run &run : c.runs)
                EXPECT_EQ(walk(order, run.address, run.length), run.expected)
                    << c.blockSize << " at " << run.address;
            // The second reading expects the same texts, which start with a move, so restart must
            // forget the current block and those left.
            order.restart();
        }
    }
}

TEST(BlockOrder, WindowBounds) {
    const BlockOrder order({0x1000, 0x1FFF, 32});
    EXPECT_TRUE(order.holds(0x1000, 1));
    EXPECT_TRUE(order.holds(0x1F00, 0x100));
    EXPECT_FALSE(order.holds(0x0FFF, 2));
    EXPECT_FALSE(order.holds(0x1F01, 0x100));
    EXPECT_FALSE(order.holds(0xFFFFFFF0, 0x20));  // would wrap past 0xFFFFFFFF
    EXPECT_FALSE(order.holds(0x1000, 0));
    EXPECT_FALSE(BlockOrder({0x2000, 0x1000, 32}).holds(0x1800, 1));
}

}  // namespace
