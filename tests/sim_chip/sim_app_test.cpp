// zolvane-sim's command line and flash files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <vector>

#include "flash_files.h"
#include "program_layout.h"
#include "sim_options.h"

using namespace sim;

namespace {
// Puts a program name in front, because parseSimOptions takes a count and an array as main does.
// args is a copy, so the insertion stays local; no null pointer ends the array, so the parser has
// to stop at the count.
bool parse(std::vector<const char *> args, SimOptions &o, std::string &error) {
    args.insert(args.begin(), "zolvane-sim");
    return parseSimOptions(static_cast<int>(args.size()), args.data(), o, error);
}
}  // namespace

TEST(SimOptions, EveryOptionReachesItsSetting) {
    SimOptions o;
    std::string error;
    ASSERT_TRUE(parse({"--fast",
                       "--link=/tmp/port",
                       "--dump=a.mot",
                       "--preload=b.bin",
                       "--erase-ms=12.5",
                       "--max-seconds=3",
                       "--trace=all",
                       "--silent-at=size",
                       "--wrong-answer=image",
                       "--erase-fail",
                       "--stuck-bit=0x1234:7",
                       "--stuck-bit=16:0",
                       "--lose-to-chip=5",
                       "--lose-to-host=6",
                       "--damage-to-chip=7",
                       "--damage-to-host=8",
                       "--cut-after-blocks=9",
                       "--latency-ms=16",
                       "--hand-off=sent",
                       "--swallow-data-frame=3",
                       "--watchdog-at-entry=7",
                       "--stay-awake-us=0",
                       "--clock-hz=28570000",
                       "--access-cycles=io3-mem1",
                       "--timer-phase=random",
                       "--timer-seed=77",
                       "--no-idle-skip"},
                      o, error))
        << error;
    EXPECT_TRUE(o.fast);
    EXPECT_EQ(o.linkPath, "/tmp/port");
    EXPECT_EQ(o.dumpFile, "a.mot");
    EXPECT_EQ(o.preloadFile, "b.bin");
    EXPECT_DOUBLE_EQ(o.chip.eraseMs, 12.5);
    EXPECT_DOUBLE_EQ(o.maxSeconds, 3);
    EXPECT_TRUE(o.traceProtocol && o.traceCpu);
    EXPECT_EQ(o.chip.boot.silentFrom, static_cast<int>(sh7045::BootStep::Size));
    EXPECT_EQ(o.chip.boot.wrongAt, static_cast<int>(sh7045::BootStep::Image));
    EXPECT_TRUE(o.chip.boot.eraseFails);
    // A repeated --stuck-bit adds an entry instead of replacing the one before. The address may be
    // hexadecimal or decimal: 0x1234:7 and 16:0 are both taken.
    ASSERT_EQ(o.chip.stuckBits.size(), 2u);
    EXPECT_EQ(o.chip.stuckBits[0].address, 0x1234u);
    EXPECT_EQ(o.chip.stuckBits[0].bit, 7u);
    // The loss, damage and cut options were given five different numbers, so a value stored in a
    // neighbour's field would show.
    EXPECT_EQ(o.loseToChip, 5);
    EXPECT_EQ(o.loseToHost, 6);
    EXPECT_EQ(o.damageToChip, 7);
    EXPECT_EQ(o.damageToHost, 8);
    EXPECT_EQ(o.cutAfterBlocks, 9);
    EXPECT_DOUBLE_EQ(o.latencyMs, 16);
    EXPECT_TRUE(o.chip.handOffAfterTend);
    EXPECT_DOUBLE_EQ(o.stayAwakeUs, 0);
    EXPECT_EQ(o.swallowDataFrame, 3);
    EXPECT_EQ(o.chip.entryWatchdogCks, 7);
    EXPECT_EQ(o.chip.clockHz, 28570000u);
    EXPECT_STREQ(o.chip.access.name, "io3-mem1");
    // The name io3-mem1 selects these two numbers, which the memory map tests see as 3 - 1 = 2
    // extra cycles for a peripheral access and 1 for memory.
    EXPECT_EQ(o.chip.access.peripheralCycles, 3u);
    EXPECT_EQ(o.chip.access.memoryWait, 1u);
    EXPECT_EQ(o.chip.timerPhase, sh7045::Cmt::Phase::Random);
    EXPECT_EQ(o.chip.timerSeed, 77u);
    EXPECT_FALSE(o.chip.idleSkip);
    // The harsher cases are the defaults: the erase time by the flash's
    // contents, the program started while the last 0xAA is still going out.
    SimOptions defaults;
    // A negative time stands for no fixed one. It cannot come from the command line, where
    // --erase-ms=-1 is refused.
    EXPECT_LT(defaults.chip.eraseMs, 0);
    EXPECT_FALSE(defaults.chip.handOffAfterTend);
    // Mask 0 lets interrupts through, so the program has to raise the mask itself before its first
    // SCI1 access, where the chip reports a mask below 15.
    EXPECT_EQ(defaults.chip.entryInterruptMask, 0u);
    // -1 stands for no watchdog setting at entry; it cannot collide with a chosen value such as
    // the 7 above.
    EXPECT_EQ(defaults.chip.entryWatchdogCks, -1);
    EXPECT_EQ(defaults.swallowDataFrame, -1);
    // The costliest accesses; the board's nominal clock; the timer's
    // earliest flag; the write program's stack top and ring from its layout.
    EXPECT_STREQ(defaults.chip.access.name, "worst");
    EXPECT_EQ(defaults.chip.access.peripheralCycles, 4u);
    EXPECT_EQ(defaults.chip.access.memoryWait, 1u);
    EXPECT_EQ(defaults.chip.clockHz, 28600000u);
    EXPECT_EQ(defaults.chip.timerPhase, sh7045::Cmt::Phase::Earliest);
    EXPECT_TRUE(defaults.chip.idleSkip);
    EXPECT_EQ(defaults.chip.programRam.stackTop, uint32_t(WRITE_PROGRAM_STACK_TOP));
    // A random phase without a seed draws one of its own.
    SimOptions drawn[2];
    for (SimOptions &d : drawn) ASSERT_TRUE(parse({"--timer-phase=random"}, d, error)) << error;
    EXPECT_NE(drawn[0].chip.timerSeed, drawn[1].chip.timerSeed);
    // The longest watch on the line is a second, and exactly that is taken.
    SimOptions cap;
    // The limit itself is accepted while 1000001 is refused in the next test, so the range check
    // has to include its bound.
    ASSERT_TRUE(parse({"--stay-awake-us=1000000"}, cap, error)) << error;
    EXPECT_DOUBLE_EQ(cap.stayAwakeUs, 1e6);
}

// Every argument is parsed alone, so one refusal cannot hide behind another. A refusal needs both
// the false result and an error text that repeats the argument in full.
TEST(SimOptions, BadArgumentsAreRefused) {
    // Several values are well formed and fail on range alone: bit 8 of a byte, 0x40000 as the
    // first address after 0x3FFFF, clocks of 999999 and 40000001. 28.6e6 lies within the clock's
    // range but is refused for its notation, and the plain switches --fast and --no-idle-skip take
    // no value.
    for (const char *arg : {"--bogus",
                            "--erase-ms=abc",
                            "--erase-ms=-1",
                            "--silent-at=later",
                            "--stuck-bit=0x40000:0",
                            "--stuck-bit=0x10:8",
                            "--stuck-bit=0x10",
                            "--trace=everything",
                            "--dump=",
                            "--fast=1",
                            "--hand-off=later",
                            "--stay-awake-us=inf",
                            "--stay-awake-us=2e6",
                            "--stay-awake-us=1000001",
                            "--watchdog-at-entry=8",
                            "--watchdog-at-entry=",
                            "--swallow-data-frame=-1",
                            "--clock-hz=999999",
                            "--clock-hz=40000001",
                            "--clock-hz=28.6e6",
                            "--access-cycles=fast",
                            "--access-cycles=",
                            "--timer-phase=soon",
                            "--timer-seed=x",
                            "--no-idle-skip=1"}) {
        SimOptions o;
        std::string error;
        EXPECT_FALSE(parse({arg}, o, error)) << arg;
        EXPECT_NE(error.find(arg), std::string::npos) << arg;
    }
}

TEST(FlashFiles, SRecordsAndRawImagesRoundTrip) {
    const std::string base = "/tmp/zolvane-sim-files-" + std::to_string(getpid());
    std::vector<uint8_t> flash(FLASH_SIZE, 0xFF);
    // The three bytes sit at the start, just below 0x20000 and near the end. The last two lie
    // beyond 16-bit addresses, so the S-record files need records with longer addresses than S1
    // has.
    flash[0] = 0x12;
    flash[0x1FFFF] = 0x00;
    flash[0x3FFE5] = 0x5A;
    std::string error;
    for (const std::string ext : {".mot", ".srec", ".bin"}) {
        const std::string path = base + ext;
        ASSERT_TRUE(saveFlashFile(path, flash.data(), FLASH_SIZE, error)) << error;
        // Starts erased like the source, so bytes that a file leaves out would still compare
        // equal.
        std::vector<uint8_t> back(FLASH_SIZE, 0xFF);
        ASSERT_TRUE(loadFlashFile(path, back.data(), FLASH_SIZE, error)) << error;
        EXPECT_EQ(back, flash) << ext;
        unlink(path.c_str());
    }
}

TEST(FlashFiles, BadSRecordsAreRefused) {
    const std::string path = "/tmp/zolvane-sim-bad-" + std::to_string(getpid()) + ".mot";
    for (const char *line :
         {"S1130000000004000FFFFFFFC00000400FFFFFFFCF3", "S20804000001020304E9", "hello"}) {
        // The temporary stream is closed at the end of this statement, so the loader finds the
        // whole line on file. Opening it again truncates the file, so each pass holds just its own
        // line.
        std::ofstream(path) << line << "\n";
        std::vector<uint8_t> flash(FLASH_SIZE, 0xFF);
        std::string error;
        EXPECT_FALSE(loadFlashFile(path, flash.data(), FLASH_SIZE, error)) << line;
    }
    unlink(path.c_str());
}
