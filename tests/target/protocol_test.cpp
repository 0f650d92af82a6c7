// The write program's conversation with the host, run on the fake chip.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "chip_bit_rate.h"
#include "fake_chip.h"
#include "registers.h"
#include "write_program.h"

namespace {

class ProtocolTest : public ::testing::Test {
protected:
    FakeChip &chip = fakeChip();
    void SetUp() override {
        resetFakeChip();
        chip.brr = 46;  // as initSerial leaves it for the boot handshake's 19200 baud
    }
};

std::vector<uint8_t> bytes(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> block(uint8_t first) {
    std::vector<uint8_t> data(32);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<uint8_t>(first + i);
    }
    return data;
}

TEST(FrameHelpers, PackAndSum) {
    EXPECT_EQ(packBigEndian32(0x00, 0x01, 0xC2, 0x00), 115200u);
    EXPECT_EQ(packBigEndian32(0xFF, 0xFE, 0x80, 0x7F), 0xFFFE807Fu);

    std::vector<uint8_t> erasedBlock = dataFrame(std::vector<uint8_t>(32, 0xFF));
    EXPECT_EQ(erasedBlock.back(), 0x24);
    EXPECT_EQ(verifySum(erasedBlock.data(), 33, 0x24), 0);
    EXPECT_EQ(verifySum(erasedBlock.data(), 33, 0x25), -1);
    uint8_t one = 1;
    EXPECT_EQ(verifySum(&one, 0, 0), 0) << "no bytes sum to 0";
    EXPECT_EQ(verifySum(&one, -1, 1), -1);
}

TEST_F(ProtocolTest, InitSerialLetsTheFirmwaresLastByteGoThenSetsUpChannelOne) {
    chip.ssr = SSR_TDRE | SSR_RDRF;  // the firmware's 0xAA still shifting out, a stale byte unread
    chip.readsUntilTransmitEnd = 3;
    fakeChipReceiveRing.stored = 0x1234;  // the RAM holds whatever the firmware left
    fakeChipReceiveRing.taken = 0x98;
    initSerial(19200);
    std::vector<std::string> expected{"TEND",     "SCR1=00",     "SMR1=00",    "BRR1=2E",
                                      waitFor(9), "PACRL2=0145", waitFor(105), "SCR1=30"};
    EXPECT_EQ(chip.events, expected);
    EXPECT_EQ(chip.ssr & SSR_RDRF, 0);
    EXPECT_EQ(fakeChipReceiveRing.stored, 0u) << "the ring starts empty, the stale byte is not kept";
    EXPECT_EQ(fakeChipReceiveRing.taken, 0u);
    EXPECT_FALSE(chip.timerRunning());

    // Transmitter and receiver go on no sooner than one bit time after the
    // divisor: 32 x (46 + 1) peripheral clocks at 19200 baud.
    const auto brr = std::find(chip.events.begin(), chip.events.end(), "BRR1=2E");
    const auto on = std::find(chip.events.begin(), chip.events.end(), "SCR1=30");
    int cycles = 0;
    for (auto event = brr; event != on; ++event) {
        if (event->rfind("wait ", 0) == 0) {
            cycles += 8 * (std::stoi(event->substr(5)) - 1) + 1;
        }
    }
    EXPECT_GE(cycles, 32 * (46 + 1));
}

// Every rate of the shared table, and nothing else.
TEST_F(ProtocolTest, BitRateTable) {
    const std::pair<uint32_t, uint8_t> table[] = {{9600, 92},  {19200, 46}, {38400, 22}, {57600, 15},
                                                  {115200, 7}, {230400, 3}, {460800, 1}};
    for (auto [rate, divisor] : table) {
        chip.events.clear();
        EXPECT_EQ(setBitRate(rate), 0) << rate;
        EXPECT_EQ(chip.brr, divisor) << rate;
        EXPECT_EQ(chip.events.back(), waitFor(9)) << rate;  // a bit time at 115200 to settle
    }
#define CHECK_SHARED_ENTRY(rate, divisor)   \
    EXPECT_EQ(setBitRate(rate), 0) << rate; \
    EXPECT_EQ(chip.brr, divisor) << "shared table, " << rate;
    WRITE_BIT_RATES(CHECK_SHARED_ENTRY)
#undef CHECK_SHARED_ENTRY
    for (uint32_t rate : {0u, 4800u, 115201u, 230401u, 460799u, 921600u, 0xFFFFFFFFu}) {
        chip.events.clear();
        chip.brr = 46;
        EXPECT_EQ(setBitRate(rate), -1) << rate;
        EXPECT_EQ(chip.brr, 46) << rate;
        EXPECT_TRUE(chip.events.empty()) << "no divisor and no wait for " << rate;
    }
}

// The host sets its line to the rate these divisors give. The divisors are
// written out from the chip's formula, the nearest whole number to
// Pphi / (32 x rate) - 1 at Pphi 28.6 MHz, so that a wrong entry in the
// shared table shows on both sides.
TEST_F(ProtocolTest, EveryWriteRateGetsTheDivisorOfTheChipsFormula) {
    const struct {
        uint32_t rate;
        uint8_t divisor;
    } rates[] = {{9600, 92}, {19200, 46}, {38400, 22}, {57600, 15}, {115200, 7}, {230400, 3}, {460800, 1}};
    for (const auto &r : rates) {
        ASSERT_EQ(setBitRate(r.rate), 0) << "a baud frame may ask for " << r.rate;
        EXPECT_EQ(chip.brr, r.divisor) << r.rate;
        EXPECT_EQ(writer::chipRateDivisor(r.rate), r.divisor) << r.rate;
    }
}

TEST_F(ProtocolTest, FullRunAt115200) {
    chip.feed(baudFrame(115200));  // 42 00 01 C2 00 05
    chip.feed({0x99});             // the confirmation byte may have any value
    chip.feed(dataFrame(block(0x10)));
    chip.feed({'Q'});
    chip.feed({'D'});  // after the quit nothing is read any more

    ASSERT_TRUE(runUntilStarved(runProtocol));
    std::vector<SentByte> expected{{'S', 46}, {'0', 46}, {'0', 7}};
    EXPECT_EQ(chip.sent, expected);
    EXPECT_EQ(chip.brr, 7);
    EXPECT_EQ(chip.flashAt(0, 32), block(0x10)) << "the first block goes to address 0";
    EXPECT_EQ(chip.unreadCount(), 1u);
}

TEST_F(ProtocolTest, BaudStage) {
    struct Case {
        const char *name;
        std::vector<std::vector<uint8_t>> frames;
        int32_t result;
        std::string replies;
        uint8_t divisor;
    };
    std::vector<uint8_t> badSum = baudFrame(38400);
    badSum[5]++;
    std::vector<uint8_t> badCommand = withChecksum({'b', 0x00, 0x00, 0x96, 0x00});
    std::vector<std::vector<uint8_t>> thirtyThreeBad(33, badSum);
    const Case cases[] = {
        {"19200 keeps the divisor", {baudFrame(19200)}, 0, "0", 46},
        {"rejected frames, then a good one", {badSum, badCommand, baudFrame(38400)}, 0, "BB0", 22},
        {"unsupported rate", {baudFrame(14400)}, -1, "0E", 46},
        {"33 rejected frames", thirtyThreeBad, -1, std::string(33, 'B') + "F", 46},
    };
    for (const Case &c : cases) {
        SetUp();
        for (const auto &frame : c.frames) {
            chip.feed(frame);
        }
        chip.feed({'0'});
        chip.feed(baudFrame(19200));  // left unread whenever the stage ends
        int32_t result = 1;
        ASSERT_TRUE(runUntilStarved([&] { result = acceptBaudrate(); })) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(chip.sentValues(), bytes(c.replies)) << c.name;
        EXPECT_EQ(chip.brr, c.divisor) << c.name;
        for (const SentByte &reply : chip.sent) {
            EXPECT_EQ(reply.divisor, 46) << c.name << ": every reply of the stage leaves at the old rate";
        }
        size_t leftOver = c.result == 0 ? 6 : 7;
        EXPECT_EQ(chip.unreadCount(), leftOver) << c.name;
    }
}

TEST_F(ProtocolTest, AddressAndDataFrames) {
    chip.feed(dataFrame(block(0x00)));
    chip.feed(dataFrame(block(0x20)));
    chip.feed(addressFrame(0x1234));  // unaligned on purpose
    chip.feed(dataFrame(block(0x40)));
    chip.feed(addressFrame(0x800));
    chip.feed(dataFrame(block(0x60)));
    chip.feed({'Q'});

    ASSERT_TRUE(runUntilStarved(commandLoop));
    EXPECT_EQ(chip.sentValues(), bytes("000000"));
    EXPECT_EQ(chip.flashAt(0, 32), block(0x00));
    EXPECT_EQ(chip.flashAt(32, 32), block(0x20));
    EXPECT_EQ(chip.flashAt(0x1234, 32), block(0x40));
    EXPECT_EQ(chip.flashAt(0x800, 32), block(0x60));
}

TEST_F(ProtocolTest, DamagedAddressFrameIsTakenAgainWhole) {
    std::vector<uint8_t> damaged = addressFrame(0x4000);
    damaged[3] ^= 0x01;
    chip.feed(damaged);
    chip.feed(addressFrame(0x4000));  // the host repeats the frame, command letter first
    chip.feed(dataFrame(block(0x80)));
    chip.feed({'Q'});

    ASSERT_TRUE(runUntilStarved(commandLoop));
    EXPECT_EQ(chip.sentValues(), bytes("A00"));
    EXPECT_EQ(chip.flashAt(0x4000, 32), block(0x80));
}

TEST_F(ProtocolTest, DamagedDataFrameGetsNoReplyAndKeepsTheAddress) {
    std::vector<uint8_t> damaged = dataFrame(block(0x00));
    damaged.back() ^= 0xFF;
    chip.feed(damaged);
    chip.feed(dataFrame(block(0x40)));
    chip.feed({'Q'});

    ASSERT_TRUE(runUntilStarved(commandLoop));
    EXPECT_EQ(chip.sentValues(), bytes("0"));
    EXPECT_EQ(chip.flashAt(0, 32), block(0x40)) << "the good frame went to address 0";
    EXPECT_EQ(chip.pulses.size(), 1u) << "nothing was programmed for the damaged frame";
}

TEST_F(ProtocolTest, FailedBlockAnswersErrorAndRefusesBlocksUntilAnAddressFrame) {
    chip.pulsesNeeded[0x05][3] = 1 << 30;  // a bit that never programs
    std::vector<uint8_t> data(32, 0x00);
    chip.feed(dataFrame(data));
    chip.feed(dataFrame(block(0x40)));  // refused: no block is named after a failure
    chip.feed(addressFrame(0));
    chip.feed(dataFrame(block(0x40)));  // goes to the same block
    chip.feed({'Q'});

    ASSERT_TRUE(runUntilStarved(commandLoop));
    EXPECT_EQ(chip.sentValues(), bytes("EE0E"));
    EXPECT_EQ(chip.pulses.size(), 2000u);
    EXPECT_EQ(chip.pulses[1000].latched, block(0x40)) << "the third frame was programmed at address 0 again";
}

// The address frame itself is taken whatever it says; a block that would not
// lie wholly in the flash is not programmed, draws 'E' and leaves the write
// address where it was, so the next block is refused too.
TEST_F(ProtocolTest, BlocksOutsideTheFlashAnswerErrorAndTouchNothing) {
    struct Case {
        uint32_t address;
        const char *replies;  // the address frame's, then two data frames'
        size_t pulses;
    };
    const Case cases[] = {
        {0x3FFE0, "00E", 1},  // the last block; the address then stands at the end
        {0x3FFE1, "0EE", 0},  // one byte past the end
        {0x3FFFF, "0EE", 0},    {0x40000, "0EE", 0},
        {0x7FFFFFE0, "0EE", 0}, {0x80000000, "0EE", 0},  // negative as a signed number
        {0xFFFFFFE0, "0EE", 0},                          // its end wraps round to 0
    };
    for (const Case &c : cases) {
        SetUp();
        chip.feed(addressFrame(c.address));
        chip.feed(dataFrame(block(0x10)));
        chip.feed(dataFrame(block(0x30)));
        chip.feed({'Q'});
        ASSERT_TRUE(runUntilStarved(commandLoop)) << std::hex << c.address;
        EXPECT_EQ(chip.sentValues(), bytes(c.replies)) << std::hex << c.address;
        EXPECT_EQ(chip.pulses.size(), c.pulses) << std::hex << c.address;
        if (c.pulses == 1) {
            EXPECT_EQ(chip.flashAt(c.address, 32), block(0x10));
        }
        for (const std::string &event : chip.events) {
            EXPECT_EQ(event.find("unknown"), std::string::npos) << std::hex << c.address << ": " << event;
        }
    }
}

TEST_F(ProtocolTest, UnknownCommandsAnswerError) {
    chip.feed({0x00, 'B', 'd', 0x80, 0xFF, 'Q'});
    ASSERT_TRUE(runUntilStarved(commandLoop));
    EXPECT_EQ(chip.sentValues(), bytes("EEEEE"));
}

TEST_F(ProtocolTest, ReceiveErrorsDropTheDamagedByteAndReceptionGoesOn) {
    for (uint8_t error : {SSR_FER, SSR_PER, SSR_ORER}) {
        SetUp();
        chip.feedDamaged('D', error);
        chip.feed({'Q'});
        ASSERT_TRUE(runUntilStarved(commandLoop))
            << "the receiver stayed stopped after error flag " << int(error);
        EXPECT_TRUE(chip.sent.empty())
            << "the damaged byte was taken as a command, error flag " << int(error);
        EXPECT_EQ(chip.ssr & SSR_RECEIVE_ERRORS, 0);
    }
}

}  // namespace

namespace {

// A bitwise CRC-32 as zlib's crc32() gives it, independent of the program's table.
uint32_t referenceCrc32(const std::vector<uint8_t> &bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    return ~crc;
}

std::vector<uint8_t> checkReply(uint32_t crc) {
    return {'0', static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
            static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
}

TEST(ReferenceCrc, KnownValues) {
    EXPECT_EQ(referenceCrc32(bytes("123456789")), 0xCBF43926u);
    EXPECT_EQ(referenceCrc32({}), 0u);
}

// Frames sent back to back, as a host keeping frames in flight sends them:
// the bytes that arrive while a block is programmed go into the ring and the
// frames are served in the order they came.
TEST_F(ProtocolTest, FramesThatArriveWhileABlockIsProgrammedAreServedInOrder) {
    std::vector<uint8_t> stream;
    for (uint8_t i = 0; i < 5; i++) {
        const std::vector<uint8_t> frame = dataFrame(block(static_cast<uint8_t>(0x20 * i)));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    const std::vector<uint8_t> address = addressFrame(0x8000);
    stream.insert(stream.end(), address.begin(), address.end());
    const std::vector<uint8_t> last = dataFrame(block(0xC0));
    stream.insert(stream.end(), last.begin(), last.end());
    stream.push_back('Q');
    ASSERT_LE(stream.size(), size_t{RECEIVE_RING_SIZE});
    chip.feed(stream);

    ASSERT_TRUE(runUntilStarved(commandLoop));
    EXPECT_EQ(chip.sentValues(), bytes("0000000"));
    for (uint32_t i = 0; i < 5; i++) {
        EXPECT_EQ(chip.flashAt(32 * i, 32), block(static_cast<uint8_t>(0x20 * i))) << "block " << i;
    }
    EXPECT_EQ(chip.flashAt(0x8000, 32), block(0xC0));
    ASSERT_EQ(chip.pulses.size(), 6u);
    EXPECT_EQ(chip.pulses[0].unreadInput, 0u) << "the whole stream had reached the ring by the first pulse";
    EXPECT_EQ(chip.unreadCount(), 0u);
}

// While the first frame is programmed the ring fills to its last byte, with
// counters that run over 2^32 on the way: all RECEIVE_RING_SIZE bytes are
// served, and a byte beyond them is dropped rather than written over them
// (a host keeping to its window never sends it).
TEST_F(ProtocolTest, AFullRingKeepsItsBytesAndDropsTheOneBeyond) {
    fakeChipReceiveRing.stored = fakeChipReceiveRing.taken = 0xFFFFFFF0u;
    chip.pulsesNeeded[0][0] =
        3;  // a slow bit: the first block takes three attempts, time for the ring to fill
    chip.feed(dataFrame(block(0x00)));
    std::vector<uint8_t> ringful;
    for (uint8_t first = 0x20; ringful.size() + DATA_FRAME_SIZE <= RECEIVE_RING_SIZE; first += 0x20) {
        const std::vector<uint8_t> frame = dataFrame(block(first));
        ringful.insert(ringful.end(), frame.begin(), frame.end());
    }
    const size_t frames = 1 + ringful.size() / DATA_FRAME_SIZE;
    const size_t fillers = RECEIVE_RING_SIZE - ringful.size();
    ringful.insert(ringful.end(), fillers, 0x00);  // unknown commands, 'E' each
    chip.feed(ringful);
    chip.feed({'Q'});  // one byte too many: lost, so the loop runs on

    EXPECT_FALSE(runUntilStarved(commandLoop));
    EXPECT_EQ(chip.sentValues(), bytes(std::string(frames, '0') + std::string(fillers, 'E')));
    for (size_t i = 0; i < frames; i++) {
        EXPECT_EQ(chip.flashAt(static_cast<uint32_t>(32 * i), 32), block(static_cast<uint8_t>(0x20 * i)))
            << i;
    }
    EXPECT_EQ(chip.unreadCount(), 0u);
}

// An overrun or framing error met inside a wait is cleared there: the byte
// is dropped and the next frame still arrives.
TEST_F(ProtocolTest, AReceiveErrorDuringProgrammingIsClearedAndReceptionGoesOn) {
    for (uint8_t error : {SSR_ORER, SSR_FER}) {
        SetUp();
        chip.feed(dataFrame(block(0x00)));
        chip.feedDamaged(0x5A, error);  // reaches the channel in the first wait of the block
        chip.feed(dataFrame(block(0x20)));
        chip.feed({'Q'});
        ASSERT_TRUE(runUntilStarved(commandLoop)) << int(error);
        EXPECT_EQ(chip.sentValues(), bytes("00")) << int(error);
        EXPECT_EQ(chip.flashAt(32, 32), block(0x20)) << int(error);
        EXPECT_EQ(chip.ssr & SSR_RECEIVE_ERRORS, 0) << int(error);
    }
}

TEST_F(ProtocolTest, FlashCheckAnswersTheCrcOfTheWholeFlash) {
    struct Case {
        const char *name;
        void (*prepare)(FakeChip &);
    };
    const Case cases[] = {
        {"erased", [](FakeChip &) {}},
        {"written here and there",
         [](FakeChip &c) {
             for (uint32_t i = 0; i < 64; i++) {
                 c.flash[0x100 + i] = static_cast<uint8_t>(i * 37);
             }
             c.flash[0] = 0x00;
             c.flash[0x3FFFF] = 0x12;  // the last byte counts too
         }},
    };
    for (const Case &c : cases) {
        SetUp();
        c.prepare(chip);
        chip.feed({'C', 0x43, 'Q'});
        ASSERT_TRUE(runUntilStarved(commandLoop)) << c.name;
        EXPECT_EQ(chip.sentValues(), checkReply(referenceCrc32(chip.flash))) << c.name;
        EXPECT_EQ(chip.flashLongReads, FLASH_CHECK_SIZE / 4) << c.name << ": every word read once";
    }
}

TEST_F(ProtocolTest, FlashCheckWithAWrongChecksumAnswersErrorAndTakesBothBytes) {
    chip.feed({'C', 0x44, 'C', 0x00, 'Q'});
    ASSERT_TRUE(runUntilStarved(commandLoop));
    EXPECT_EQ(chip.sentValues(), bytes("EE"));
    EXPECT_EQ(chip.flashLongReads, 0u);
}

// The check runs over the flash as the frames before it left it, and a frame
// that comes during the check waits its turn.
TEST_F(ProtocolTest, FlashCheckTakesItsPlaceAmongTheFrames) {
    chip.feed(dataFrame(block(0x10)));
    chip.feed({'C', 0x43});
    chip.feed(dataFrame(block(0x30)));
    chip.feed({'Q'});
    std::vector<uint8_t> afterFirst(FakeChip::flashSize, 0xFF);
    const std::vector<uint8_t> first = block(0x10);
    std::copy(first.begin(), first.end(), afterFirst.begin());

    ASSERT_TRUE(runUntilStarved(commandLoop));
    std::vector<uint8_t> expected{'0'};
    const std::vector<uint8_t> check = checkReply(referenceCrc32(afterFirst));
    expected.insert(expected.end(), check.begin(), check.end());
    expected.push_back('0');
    EXPECT_EQ(chip.sentValues(), expected);
    EXPECT_EQ(chip.flashAt(32, 32), block(0x30));
}

}  // namespace
