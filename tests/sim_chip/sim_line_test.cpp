// zolvane-sim's line: the faults of each direction, and the pacing of
// simulated time against the wall clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip_constants.h"
#include "line_faults.h"
#include "pacing.h"

using namespace sim;

namespace {

// What a line should make of one byte. For a byte that does not arrive, expectByte ignores the
// value, so the tables just write 0 there.
struct Expected {
    bool arrives;
    uint8_t value;
    std::string note;
};

void expectByte(const LineByte &got, const Expected &want, const std::string &where) {
    EXPECT_EQ(got.arrives, want.arrives) << where;
    if (got.arrives) {
        EXPECT_EQ(got.value, want.value) << where;
    }
    EXPECT_EQ(std::string(got.note), want.note) << where;
}

}  // namespace

// The opening run of 0x00 counts as one byte, wherever the faults are.
TEST(HostToChipLine, FaultsStrikeAtTheirPositionAfterTheMatchingZeros) {
    struct Case {
        const char *name;
        // In order: the position to lose, the position to damage, and the block count after which
        // the line is cut; -1 turns a fault off.
        LineFaultSettings settings;
        std::vector<Expected> bytes;  // the host sends 00 00 00 55 00 AA
    } cases[] = {
        {"no faults",
         {},
         {{true, 0x00, ""},
          {true, 0x00, ""},
          {true, 0x00, ""},
          {true, 0x55, ""},
          {true, 0x00, ""},
          {true, 0xAA, ""}}},
        {"lose the byte at 2, the 0x00 after the run",
         {2, -1, -1},
         {{true, 0x00, ""},
          {true, 0x00, ""},
          {true, 0x00, ""},
          {true, 0x55, ""},
          {false, 0, " (lost)"},
          {true, 0xAA, ""}}},
        {"damage the byte at 1",
         {-1, 1, -1},
         {{true, 0x00, ""},
          {true, 0x00, ""},
          {true, 0x00, ""},
          {true, 0x54, " (damaged)"},
          {true, 0x00, ""},
          {true, 0xAA, ""}}},
        {"lose the first byte",
         {0, -1, -1},
         {{false, 0, " (lost)"},
          {true, 0x00, ""},
          {true, 0x00, ""},
          {true, 0x55, ""},
          {true, 0x00, ""},
          {true, 0xAA, ""}}},
    };
    // Positions as the line counts them: the three leading zeros share 0, 0x55 is 1, the later
    // 0x00 is 2 and 0xAA is 3. A fault at 0 takes just the first zero; the other two still pass.
    const uint8_t sent[] = {0x00, 0x00, 0x00, 0x55, 0x00, 0xAA};
    for (const Case &c : cases) {
        // A new line for each case, since the position count carries on from byte to byte.
        HostToChipLine line(c.settings);
        for (size_t i = 0; i < sizeof sent; ++i)
            expectByte(line.pass(sent[i], 0), c.bytes[i],
                       std::string(c.name) + ", byte " + std::to_string(i));
        // Six bytes went in but the run of three zeros counts once, so 1 + 3 = 4; lost and damaged
        // bytes count too.
        EXPECT_EQ(line.bytes(), 4u) << c.name;
    }
}

// Once the program runs, the line reads the host's frames by their letters
// and swallows the chosen data frame whole, its last byte asking for the
// '0' in its place. Before the start nothing is read as a frame.
TEST(HostToChipLine, ASwallowedDataFrameGoesWholeAndAsksForItsReply) {
    // No faults are set; the 1 picks the data frame to swallow, counted from zero, so the second
    // one goes.
    HostToChipLine line({}, 1);
    for (uint8_t b : {0x00, 0x55, 0x44}) EXPECT_TRUE(line.pass(b, 0).arrives);  // a 'D' in the boot
    line.programStarted();
    // A baud frame for 0xE100 = 57600 whose sum is 0x42 + 0xE1 = 0x123, kept as 0x23, then the
    // lone confirmation '0', then an address frame: 6 + 1 + 6 = 13 bytes before the first data
    // frame.
    std::vector<uint8_t> stream = {'B', 0, 0, 0xE1, 0, 0x23, '0', 'A', 0, 0, 0, 0, 0x41};
    const size_t firstData = stream.size();
    for (int frame = 0; frame < 3; ++frame) {
        stream.push_back('D');
        for (int i = 0; i < 33; ++i) stream.push_back(static_cast<uint8_t>('D'));  // letters inside a body
    }
    for (size_t i = 0; i < stream.size(); ++i) {
        const LineByte byte = line.pass(stream[i], 0);
        // Each data frame is 34 bytes: the letter, 32 of data and the sum. With firstData at 13
        // the second covers 47 to 80, and only byte 80 may ask for the reply.
        const bool inSecond = i >= firstData + 34 && i < firstData + 68;
        EXPECT_EQ(byte.arrives, !inSecond) << i;
        EXPECT_EQ(byte.answerInPlace, i == firstData + 67) << i;
    }
}

// Both directions go silent once more blocks than the setting have started;
// the bytes still count.
TEST(LineFaults, TheCutComesAfterTheBlockCountAndStays) {
    const LineFaultSettings cutAfterTwo{-1, -1, 2};
    HostToChipLine toChip(cutAfterTwo);
    ChipToHostLine toHost(cutAfterTwo, 0);
    // Length of one bit in chip clock cycles, the unit in which the chip-to-host line takes both
    // sides' rates.
    const double bit = sh7045::kDefaultClockHz / 19200.0;
    // A count equal to the setting must still pass; the cut begins at 3.
    for (uint64_t blocks : {0u, 2u}) {
        expectByte(toChip.pass(0x41, blocks), {true, 0x41, ""}, "to chip, blocks " + std::to_string(blocks));
        expectByte(toHost.pass(0x30, bit, bit, blocks), {true, 0x30, ""},
                   "to host, blocks " + std::to_string(blocks));
    }
    for (uint64_t blocks : {3u, 40u}) {
        expectByte(toChip.pass(0x41, blocks), {false, 0, " (line cut)"},
                   "to chip, blocks " + std::to_string(blocks));
        expectByte(toHost.pass(0x30, bit, bit, blocks), {false, 0, " (line cut)"},
                   "to host, blocks " + std::to_string(blocks));
    }
    EXPECT_EQ(toChip.bytes(), 4u);
    EXPECT_EQ(toHost.bytes(), 4u);
}

TEST(ChipToHostLine, TheHostsRateGarblesThenFaultsStrikeAndEveryByteIsDelayed) {
    const double bit = sh7045::kDefaultClockHz / 19200.0;
    // Loses position 1, damages position 2 and delays each byte by 16 ms.
    ChipToHostLine line({1, 2, -1}, 16);
    const LineByte first = line.pass(0x30, bit, bit, 0);
    expectByte(first, {true, 0x30, ""}, "rates match");
    EXPECT_EQ(first.delay, std::chrono::milliseconds(16));
    expectByte(line.pass(0x30, bit, bit, 0), {false, 0, " (lost)"}, "lost at 1");
    expectByte(line.pass(0x30, bit, bit, 0), {true, 0x31, " (damaged)"}, "damaged at 2");

    const LineByte garbled = line.pass(0x30, bit, bit / 2, 0);  // the host listens at twice the rate
    EXPECT_TRUE(garbled.arrives);
    // Only a difference is required, as the exact garbled value is not part of the rule.
    EXPECT_NE(garbled.value, 0x30);
    EXPECT_EQ(std::string(garbled.note), " (garbled: rates differ)");
    EXPECT_EQ(line.marginalFrames(), 1u);
    // 3 % apart: received intact, but with too little margin.
    expectByte(line.pass(0x55, bit, bit * 1.03, 0), {true, 0x55, ""}, "3 % apart");
    // The host samples the stop bit at 9.5 * 1.03 = 9.785 chip bits, still inside it (9 to 10) but
    // near its end, so the frame counts as marginal though its value is right.
    EXPECT_EQ(line.marginalFrames(), 2u);
    EXPECT_EQ(line.bytes(), 5u);
}

TEST(Pacing, RealTimeMapsSimulatedTimeOntoTheWallClockAndFastKeepsItFree) {
    using Clock = Pacing::Clock;
    // Starting a second in the past puts the wall clock far ahead of a CPU still at cycle 0, so
    // the two cannot be confused below.
    const Clock::time_point start = Clock::now() - std::chrono::seconds(1);
    const auto realTime = makePacing(false, start, sh7045::kDefaultClockHz);
    EXPECT_TRUE(realTime->realTime());
    EXPECT_EQ(realTime->wallTimeOf(sh7045::kDefaultClockHz / 2), start + std::chrono::milliseconds(500));
    const auto cyclesSinceStart = [&] {
        return static_cast<uint64_t>(std::chrono::duration<double>(Clock::now() - start).count() *
                                     sh7045::kDefaultClockHz);
    };
    // The clock moves on while the test runs, so the result is bracketed by a reading before and
    // one after instead of a fixed tolerance.
    const uint64_t before = cyclesSinceStart();
    const uint64_t present = realTime->present(0);
    EXPECT_GE(present, before) << "the present is the wall clock's, wherever the CPU is";
    EXPECT_LE(present, cyclesSinceStart());
    // A hundredth of the clock rate is 10 ms worth of cycles.
    EXPECT_LT(realTime->slice(), sh7045::kDefaultClockHz / 100) << "the CPU stays close to the wall clock";

    const auto fast = makePacing(true, start, sh7045::kDefaultClockHz);
    EXPECT_FALSE(fast->realTime());
    EXPECT_EQ(fast->present(123456789), 123456789u) << "the present is wherever the CPU is";
    const Clock::time_point beforeArrival = Clock::now();
    // Cycle 0 would map to the start, a second ago, if fast mode used the real-time rule; the
    // bracket shows that it gives the current time.
    const Clock::time_point arrival = fast->wallTimeOf(0);
    EXPECT_GE(arrival, beforeArrival) << "a frame reaches the host at once";
    EXPECT_LE(arrival, Clock::now());
}
