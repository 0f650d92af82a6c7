// zolvane-sim as a whole, through its pseudo-terminal: what it makes of a
// host and a program that break the rules. (The real write program's frames
// are spoken in tests/e2e/write_program_frames_test.cpp.)
#include <gtest/gtest.h>

#include "program_layout.h"
#include "sim_chip.h"
#include "sim_client.h"
#include "strprintf.h"
#include "wire_protocol.h"
#include "write_program_image.h"

using namespace simclient;
using testsupport::SimChip;
using testsupport::Workspace;

namespace {

std::vector<uint8_t> block(uint8_t seed) {
    std::vector<uint8_t> b(FLASH_BLOCK_SIZE);
    for (int i = 0; i < FLASH_BLOCK_SIZE; ++i) b[i] = static_cast<uint8_t>(seed + i * 3);
    return b;
}

struct SimRun {
    Workspace ws;
    SimChip sim{ws, "sim"};
    Port port;

    void start(const std::vector<std::string> &args) {
        std::string error;
        ASSERT_TRUE(sim.start(args, error, 20)) << error;
        ASSERT_TRUE(port.open(sim.ptyPath(), START_BAUD_RATE, error)) << error;
    }
    void boot(int baud) {
        std::string error;
        ASSERT_TRUE(bootUpload(port, WriteProgramImage, WriteProgramImageSize, error))
            << error << sim.errorOutput();
        ASSERT_TRUE(startWriting(port, baud, error)) << error << sim.errorOutput();
    }
    int finish() {
        port.close();
        return sim.finish();
    }
};

}  // namespace

// The line swallows the second data frame and answers '0' for it: every
// reply is '0', yet the third block sits where the second belongs and the
// last place stays erased. Only a check of the flash can tell.
TEST(SimPty, ASwallowedDataFrameMisplacesTheBlocksBehindIt) {
    SimRun run;
    run.start({"--fast", "--swallow-data-frame=1"});
    run.boot(115200);
    for (uint8_t seed : {1, 2, 3}) EXPECT_EQ(sendData(run.port, block(seed)), '0') << int(seed);
    EXPECT_EQ(run.finish(), 0) << run.sim.errorOutput();
    const std::vector<uint8_t> flash = run.sim.flash();
    ASSERT_EQ(flash.size(), testsupport::kSimFlashSize);
    EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + 32, block(1).begin()));
    EXPECT_TRUE(std::equal(flash.begin() + 32, flash.begin() + 64, block(3).begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + 64, flash.begin() + 96, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_NE(run.sim.errorOutput().find("blocks programmed: 2,"), std::string::npos)
        << run.sim.errorOutput();
}

// The boot firmware may leave the watchdog running; the program stops it
// before anything else (here it would overflow 18 us after the start).
TEST(SimPty, TheProgramStopsAWatchdogLeftRunning) {
    SimRun run;
    run.start({"--fast", "--watchdog-at-entry=0"});
    run.boot(115200);
    EXPECT_EQ(sendData(run.port, block(1)), '0');
    EXPECT_EQ(run.finish(), 0) << run.sim.errorOutput();
    EXPECT_NE(run.sim.errorOutput().find("watchdog resets: 0"), std::string::npos) << run.sim.errorOutput();
}

TEST(SimPty, AStuckBitMakesTheBlockFailAndAHostAtTheWrongRateIsGarbled) {
    SimRun run;
    run.start({"--fast", "--stuck-bit=0x40:0"});
    run.boot(57600);
    EXPECT_EQ(sendAddress(run.port, 0x40), '0');
    EXPECT_EQ(sendData(run.port, std::vector<uint8_t>(FLASH_BLOCK_SIZE, 0x00)), 'E');
    // The host leaves its rate: the chip no longer understands it.
    run.port.setBaud(19200);
    EXPECT_NE(sendAddress(run.port, 0x80), '0');
    EXPECT_EQ(run.finish(), 0) << "a block that fails to verify is not the program's fault";
    EXPECT_NE(run.sim.errorOutput().find("most pulses for one block: 1000"), std::string::npos)
        << run.sim.errorOutput();
}

// A program that polls SSR1 but never takes the byte from RDR1 meets the
// overrun of the next one: it missed a byte, and the run is not clean.
TEST(SimPty, AnOverrunThatTheProgramMeetsEndsTheRunWithStatusOne) {
    // Interrupt mask 15, then read SSR1 for ever:
    //   mov #-16,r0; extu.b r0,r0; ldc r0,sr; mov.l ssr1,r1
    //   loop: mov.b @r1,r0; bra loop; nop; nop; ssr1: .long 0xFFFF81B4
    const std::vector<uint8_t> program = {0xE0, 0xF0, 0x60, 0x0C, 0x40, 0x0E, 0xD1, 0x02, 0x60, 0x10,
                                          0xAF, 0xFD, 0x00, 0x09, 0x00, 0x09, 0xFF, 0xFF, 0x81, 0xB4};
    SimRun run;
    run.start({"--fast"});
    std::string error;
    ASSERT_TRUE(bootUpload(run.port, program.data(), program.size(), error)) << error;
    ASSERT_TRUE(run.port.write({0x41, 0x42}));
    EXPECT_EQ(run.finish(), 1) << run.sim.errorOutput();
    const testsupport::SimSummary summary = run.sim.summary();
    EXPECT_EQ(summary.count("SCI1 overruns "), 1) << summary.text();
    EXPECT_EQ(summary.count("violations: "), 0) << summary.text();
    EXPECT_TRUE(summary.has("result: FAULTY")) << summary.text();
}

// Small programs that break the chip's rules: the run must end with status 1.
TEST(SimPty, AFaultyProgramEndsTheRunWithStatusOne) {
    const std::string kStackWriteReport = strprintf("writes at or above 0x%08X: 1", WRITE_PROGRAM_STACK_TOP);
    struct Case {
        const char *name;
        std::vector<uint8_t> program;
        const char *report;
        const char *option = nullptr;  // beside --fast
    } cases[] = {
        {"illegal instruction", {0xFF, 0xFF}, "illegal"},
        // bra $ with a nop, never stopping the watchdog the firmware left running.
        {"watchdog left running", {0xAF, 0xFE, 0x00, 0x09}, "watchdog resets: 1", "--watchdog-at-entry=0"},
        // mov.l r0,@-r15 from the boot firmware's SP, then bra $ with a nop.
        {"stack write above the top", {0x2F, 0x06, 0xAF, 0xFE, 0x00, 0x09}, kStackWriteReport.c_str()},
        // mov #-1,r1; shll16 r1 (0xFFFF0000); mov.b @r1,r0: nothing there.
        {"unmodelled access",
         {0xE1, 0xFF, 0x41, 0x28, 0x60, 0x10, 0xAF, 0xFE, 0x00, 0x09},
         "unmodelled accesses: 1"},
    };
    for (const Case &c : cases) {
        SimRun run;
        std::vector<std::string> args = {"--fast"};
        if (c.option) args.push_back(c.option);
        run.start(args);
        std::string error;
        ASSERT_TRUE(bootUpload(run.port, c.program.data(), c.program.size(), error))
            << c.name << ": " << error;
        EXPECT_EQ(run.finish(), 1) << c.name;
        const std::string summary = run.sim.errorOutput();
        EXPECT_NE(summary.find(c.report), std::string::npos) << c.name << "\n" << summary;
        EXPECT_NE(summary.find("result: FAULTY"), std::string::npos) << c.name;
    }
}

// A host that writes the largest upload without waiting for its echoes and
// closes at once: at 19200 bit/s the bytes take over a second on the line,
// and the chip takes them all and starts the program. That one never waits
// (bra $ with a nop, then nops), so the run ends a simulated second after
// the last byte, and that is no fault of the program's.
TEST(SimPty, TheChipTakesWhatTheHostWroteBeforeTheCloseAndThenRunsASecondAtMost) {
    std::vector<uint8_t> upload = {WRITE_PROGRAM_MAX_SIZE >> 8, WRITE_PROGRAM_MAX_SIZE & 0xFF, 0xAF, 0xFE};
    while (upload.size() < 2 + WRITE_PROGRAM_MAX_SIZE) upload.insert(upload.end(), {0x00, 0x09});
    SimRun run;
    run.start({"--fast"});
    ASSERT_TRUE(run.port.write({0x00}));
    ASSERT_EQ(run.port.readByte(1000), 0x00);
    ASSERT_TRUE(run.port.write({0x55}));
    ASSERT_EQ(run.port.readByte(1000), 0xAA);
    ASSERT_TRUE(run.port.write(upload));
    EXPECT_EQ(run.finish(), 0) << run.sim.errorOutput();
    const testsupport::SimSummary summary = run.sim.summary();
    EXPECT_TRUE(summary.has(strprintf("program: started, %u bytes uploaded", WRITE_PROGRAM_MAX_SIZE)))
        << summary.text();
    const double lineSeconds = 10.0 * upload.size() / START_BAUD_RATE;
    EXPECT_GE(summary.number("summary ("), lineSeconds + 1.0) << summary.text();
    EXPECT_FALSE(summary.has("--max-seconds")) << summary.text();
}

// A host that opens the port and closes it without a word (a tool that
// refuses its settings before it sends) ends the run at once, long before
// --max-seconds, and the untouched chip is a clean run.
TEST(SimPty, AHostThatClosesWithoutAWordEndsTheRun) {
    SimRun run;
    run.start({"--fast"});
    EXPECT_EQ(run.finish(), 0) << run.sim.errorOutput();
    EXPECT_EQ(run.sim.errorOutput().find("--max-seconds"), std::string::npos) << run.sim.errorOutput();
}

// Fault positions count the opening run of 0x00 bytes as one byte, however
// many the host needed to match the bit rate: here byte 1 is the 0x55.
TEST(SimPty, ExtraMatchingZerosDoNotMoveAFaultPosition) {
    SimRun run;
    run.start({"--fast", "--damage-to-chip=1"});
    ASSERT_TRUE(run.port.write({0x00}));
    EXPECT_EQ(run.port.readByte(1000), 0x00);
    ASSERT_TRUE(run.port.write({0x00, 0x00, 0x55}));
    EXPECT_EQ(run.port.readByte(300), -1) << "the damaged 0x55 must not be answered";
    EXPECT_EQ(run.finish(), 0) << run.sim.errorOutput();
}

// The summary names the chip's timing settings, the seed of a random phase
// with them, so that a run can be repeated.
TEST(SimPty, TheSummaryNamesTheChipsSettings) {
    struct Case {
        std::vector<std::string> args;
        const char *line;
    } cases[] = {
        {{"--fast"}, "  chip: clock 28600000 Hz, access cycles worst, timer phase earliest\n"},
        {{"--fast", "--clock-hz=28570000", "--access-cycles=sheet", "--timer-phase=random",
          "--timer-seed=12"},
         "  chip: clock 28570000 Hz, access cycles sheet, timer phase random (seed 12)\n"},
    };
    for (const Case &c : cases) {
        SimRun run;
        run.start(c.args);
        EXPECT_EQ(run.finish(), 0) << run.sim.errorOutput();
        EXPECT_TRUE(run.sim.summary().has(c.line)) << run.sim.errorOutput();
    }
}
