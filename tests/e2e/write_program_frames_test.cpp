// The write program's own edge cases: the real image uploaded into
// zolvane-sim, then frames spoken directly, without the tool's rules.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e_harness.h"
#include "sim_client.h"
#include "strprintf.h"
#include "write_program_image.h"

using namespace simclient;
using e2e::SimSummary;

namespace {

constexpr int kSilenceMs = 150;  // far more than any reply takes on an unpaced line

// A byte time at the fastest write rate, in CPU cycles (one cycle is one
// peripheral clock): ten bits of 32 x (BRR1 + 1) clocks each.
#define ZOLVANE_TEST_DIVISOR(rate, divisor) divisor,
constexpr unsigned kDivisors[] = {WRITE_BIT_RATES(ZOLVANE_TEST_DIVISOR)};
#undef ZOLVANE_TEST_DIVISOR
constexpr int64_t kFastestByteCycles = 10 * 32 * (kDivisors[sizeof kDivisors / sizeof kDivisors[0] - 1] + 1);

// The program looks at the line at least once a byte time at the fastest
// rate, whatever it is doing, so that no byte can overrun the receiver.
void expectLineWatchedEveryByteTime(const e2e::SimSummary &summary) {
    const int64_t gap = summary.count("longest stretch between SSR1 reads ");
    EXPECT_GT(gap, 0) << summary.text();
    EXPECT_LE(gap, kFastestByteCycles) << summary.text();
}

std::vector<uint8_t> block(uint8_t seed) {
    std::vector<uint8_t> b(FLASH_BLOCK_SIZE);
    for (int i = 0; i < FLASH_BLOCK_SIZE; ++i) b[i] = static_cast<uint8_t>(seed * 37 + i * 11);
    return b;
}

class Frames : public ::testing::Test {
protected:
    void start(std::vector<std::string> args = {}) {
        args.push_back("--fast");
        std::string error;
        ASSERT_TRUE(sim.start(args, error, 60)) << error;
        ASSERT_TRUE(port.open(sim.ptyPath(), START_BAUD_RATE, error)) << error;
        ASSERT_TRUE(bootUpload(port, WriteProgramImage, WriteProgramImageSize, error)) << error;
    }
    void switchTo(int baud) {
        std::string error;
        ASSERT_TRUE(startWriting(port, baud, error)) << error;
    }
    // Ends the session; the chip must have kept every rule whatever the host sent.
    void finish() {
        port.close();
        EXPECT_EQ(sim.finish(), 0) << sim.errorOutput();
        summary = sim.summary();
        EXPECT_EQ(summary.count("violations: "), 0) << summary.text();
        EXPECT_EQ(summary.count(strprintf("writes at or above 0x%08X: ", WRITE_PROGRAM_STACK_TOP)), 0)
            << summary.text();
        const int64_t lowestSp = summary.count("lowest SP: ");
        EXPECT_GT(lowestSp, WRITE_PROGRAM_LOAD_ADDRESS + static_cast<int64_t>(WriteProgramImageSize))
            << "the stack ran into the program\n"
            << summary.text();
        flash = sim.flash();
        ASSERT_EQ(flash.size(), e2e::kFlashSize);
    }
    std::vector<uint8_t> at(uint32_t address) const {
        return std::vector<uint8_t>(flash.begin() + address, flash.begin() + address + FLASH_BLOCK_SIZE);
    }
    bool erased(uint32_t from, uint32_t to) const {
        return std::all_of(flash.begin() + from, flash.begin() + to, [](uint8_t b) { return b == 0xFF; });
    }

    e2e::Workspace ws;
    e2e::SimChip sim{ws, "sim"};
    Port port;
    e2e::SimSummary summary;
    std::vector<uint8_t> flash;
};

}  // namespace

TEST_F(Frames, ThirtyThreeBadBaudFramesEndTheBaudStageWithF) {
    start();
    ASSERT_EQ(port.readByte(200), 'S');
    std::vector<uint8_t> badSum = frame('B', bigEndian32(115200));
    badSum.back() ^= 0x40;
    std::vector<uint8_t> replies;
    for (int i = 0; i < 33; ++i) {
        port.write(i % 2 ? badSum : std::vector<uint8_t>{'X', 0, 1, 0xC2, 0, 0x05});
        const int reply = port.readByte(200);
        ASSERT_GE(reply, 0) << "no reply to bad frame " << i + 1;
        replies.push_back(static_cast<uint8_t>(reply));
    }
    EXPECT_EQ(replies, std::vector<uint8_t>(33, 'B'));
    EXPECT_EQ(port.readByte(200), 'F');
    port.write(frame('B', bigEndian32(19200)));
    EXPECT_EQ(port.readByte(kSilenceMs), -1) << "a good frame after 'F' is not served";
    finish();
    // The frame overran a receiver that the program no longer reads.
    EXPECT_TRUE(summary.has("SCI1 overruns 1 (1 after the program's last read of SSR1)")) << summary.text();
}

TEST_F(Frames, AnUnsupportedRateIsAnsweredZeroThenEAndThenSilence) {
    start();
    ASSERT_EQ(port.readByte(200), 'S');
    port.write(frame('B', bigEndian32(14400)));
    EXPECT_EQ(port.read(2, 200), (std::vector<uint8_t>{'0', 'E'})) << "both at 19200: the rate never changed";
    port.write({'0'});
    port.write(frame('D', block(1)));
    port.write(frame('A', bigEndian32(0x100)));
    EXPECT_EQ(port.readByte(kSilenceMs), -1);
    finish();
    EXPECT_TRUE(erased(0, e2e::kFlashSize));
}

// The frames a host sends, good and bad, and the flash they leave; then the
// program's timing as the chip would run it.
TEST_F(Frames, TheCommandLoopAnswersEachFrameAsItShould) {
    start();
    switchTo(38400);

    // Before any address frame, the write address is 0.
    EXPECT_EQ(sendData(port, block(1)), '0');

    // An address frame with a wrong checksum is answered 'A'; the whole frame
    // sent again, command letter first, is then taken.
    std::vector<uint8_t> badAddress = addressFrame(0x4000);
    badAddress.back() ^= 0x01;
    port.write(badAddress);
    EXPECT_EQ(port.readByte(200), 'A');
    EXPECT_EQ(sendAddress(port, 0x4000), '0');

    // A data frame with a wrong checksum draws nothing and programs nothing:
    // the next good frame lands at the same address.
    std::vector<uint8_t> badData = dataFrame(block(2));
    badData.back() ^= 0x80;
    port.write(badData);
    EXPECT_EQ(port.readByte(kSilenceMs), -1);
    EXPECT_EQ(sendData(port, block(3)), '0');

    // Unrecognised commands, the top bit set included, are answered 'E' and
    // the loop goes on at the same address.
    for (uint8_t command : {uint8_t{'X'}, uint8_t{COMMAND_BAUD}, uint8_t{0x80}, uint8_t{0xFF}}) {
        port.write({command});
        EXPECT_EQ(port.readByte(200), 'E') << "command " << int(command);
    }
    EXPECT_EQ(sendData(port, block(4)), '0');

    // The last block under 0x20000 is programmed through FLMCR1, the first
    // above through FLMCR2; a pulse on the wrong one programs nothing and is
    // counted as a breach.
    EXPECT_EQ(sendAddress(port, 0x1FFE0), '0');
    EXPECT_EQ(sendData(port, block(5)), '0');
    EXPECT_EQ(sendData(port, block(6)), '0');
    EXPECT_EQ(sendAddress(port, 0x3FFE0), '0');
    EXPECT_EQ(sendData(port, block(7)), '0');

    // A block that would lie outside the flash is refused with 'E' and
    // touches nothing; the address frame that leads there is taken.
    EXPECT_EQ(sendData(port, block(9)), 'E') << "the address stands at the end of the flash";
    EXPECT_EQ(sendAddress(port, 0xFFFFFFE0), '0');
    EXPECT_EQ(sendData(port, block(9)), 'E');

    // After 'Q' nothing is answered any more.
    port.write({COMMAND_QUIT});
    port.write(addressFrame(0));
    port.write({'X'});
    port.write(dataFrame(block(8)));
    EXPECT_EQ(port.readByte(kSilenceMs), -1);
    finish();

    EXPECT_EQ(at(0), block(1));
    EXPECT_EQ(at(0x4000), block(3));
    EXPECT_EQ(at(0x4020), block(4));
    EXPECT_EQ(at(0x1FFE0), block(5));
    EXPECT_EQ(at(0x20000), block(6));
    EXPECT_EQ(at(0x3FFE0), block(7));
    EXPECT_TRUE(erased(FLASH_BLOCK_SIZE, 0x4000));
    EXPECT_TRUE(erased(0x4040, 0x1FFE0));
    EXPECT_TRUE(erased(0x20020, 0x3FFE0));
    EXPECT_EQ(summary.count("blocks programmed: "), 6) << summary.text();
    EXPECT_TRUE(summary.clean()) << summary.text();

    // The pulse in its window, the guarded stretch well inside the
    // watchdog's 573 us, and interrupts masked before SCI1 is touched.
    const SimSummary timing = summary.from("timing: ");
    EXPECT_GE(timing.number("program pulses "), 200.0) << summary.text();
    EXPECT_LE(timing.number(" to "), 205.0) << summary.text();
    const double guarded = timing.number("longest guarded stretch ");
    EXPECT_GT(guarded, 0) << summary.text();
    EXPECT_LT(guarded, 0.75 * 573.0) << summary.text();
    EXPECT_EQ(timing.count("interrupt mask at the first SCI1 access "), 15) << summary.text();
    expectLineWatchedEveryByteTime(summary);
}

TEST_F(Frames, ABitThatNeverProgramsGivesEAfterExactly1000PulsesAndTheNextBlockWaitsForAnAddress) {
    start({"--stuck-bit=0x2005:3"});
    switchTo(115200);
    EXPECT_EQ(sendAddress(port, 0x2000), '0');
    std::vector<uint8_t> needsTheBit = block(9);
    needsTheBit[5] = 0xF7;  // bit 3 must go to 0
    EXPECT_EQ(sendData(port, needsTheBit), 'E');
    // After a failure no block is named: the next one is refused untouched.
    EXPECT_EQ(sendData(port, needsTheBit), 'E');
    // The same address again: a block that leaves that bit at 1 programs.
    // (Its other bits match the first block's, which the failed attempt has
    // already programmed: flash bits only go from 1 to 0.)
    std::vector<uint8_t> sparesTheBit = needsTheBit;
    sparesTheBit[5] = 0x08;
    EXPECT_EQ(sendAddress(port, 0x2000), '0');
    EXPECT_EQ(sendData(port, sparesTheBit), '0');
    finish();
    EXPECT_EQ(summary.count("most pulses for one block: "), 1000) << summary.text();
    EXPECT_EQ(summary.count("pulses: "), 1001) << summary.text();
    EXPECT_EQ(at(0x2000), sparesTheBit);
    EXPECT_TRUE(erased(0x2020, e2e::kFlashSize));
}

// Frames in flight, as the host keeps them: while the first block takes its
// 1000 pulses, a ring's worth of frames arrives behind it, to the last byte.
// The program takes them all and answers them in order; a data frame with a
// wrong checksum among later ones draws nothing and moves nothing.
TEST_F(Frames, FramesThatFillTheRingWhileABlockProgramsAreAnsweredInOrder) {
    start({"--stuck-bit=0x0005:0"});
    switchTo(115200);
    std::vector<uint8_t> slow = block(20);
    slow[5] = 0x00;  // bit 0 must go to 0
    FrameStream stream(port, RECEIVE_RING_SIZE, DATA_REPLY_TIMEOUT_MS);
    // 34 + 5 x (6 + 3 x 34) + 6 x (6 + 2 x 34) + 6 = 1024 bytes, none answered
    // before the last is sent: each group an address frame and its blocks.
    std::vector<std::vector<uint8_t>> window = {dataFrame(slow)};
    std::vector<std::pair<uint32_t, uint8_t>> placed;  // each later block's address and seed
    for (uint32_t group = 0; group < 11; ++group) {
        const uint32_t base = 0x1000 * (group + 1);
        window.push_back(addressFrame(base));
        for (uint32_t i = 0; i < (group < 5 ? 3u : 2u); ++i) {
            const uint8_t seed = static_cast<uint8_t>(21 + placed.size());
            window.push_back(dataFrame(block(seed)));
            placed.push_back({base + i * FLASH_BLOCK_SIZE, seed});
        }
    }
    const uint32_t last = 0xC000;
    window.push_back(addressFrame(last));
    // In one write, so that the frames behind the first reach the chip while
    // it programs, however the host is scheduled: the line is faster than
    // the chip, and the ring fills.
    ASSERT_EQ(joined(window).size(), size_t(RECEIVE_RING_SIZE));
    ASSERT_TRUE(stream.sendTogether(window));
    EXPECT_EQ(stream.mostAhead(), size_t(RECEIVE_RING_SIZE));
    std::vector<uint8_t> badData = dataFrame(block(200));
    badData.back() ^= 0x04;
    ASSERT_TRUE(stream.send(badData, 0));
    ASSERT_TRUE(stream.send(dataFrame(block(201))));
    ASSERT_TRUE(stream.send({'X'}));
    ASSERT_TRUE(stream.send(dataFrame(block(202))));
    ASSERT_TRUE(stream.drain()) << "replies: "
                                << std::string(stream.replies().begin(), stream.replies().end());
    EXPECT_EQ(std::string(stream.replies().begin(), stream.replies().end()),
              "E" + std::string(window.size() - 1, '0') + "0E0");
    EXPECT_EQ(port.readByte(kSilenceMs), -1) << "more replies than frames";
    finish();

    for (const auto &[address, seed] : placed) EXPECT_EQ(at(address), block(seed));
    EXPECT_EQ(at(last), block(201)) << "the block after the bad frame goes to the bad frame's place";
    EXPECT_EQ(at(last + FLASH_BLOCK_SIZE), block(202));
    EXPECT_TRUE(erased(last + 2 * FLASH_BLOCK_SIZE, e2e::kFlashSize));
    // Never more unread than the window and the host's confirmation of the
    // rate (which may still wait in the receiver when the window arrives),
    // and no byte lost.
    EXPECT_LE(summary.count("most bytes sent ahead of the program's reads "), int64_t(RECEIVE_RING_SIZE + 1))
        << summary.text();
    EXPECT_EQ(summary.count("SCI1 overruns "), 0) << summary.text();
    expectLineWatchedEveryByteTime(summary);
}

// The summary's lead of the host counts every byte sent that the program has
// not yet read off the line: the frames of one write, and the host's
// confirmation of the rate as well while it is still unread.
struct LeadCase {
    const char *name;
    bool confirmationAlongside;  // in the same write as the frames
    std::vector<std::vector<uint8_t>> frames;
    int64_t mostAhead;
};

void PrintTo(const LeadCase &c, std::ostream *os) { *os << c.name; }

class HostLead : public Frames, public ::testing::WithParamInterface<LeadCase> {};

TEST_P(HostLead, IsEveryByteSentAndNotYetRead) {
    const LeadCase &c = GetParam();
    start();
    std::vector<uint8_t> burst = joined(c.frames);
    if (c.confirmationAlongside) {
        ASSERT_EQ(port.readByte(200), 'S');
        port.write(frame(COMMAND_BAUD, bigEndian32(115200)));
        ASSERT_EQ(port.readByte(200), '0');
        port.setBaud(115200);
        burst.insert(burst.begin(), REPLY_ACCEPTED);
    } else {
        switchTo(115200);
        ASSERT_EQ(sendAddress(port, 0x1000), '0') << "the confirmation was read before the frame";
    }
    port.write(burst);
    EXPECT_EQ(port.read(c.frames.size(), DATA_REPLY_TIMEOUT_MS), std::vector<uint8_t>(c.frames.size(), '0'));
    finish();
    EXPECT_EQ(summary.count("most bytes sent ahead of the program's reads "), c.mostAhead) << summary.text();
}

std::vector<LeadCase> leadCases() {
    const std::vector<uint8_t> data = dataFrame(block(40));
    // 12 x 6 + 28 x 34 = 1024 bytes, the whole ring's worth: address frames,
    // each with three blocks, then with two.
    std::vector<std::vector<uint8_t>> window;
    for (uint32_t group = 0; group < 12; ++group) {
        window.push_back(addressFrame(0x2000 + 0x1000 * group));
        window.insert(window.end(), group < 4 ? 3 : 2, data);
    }
    return {
        {"one_data_frame", false, {data}, DATA_FRAME_SIZE},
        {"a_full_window", false, window, RECEIVE_RING_SIZE},
        {"confirmation_and_one_data_frame", true, {data}, 1 + DATA_FRAME_SIZE},
    };
}

INSTANTIATE_TEST_SUITE_P(Frames, HostLead, ::testing::ValuesIn(leadCases()),
                         [](const ::testing::TestParamInfo<LeadCase> &info) { return info.param.name; });
