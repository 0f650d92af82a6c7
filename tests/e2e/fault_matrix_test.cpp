// Every fault zolvane-sim can inject, met by the real zolvane: a fault that
// stops the write ends in exit status 1 and one "fail: ..." line naming the
// step; a fault the protocol rides over must still leave the file in flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "e2e_harness.h"
#include "sim_client.h"
#include "strprintf.h"
#include "write_program_image.h"

using namespace e2e;
using testsupport::ExtraByte;

namespace {

// 1 KB from address 0: the first data frame needs no address frame, so the
// byte counts of the conversation are fixed.
constexpr uint32_t kFaultFileBytes = 0x400;

SrecLayout faultFile() {
    SrecLayout s;
    s.pieces = {{0x0000, kFaultFileBytes}};
    s.addressLength = 3;
    s.lineBytes = 32;
    s.seed = 7;
    return s;
}

// 16 blocks from 0, then 16 from kGapFileSecondPiece: the stream's address
// frame takes the place of data frame 16, well inside a window of frames.
constexpr uint32_t kGapFileBlocks = 16;
constexpr uint32_t kGapFileSecondPiece = 0x1000;

SrecLayout gapFile() {
    SrecLayout s = faultFile();
    const uint32_t piece = kGapFileBlocks * FLASH_BLOCK_SIZE;
    s.pieces = {{0x0000, piece}, {kGapFileSecondPiece, piece}};
    return s;
}

const char kFlashMismatch[] = "flash check: the chip's flash does not match the file.";

struct FaultCase {
    std::string name;
    std::vector<std::string> simArgs;
    std::string failText;    // how the text after "fail: " starts; empty: the write must succeed
    std::string stderrText;  // also on standard error
    std::vector<std::string> toolArgs = {};
    bool chipMayFault = false;               // the chip was left running a damaged program
    double toolSeconds = 30;                 // zolvane's time limit
    std::vector<ExtraByte> extraBytes = {};  // added by a relay on the line
    bool gapFile = false;                    // the file with an address frame in the stream
    int64_t faultAddress = -1;               // the block of the frame the fault meets; -1: no frame
    int64_t cutToChipAfter = -1;             // a relay lets this many host->chip bytes through
};

// A fault that meets the stream at the frame of the block at `address`.
FaultCase atBlock(uint32_t address, FaultCase c) {
    c.faultAddress = address;
    return c;
}

// A case whose line to the chip goes dead after `bytes` host->chip bytes.
FaultCase cutAfter(uint64_t bytes, FaultCase c) {
    c.cutToChipAfter = static_cast<int64_t>(bytes);
    return c;
}

// A case whose fault is a byte that a relay adds to the line.
FaultCase withExtraByte(std::string name, ExtraByte extra, std::string failText, std::string stderrText) {
    FaultCase c{std::move(name), {}, std::move(failText), std::move(stderrText)};
    c.extraBytes = {extra};
    return c;
}

// A fault that meets the address frame of the file with one in its stream.
FaultCase atGapFileAddressFrame(FaultCase c) {
    c.gapFile = true;
    c.faultAddress = kGapFileSecondPiece;
    return c;
}

std::string arg(const char *name, uint64_t value) { return std::string(name) + "=" + std::to_string(value); }

// Where each byte of the conversation lies, counted from 0 in each direction
// as the simulator counts them (the opening run of 0x00 as one byte). At the
// tool's default rate the start has two stages.
struct Conversation {
    // The boot firmware's part: bit-rate matching 0x00, handshake 0x55, the
    // loader's size in 2 bytes, the loader; its answers echo them one for one.
    static constexpr uint64_t kBootBytes = 1 + 1 + 2;
    uint64_t image = LoaderImageSize;
    // The upload frame: size, the write program, its CRC-32.
    static constexpr uint64_t kUploadBytes = UPLOAD_SIZE_BYTES + UPLOAD_CRC_BYTES;
    uint64_t upload = kUploadBytes + WriteProgramImageSize;

    // Either way: byte i of the loader and its echo.
    uint64_t imageByte(uint64_t i) const { return kBootBytes + i; }
    // Host to chip.
    uint64_t baudFrame() const { return kBootBytes + image; }
    uint64_t confirmation() const { return baudFrame() + VALUE_FRAME_SIZE; }
    uint64_t uploadFrame() const { return confirmation() + 1; }
    uint64_t uploadImageByte(uint64_t i) const { return uploadFrame() + UPLOAD_SIZE_BYTES + i; }
    uint64_t uploadCrc() const { return uploadFrame() + upload - UPLOAD_CRC_BYTES; }
    uint64_t dataFrame(uint64_t k) const { return uploadFrame() + upload + DATA_FRAME_SIZE * k; }
    // Chip to host.
    uint64_t eraseEnd() const { return kBootBytes + image; }
    uint64_t greeting() const { return eraseEnd() + 1; }
    uint64_t baudReply() const { return greeting() + 1; }
    uint64_t uploadReply() const { return baudReply() + 1; }
    uint64_t loadedGreeting() const { return uploadReply() + 1; }
    uint64_t dataReply(uint64_t k) const { return loadedGreeting() + 1 + k; }
};

// The failure line for data frame k of the file, which starts at address 0.
std::string dataFrameFail(uint64_t k, const char *what) {
    return strprintf("data frame 0x%08llx: %s", static_cast<unsigned long long>(k * FLASH_BLOCK_SIZE), what);
}
uint32_t blockAt(uint64_t k) { return static_cast<uint32_t>(k * FLASH_BLOCK_SIZE); }

// A frame whose reply never comes shows only when the replies come up short:
// the host then waits in vain for the last frame's.
constexpr uint64_t kLastFrame = kFaultFileBytes / FLASH_BLOCK_SIZE - 1;

std::vector<FaultCase> faultCases() {
    const Conversation at;
    const uint64_t image = at.image;
    // A byte inside a data frame's block.
    const uint64_t inBlock = 5;

    // Flash bits the file programs (0) and leaves erased (1) at 0x100.
    const uint8_t at100 = patternBytes(kFaultFileBytes, faultFile().seed)[0x100];
    unsigned zeroBit = 0, oneBit = 0;
    while (zeroBit < 7 && (at100 >> zeroBit & 1)) ++zeroBit;
    while (oneBit < 7 && !(at100 >> oneBit & 1)) ++oneBit;
    const std::string rateFail = "in adjusting baudrate. (first step)";

    return {
        // The boot firmware: silence and a wrong answer at each step.
        {"silent_chip", {"--silent"}, rateFail, ""},
        {"silent_at_bitrate", {"--silent-at=bitrate"}, rateFail, ""},
        {"wrong_at_bitrate", {"--wrong-answer=bitrate"}, rateFail, ""},
        {"silent_at_handshake", {"--silent-at=handshake"}, "? 00", ""},
        {"wrong_at_handshake", {"--wrong-answer=handshake"}, "? 01", "expected: aa, actual: "},
        {"silent_at_size", {"--silent-at=size"}, "? 1", ""},
        {"wrong_at_size", {"--wrong-answer=size"}, "? 2", ""},
        {"silent_at_image", {"--silent-at=image"}, "??? 2", ""},
        {"wrong_at_image", {"--wrong-answer=image"}, "??? 3", ""},
        // The tool waits 30 s for the end of the erase before it gives up.
        {"silent_at_erase", {"--silent-at=erase"}, "? 00A", "erase fail?\n", {}, false, 45},
        {"wrong_at_erase", {"--wrong-answer=erase"}, "? 01A", "erase fail?\n"},
        {"erase_fails", {"--erase-fail"}, "? 01A", "expected: aa, actual: ff\nerase fail?\n"},
        // Bytes lost or damaged on the way to the chip.
        {"first_zero_lost", {arg("--lose-to-chip", 0)}, "", ""},
        {"image_byte_lost", {arg("--lose-to-chip", at.imageByte(100))}, "??? 2", ""},
        {"image_byte_damaged", {arg("--damage-to-chip", at.imageByte(100))}, "??? 3", "", {}, true},
        {"baud_frame_byte_lost",
         {arg("--lose-to-chip", at.baudFrame() + 2)},
         "? 00 a",
         "changeBaudrate() is FAIL!\n"},
        {"baud_frame_damaged",
         {arg("--damage-to-chip", at.baudFrame() + 2)},
         "? 00 b",
         "expected: 30, actual: 42\n"},
        {"confirmation_damaged", {arg("--damage-to-chip", at.confirmation())}, "", ""},
        // The write program's upload to the loader: a byte short, a byte or
        // the CRC damaged, a dead line; the loader's answer lost or damaged;
        // a write program that never greets, or greets wrong.
        {"upload_byte_lost",
         {arg("--lose-to-chip", at.uploadImageByte(100))},
         "write program upload: no reply.",
         ""},
        {"upload_byte_damaged",
         {arg("--damage-to-chip", at.uploadImageByte(100))},
         "write program upload: reply 45.",
         ""},
        {"upload_crc_damaged",
         {arg("--damage-to-chip", at.uploadCrc() + 3)},
         "write program upload: reply 45.",
         ""},
        {"upload_answer_lost",
         {arg("--lose-to-host", at.uploadReply())},
         "write program upload: reply 53.",
         ""},
        {"upload_answer_damaged",
         {arg("--damage-to-host", at.uploadReply())},
         "write program upload: reply 31.",
         ""},
        {"loaded_greeting_lost", {arg("--lose-to-host", at.loadedGreeting())}, "fail connection.", ""},
        {"loaded_greeting_damaged",
         {arg("--damage-to-host", at.loadedGreeting())},
         "? X2",
         "expected: 53, actual: 52\n"},
        // A frame that draws no reply leaves the chip at its address: the
        // next frame, already on the line, lands there and its '0' is taken
        // for the lost frame's. Only the last frame's reply is then missing.
        atBlock(blockAt(3), {"data_frame_byte_lost",
                             {arg("--lose-to-chip", at.dataFrame(3) + inBlock)},
                             dataFrameFail(3, "reply 45."),
                             "sendData() faile.\n"}),
        atBlock(blockAt(3), {"data_frame_damaged",
                             {arg("--damage-to-chip", at.dataFrame(3) + inBlock)},
                             dataFrameFail(kLastFrame, "no reply."),
                             "sendData() faile.\n"}),
        // Bytes that no one sent. (A relay that adds none leaves a sound line.)
        withExtraByte("relay_adds_nothing", {true, ~uint64_t(0) >> 1, 0x00}, "", ""),
        atBlock(blockAt(3), withExtraByte("extra_byte_in_data_frame", {true, at.dataFrame(3) + inBlock, 0x00},
                                          dataFrameFail(3, "reply 45."), "sendData() faile.\n")),
        atBlock(blockAt(3), withExtraByte("extra_byte_before_data_frame", {true, at.dataFrame(3), 0x00},
                                          dataFrameFail(3, "reply 45."), "sendData() faile.\n")),
        // Every reply is '0', one too many: the last one answers nothing the
        // host sent, and the flash check's answer comes a byte early.
        atBlock(blockAt(4), withExtraByte("extra_reply", {false, at.dataReply(3) + 1, REPLY_ACCEPTED},
                                          kFlashMismatch, "")),
        // Bytes lost or damaged on the way to the host.
        {"bitrate_answer_damaged", {arg("--damage-to-host", 0)}, rateFail, ""},
        {"handshake_answer_damaged", {arg("--damage-to-host", 1)}, "? 01", "expected: aa, actual: ab\n"},
        {"size_echo_lost", {arg("--lose-to-host", 3)}, "? 1", ""},
        {"size_echo_damaged", {arg("--damage-to-host", 3)}, "? 2", ""},
        // The erase-end byte then takes the lost byte's place in the echo.
        {"image_echo_lost", {arg("--lose-to-host", at.imageByte(image - 1))}, "??? 3", ""},
        {"image_echo_damaged", {arg("--damage-to-host", at.imageByte(image - 1))}, "??? 3", ""},
        {"erase_end_lost",
         {arg("--lose-to-host", at.eraseEnd())},
         "? 01A",
         "expected: aa, actual: 53\nerase fail?\n"},
        {"greeting_lost", {arg("--lose-to-host", at.greeting())}, "fail connection.", ""},
        {"greeting_damaged", {arg("--damage-to-host", at.greeting())}, "? X2", "expected: 53, actual: 52\n"},
        {"baud_reply_lost", {arg("--lose-to-host", at.baudReply())}, "? 00 a", "changeBaudrate() is FAIL!\n"},
        {"baud_reply_damaged",
         {arg("--damage-to-host", at.baudReply())},
         "? 00 b",
         "expected: 30, actual: 31\n"},
        atBlock(blockAt(3), {"data_reply_lost",
                             {arg("--lose-to-host", at.dataReply(3))},
                             dataFrameFail(kLastFrame, "no reply."),
                             "sendData() faile.\n"}),
        atBlock(blockAt(3), {"data_reply_damaged",
                             {arg("--damage-to-host", at.dataReply(3))},
                             dataFrameFail(3, "reply 31."),
                             "sendData() faile.\n"}),
        // The flash, the cable, the adapter, the rate. A chip that holds an
        // older program is erased by the boot firmware before the write.
        {"older_program_in_flash", {"--preload=" + sourcePath("examples/sample.mot")}, "", ""},
        atBlock(0x100, {"stuck_bit_the_file_programs",
                        {"--stuck-bit=0x100:" + std::to_string(zeroBit)},
                        "data frame 0x00000100: reply 45.",
                        "sendData() faile.\n"}),
        {"stuck_bit_the_file_leaves_erased", {"--stuck-bit=0x100:" + std::to_string(oneBit)}, "", ""},
        // The line to the chip goes dead in the middle of the upload.
        cutAfter(at.uploadImageByte(1000),
                 {"cable_pulled_during_upload", {}, "write program upload: no reply.", ""}),
        // The line goes dead while frames after the tenth are on their way.
        atBlock(blockAt(10), {"cable_pulled_after_10_blocks",
                              {"--cut-after-blocks=10"},
                              dataFrameFail(10, "no reply."),
                              "sendData() faile.\n"}),
        // Faults that meet a frame in the middle of a window, with frames
        // before and after it unanswered on the line.
        atBlock(blockAt(10), {"window_data_byte_lost",
                              {arg("--lose-to-chip", at.dataFrame(10) + inBlock)},
                              dataFrameFail(10, "reply 45."),
                              "sendData() faile.\n"}),
        atBlock(blockAt(10), {"window_checksum_damaged",
                              {arg("--damage-to-chip", at.dataFrame(10) + DATA_FRAME_SIZE - 1)},
                              dataFrameFail(kLastFrame, "no reply."),
                              "sendData() faile.\n"}),
        // 'D' becomes 'E', a command the program does not know.
        atBlock(blockAt(10), {"window_command_damaged",
                              {arg("--damage-to-chip", at.dataFrame(10))},
                              dataFrameFail(10, "reply 45."),
                              "sendData() faile.\n"}),
        atBlock(blockAt(10), withExtraByte("window_extra_byte", {true, at.dataFrame(10) + inBlock, 0x00},
                                           dataFrameFail(10, "reply 45."), "sendData() faile.\n")),
        atBlock(blockAt(10), {"window_reply_lost",
                              {arg("--lose-to-host", at.dataReply(10))},
                              dataFrameFail(kLastFrame, "no reply."),
                              "sendData() faile.\n"}),
        // An address frame amid data frames: refused with 'A', and the data
        // frames behind it must not count as written.
        // The chip, answering 'A', reads the data bytes behind as address
        // frames until one sums right and takes that address, here outside
        // the flash; a data frame that then sums right is refused with 'E',
        // and nothing outside the flash is touched.
        atGapFileAddressFrame({"window_address_checksum_damaged",
                               {arg("--damage-to-chip", at.dataFrame(kGapFileBlocks) + VALUE_FRAME_SIZE - 1)},
                               "address frame 0x00001000: reply 41.",
                               ""}),
        atGapFileAddressFrame({"window_address_byte_lost",
                               {arg("--lose-to-chip", at.dataFrame(kGapFileBlocks) + 2)},
                               "address frame 0x00001000: reply 41.",
                               ""}),
        atGapFileAddressFrame({"window_address_command_damaged",
                               {arg("--damage-to-chip", at.dataFrame(kGapFileBlocks))},
                               "address frame 0x00001000: reply 45.",
                               ""}),
        {"adapter_latency_20ms", {"--latency-ms=20"}, "", ""},
        // The boot firmware leaves the watchdog counting at its fastest: the
        // loader must stop it before it overflows, 512 cycles on.
        {"watchdog_left_running", {"--watchdog-at-entry=0"}, "", ""},
        {"adapter_latency_100ms", {"--latency-ms=100"}, rateFail, ""},
        // Refused before the first byte; the simulator notices no host and
        // stops on its own time limit.
        {"rate_the_write_program_lacks",
         {"--max-seconds=2"},
         "baud rate 14400 is not supported",
         "",
         {"--baudrate=14400"}},
        {"rate_written_negative",
         {"--max-seconds=2"},
         "baud rate -1 is not supported",
         "",
         {"--baudrate=-1"}},
    };
}

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class FaultMatrix : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultMatrix, EndsInAClearFailureOrAnExactWrite) {
    const FaultCase &c = GetParam();
    Workspace ws;
    std::string error;
    const std::string file = makeSrecFile(ws, "fault.mot", c.gapFile ? gapFile() : faultFile(), error);
    ASSERT_FALSE(file.empty()) << error;
    RunSetup setup{file, c.toolArgs, c.simArgs, false, c.toolSeconds};
    setup.extraBytes = c.extraBytes;
    setup.cutToChipAfter = c.cutToChipAfter;
    setup.chipTakesEveryByte = true;
    const RunResult r = runWrite(ws, c.name, setup);
    ASSERT_EQ(r.setupError, "");
    EXPECT_NE(r.toolErr.find(c.stderrText), std::string::npos) << describe(r);
    if (c.failText.empty()) {
        EXPECT_EQ(writeProblems(r, file), "");
        return;
    }
    EXPECT_EQ(r.toolStatus, 1) << describe(r);
    EXPECT_EQ(r.toolOut.rfind("fail: " + c.failText, 0), 0u) << describe(r);
    EXPECT_EQ(r.toolOut.find('\n'), r.toolOut.size() - 1) << "one line only:\n" << r.toolOut;
    EXPECT_EQ(r.toolErr.find("exit normaly."), std::string::npos) << r.toolErr;
    if (!c.chipMayFault) {
        EXPECT_EQ(r.simStatus, 0) << "the write program broke a rule of the chip\n" << r.simErr;
    }

    if (c.faultAddress < 0) return;
    // Every block of the file before the frame the fault met is in the flash.
    std::vector<uint8_t> expected;
    ASSERT_TRUE(expectedFlash(file, expected, error)) << error;
    ASSERT_EQ(r.flash.size(), expected.size());
    const auto erased = [](auto from) {
        return std::all_of(from, from + FLASH_BLOCK_SIZE, [](uint8_t b) { return b == 0xFF; });
    };
    for (uint32_t block = 0; block < c.faultAddress; block += FLASH_BLOCK_SIZE) {
        if (erased(expected.begin() + block)) continue;
        EXPECT_TRUE(std::equal(expected.begin() + block, expected.begin() + block + FLASH_BLOCK_SIZE,
                               r.flash.begin() + block))
            << "the block at 0x" << std::hex << block << ", before the fault, is not in the flash";
    }
    // The frame the failure names is never one before the fault.
    unsigned long namedAt = 0;
    if (std::sscanf(r.toolOut.c_str(), "fail: data frame 0x%lx", &namedAt) == 1) {
        EXPECT_GE(int64_t(namedAt), c.faultAddress) << r.toolOut;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(faultCases()),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return info.param.name; });

// A board that was not reset since the last write still runs the write
// program at the write rate: its replies reach the tool at 19200 baud as
// garbage, and the tool must fail in the first step rather than write.
TEST(FaultMatrixRates, AChipLeftAtTheWriteRateIsNotWritten) {
    Workspace ws;
    std::string error;
    const std::string file = makeSrecFile(ws, "fault.mot", faultFile(), error);
    ASSERT_FALSE(file.empty()) << error;
    WriteRun run(ws, "left_at_57600", {file, {}, {}, false, 30});
    ASSERT_TRUE(run.startSim(error)) << error;
    simclient::Port earlier;
    ASSERT_TRUE(earlier.open(run.ptyPath(), 19200, error)) << error;
    ASSERT_TRUE(simclient::bootUpload(earlier, WriteProgramImage, WriteProgramImageSize, error)) << error;
    ASSERT_TRUE(simclient::startWriting(earlier, 57600, error)) << error;
    ASSERT_TRUE(run.startTool(error)) << error;
    // The earlier session keeps the terminal open until zolvane has ended.
    const RunResult r = run.finish([&] { earlier.close(); });
    EXPECT_EQ(r.toolStatus, 1) << describe(r);
    EXPECT_EQ(r.toolOut, "fail: in adjusting baudrate. (first step)\n") << describe(r);
    EXPECT_EQ(r.toolErr.find("exit normaly."), std::string::npos) << r.toolErr;
}

// The line swallows one data frame and answers '0' for it: every block after
// it lands one block early, every reply is '0' and every block is
// acknowledged. Only the check of the whole flash tells, and the run fails.
TEST(FaultMatrixFlashCheck, AMisplacedBlockWithEveryReplyZeroFailsTheRun) {
    Workspace ws;
    std::string error;
    const std::string file = makeSrecFile(ws, "fault.mot", faultFile(), error);
    ASSERT_FALSE(file.empty()) << error;
    const RunResult r = runWrite(ws, "swallowed", {file, {}, {"--swallow-data-frame=10"}, false, 30});
    ASSERT_EQ(r.setupError, "");
    EXPECT_EQ(r.toolStatus, 1) << describe(r);
    EXPECT_EQ(r.toolOut, std::string("fail: ") + kFlashMismatch + "\n") << describe(r);
    EXPECT_EQ(r.toolErr.find("exit normaly."), std::string::npos) << r.toolErr;
    EXPECT_NE(r.toolErr.find("\r100.0 % complete. "), std::string::npos) << "every block acknowledged\n"
                                                                         << r.toolErr;
    EXPECT_EQ(r.simStatus, 0) << r.simErr;
    std::vector<uint8_t> expected;
    ASSERT_TRUE(expectedFlash(file, expected, error)) << error;
    EXPECT_NE(flashDifference(expected, r.flash), "") << "the block was not misplaced";
    EXPECT_EQ(r.summary().count("blocks programmed: "), int64_t(kLastFrame)) << r.simErr;
}

}  // namespace
