// Whole writes by the real host code into the simulated board in simulated
// time (no terminal, no wall clock), so that two runs can be held against
// each other figure for figure.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board_channel.h"
#include "chip_bit_rate.h"
#include "e2e_harness.h"
#include "flash_crc.h"
#include "flash_writer.h"
#include "program_rules.h"
#include "srecord_file.h"

using namespace chiptest;

namespace {

struct Outcome {
    bool written = false;
    std::string error;
    std::vector<uint8_t> flash;
    uint64_t cycles = 0;
    std::string timing, stream, reception;
    uint64_t violations = 0;
};

Outcome writeOnBoard(sim::Board &board, const std::string &path, uint32_t baud, double clockHz) {
    Outcome out;
    SRecordFile file(path);
    file.setDataWindow(kFlashWindow);
    if (!file.read(nullptr, nullptr)) {
        out.error = "the file was refused";
        return out;
    }
    FlashWriter writer([&]() -> quorb::ConnectionInterface * { return new BoardChannel(board, clockHz); });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    out.written = writer.connect("board", baud) && writer.write(file);
    testing::internal::GetCapturedStdout();
    const std::string progress = testing::internal::GetCapturedStderr();
    if (!out.written) out.error = std::string(writer.lastError()) + "\n" + progress;
    const uint8_t *flash = board.chip().flash();
    out.flash.assign(flash, flash + e2e::kFlashSize);
    out.cycles = board.now();
    out.timing = board.chip().timingLine();
    out.stream = board.chip().streamLine();
    out.reception = board.chip().receptionLine();
    out.violations = board.chip().violationCount();
    return out;
}

}  // namespace

// The idle skip passes over whole rounds of a poll loop and interprets
// across each event: a whole write at 460800 ends on the same cycle with the
// same flash and the same figures as one interpreted instruction by
// instruction.
TEST(BoardWrite, TheIdleSkipChangesNoFigureOfAWholeWrite) {
    const std::string path = e2e::sourcePath("examples/sample.mot");
    std::vector<uint8_t> expected;
    std::string error;
    ASSERT_TRUE(e2e::expectedFlash(path, expected, error)) << error;
    Outcome runs[2];
    for (bool skip : {true, false}) {
        sim::sh7045::ChipSettings settings = sim::boardChipSettings();
        settings.idleSkip = skip;
        sim::Board board(settings);
        runs[skip] = writeOnBoard(board, path, 460800, settings.clockHz);
        ASSERT_TRUE(runs[skip].written) << runs[skip].error;
        EXPECT_EQ(e2e::flashDifference(expected, runs[skip].flash), "");
        EXPECT_EQ(runs[skip].violations, 0u) << runs[skip].timing;
    }
    const Outcome &skipped = runs[1], &interpreted = runs[0];
    EXPECT_EQ(skipped.flash, interpreted.flash);
    EXPECT_EQ(skipped.cycles, interpreted.cycles);
    EXPECT_EQ(skipped.timing, interpreted.timing);
    EXPECT_EQ(skipped.stream, interpreted.stream);
    EXPECT_EQ(skipped.reception, interpreted.reception);
}

namespace {

// A chip out of boot mode running `program` from the start of the RAM, with
// the compare match timer counting to 1999 at Pphi/8 (CMF some 16000
// cycles on); returns R5 and VBR after 20000 cycles.
struct LoopEnd {
    uint32_t r5, vbr;
};
LoopEnd runTimeOutLoop(const std::vector<uint8_t> &program, bool skip) {
    using namespace sim::sh7045;
    ChipSettings settings = sim::boardChipSettings();
    settings.bootMode = false;
    settings.idleSkip = skip;
    sim::Board board(settings);
    std::copy(program.begin(), program.end(), board.chip().ram());
    board.chip().write(kCmcor0, 2, 1999);
    board.chip().write(kCmstr, 2, kCmstrStr0);
    board.startProgramAt(kRamBase, settings.programRam.stackTop);
    board.runTo(20000);
    return {board.cpu().registers().r[5], board.cpu().registers().vbr};
}

}  // namespace

// A time-out loop on CMF that counts its turns where no general register
// shows it, in VBR or in RAM below the stack top, is no wait: it times out
// after 20 turns (R5 = 1) with the skip as without, long before the flag
// (R5 = 2).
TEST(BoardIdleSkip, ALoopThatCountsInVbrOrInRamTimesOutAsInterpreted) {
    // mov.l cmcsr0,r1; mov #20,r4
    // loop: mov.w @r1,r0; tst #0x80,r0; bf flag
    //       stc vbr,r3; add #1,r3; ldc r3,vbr; cmp/eq r4,r3; mov #0,r3; bf loop
    //       mov #1,r5; bra .; nop
    // flag: mov #2,r5; bra .; nop; nop; cmcsr0: .long 0xFFFF83D2
    const std::vector<uint8_t> inVbr = {0xD1, 0x08, 0xE4, 0x14, 0x60, 0x11, 0xC8, 0x80, 0x8B, 0x08,
                                        0x03, 0x22, 0x73, 0x01, 0x43, 0x2E, 0x33, 0x40, 0xE3, 0x00,
                                        0x8B, 0xF6, 0xE5, 0x01, 0xAF, 0xFE, 0x00, 0x09, 0xE5, 0x02,
                                        0xAF, 0xFE, 0x00, 0x09, 0x00, 0x09, 0xFF, 0xFF, 0x83, 0xD2};
    // mov.l cmcsr0,r1; mov.l count,r2; mov #20,r4; mov #0,r3; mov.l r3,@r2
    // loop: mov.w @r1,r0; tst #0x80,r0; bf flag
    //       mov.l @r2,r3; add #1,r3; mov.l r3,@r2; cmp/eq r4,r3; mov #0,r3; bf loop
    //       mov #1,r5; bra .; nop
    // flag: mov #2,r5; bra .; nop
    // cmcsr0: .long 0xFFFF83D2; count: .long 0xFFFFF700
    const std::vector<uint8_t> inRam = {
        0xD1, 0x09, 0xD2, 0x0A, 0xE4, 0x14, 0xE3, 0x00, 0x22, 0x32, 0x60, 0x11, 0xC8, 0x80, 0x8B, 0x08,
        0x63, 0x22, 0x73, 0x01, 0x22, 0x32, 0x33, 0x40, 0xE3, 0x00, 0x8B, 0xF6, 0xE5, 0x01, 0xAF, 0xFE,
        0x00, 0x09, 0xE5, 0x02, 0xAF, 0xFE, 0x00, 0x09, 0xFF, 0xFF, 0x83, 0xD2, 0xFF, 0xFF, 0xF7, 0x00};
    for (bool skip : {false, true}) {
        const LoopEnd vbr = runTimeOutLoop(inVbr, skip);
        EXPECT_EQ(vbr.r5, 1u) << "VBR count, skip " << skip;
        EXPECT_EQ(vbr.vbr, 20u) << "skip " << skip;
        EXPECT_EQ(runTimeOutLoop(inRam, skip).r5, 1u) << "RAM count, skip " << skip;
    }
}

// Nothing stops the host from sending while the chip works out the flash
// check. The program reads the line all through the check and between the
// bytes of its answer: with bytes back to back at 460800 from the check
// frame on, none waits more than 520 of its 640 cycles (what is left covers
// a host port at the nominal 460800 and what no access model counts), and
// none is lost. The answer is the flash's CRC, then 'E' for each unknown
// byte the ring kept.
TEST(BoardFrames, BytesSentDuringTheFlashCheckAreTakenInTime) {
    const sim::sh7045::ChipSettings settings = sim::boardChipSettings();  // access cycles: worst
    sim::Board board(settings);
    const Outcome write =
        writeOnBoard(board, e2e::sourcePath("examples/sample.mot"), 460800, settings.clockHz);
    ASSERT_TRUE(write.written) << write.error;

    BoardChannel line(board, settings.clockHz);
    line.open("board", static_cast<int32_t>(writer::chipBitRate(460800)));
    const uint8_t check[] = {COMMAND_FLASH_CHECK, COMMAND_FLASH_CHECK};
    line.write(check, sizeof check);
    // 300 ms of bytes, longer than the check takes.
    const std::vector<uint8_t> unknown(static_cast<size_t>(0.3 * settings.clockHz / 640), 'Z');
    line.write(unknown.data(), static_cast<int32_t>(unknown.size()));

    uint8_t answer[FLASH_CHECK_REPLY_SIZE] = {};
    ASSERT_EQ(line.read(answer, sizeof answer, FLASH_CHECK_TIME_MS + DATA_REPLY_TIMEOUT_MS),
              int32_t(sizeof answer));
    const uint32_t crc = writer::flashCrc(board.chip().flash(), FLASH_SIZE);
    EXPECT_EQ(answer[0], REPLY_ACCEPTED);
    EXPECT_EQ(uint32_t(answer[1]) << 24 | uint32_t(answer[2]) << 16 | uint32_t(answer[3]) << 8 | answer[4],
              crc);
    line.flush();
    std::vector<uint8_t> errors(RECEIVE_RING_SIZE + 64);
    const int32_t got = line.read(errors.data(), static_cast<int32_t>(errors.size()), REPLY_TIMEOUT_MS);
    EXPECT_GT(got, 0);
    EXPECT_EQ(std::count(errors.begin(), errors.begin() + got, REPLY_ERROR), got);

    const sim::sh7045::Sh7045Chip::Summary s = board.chip().summary();
    EXPECT_EQ(s.overruns, 0u);
    EXPECT_EQ(board.chip().violationCount(), 0u);
    EXPECT_GE(s.longestReceiveWait, 0);
    EXPECT_LE(s.longestReceiveWait, 520) << board.chip().receptionLine();
}
