// zolvane-sim as a whole: boot, the real write program and a few frames
// through its pseudo-terminal, the flash checked in the dump.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "sim_client.h"
#include "write_program_image.h"

using namespace simclient;

namespace {

std::vector<uint8_t> block(uint8_t seed) {
    std::vector<uint8_t> b(32);
    for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(seed + i * 3);
    return b;
}

std::vector<uint8_t> readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct SimRun {
    SimProcess sim;
    Port port;
    std::string dump = "/tmp/zolvane-sim-test-" + std::to_string(getpid()) + ".bin";

    ~SimRun() { unlink(dump.c_str()); }
    void start(std::vector<std::string> args) {
        args.push_back("--dump=" + dump);
        args.push_back("--max-seconds=20");
        std::string error;
        ASSERT_TRUE(sim.start(ZOLVANE_SIM, args, error)) << error;
        ASSERT_TRUE(port.open(sim.ptyPath(), 19200, error)) << error;
    }
    void boot(int baud) {
        std::string error;
        ASSERT_TRUE(bootUpload(port, WriteProgramImage, WriteProgramImageSize, error))
            << error << sim.errorOutput();
        ASSERT_TRUE(startWriting(port, baud, error)) << error << sim.errorOutput();
    }
    int finish() {
        port.close();
        return sim.wait();
    }
};

}  // namespace

TEST(SimPty, WritesBlocksWithTheRealWriteProgram) {
    SimRun run;
    run.start({"--fast"});
    run.boot(115200);
    EXPECT_EQ(sendData(run.port, block(1)), '0') << "the first block goes to address 0";
    EXPECT_EQ(sendAddress(run.port, 0x20000), '0');
    EXPECT_EQ(sendData(run.port, block(2)), '0');
    EXPECT_EQ(sendData(run.port, block(3)), '0');
    std::vector<uint8_t> bad = frame('D', block(4));
    bad.back() ^= 0xFF;
    run.port.write(bad);
    EXPECT_EQ(run.port.readByte(100), -1) << "a data frame with a wrong checksum gets no reply";
    EXPECT_EQ(run.finish(), 0) << run.sim.errorOutput();

    const std::vector<uint8_t> flash = readFile(run.dump);
    ASSERT_EQ(flash.size(), 0x40000u);
    EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + 32, block(1).begin()));
    EXPECT_TRUE(std::equal(flash.begin() + 0x20000, flash.begin() + 0x20020, block(2).begin()));
    EXPECT_TRUE(std::equal(flash.begin() + 0x20020, flash.begin() + 0x20040, block(3).begin()));
    EXPECT_TRUE(
        std::all_of(flash.begin() + 32, flash.begin() + 0x20000, [](uint8_t b) { return b == 0xFF; }));
    const std::string summary = run.sim.errorOutput();
    EXPECT_NE(summary.find("blocks programmed: 3"), std::string::npos) << summary;
    EXPECT_NE(summary.find("result: clean"), std::string::npos) << summary;
    // The write program's timing as the chip would run it: the pulse in its
    // window, the guarded stretch well inside the watchdog's 573 us, and
    // interrupts masked before SCI1 is touched.
    double shortest = 0, longest = 0, guarded = 0;
    const size_t timing = summary.find("timing: ");
    ASSERT_NE(timing, std::string::npos) << summary;
    ASSERT_EQ(std::sscanf(summary.c_str() + timing,
                          "timing: program pulses %lf to %lf us, longest guarded stretch %lf", &shortest,
                          &longest, &guarded),
              3)
        << summary;
    EXPECT_GE(shortest, 200.0);
    EXPECT_LE(longest, 205.0);
    EXPECT_LT(guarded, 0.75 * 573.0);
    EXPECT_NE(summary.find("interrupt mask at the first SCI1 access 15"), std::string::npos) << summary;
}

// The line swallows the second data frame and answers '0' for it: every
// reply is '0', yet the third block sits where the second belongs and the
// last place stays erased. Only a check of the flash can tell.
TEST(SimPty, ASwallowedDataFrameMisplacesTheBlocksBehindIt) {
    SimRun run;
    run.start({"--fast", "--swallow-data-frame=1"});
    run.boot(115200);
    for (uint8_t seed : {1, 2, 3}) EXPECT_EQ(sendData(run.port, block(seed)), '0') << int(seed);
    EXPECT_EQ(run.finish(), 0) << run.sim.errorOutput();
    const std::vector<uint8_t> flash = readFile(run.dump);
    ASSERT_EQ(flash.size(), 0x40000u);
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
    EXPECT_EQ(sendData(run.port, std::vector<uint8_t>(32, 0x00)), 'E');
    // The host leaves its rate: the chip no longer understands it.
    run.port.setBaud(19200);
    EXPECT_NE(sendAddress(run.port, 0x80), '0');
    EXPECT_EQ(run.finish(), 0) << "a block that fails to verify is not the program's fault";
    EXPECT_NE(run.sim.errorOutput().find("most pulses for one block: 1000"), std::string::npos)
        << run.sim.errorOutput();
}

// A host that sends the next frame before the reply overruns the receiver
// while the block is programmed: the program misses a byte, and the run is
// not clean. (The stuck bit keeps the block busy for 1000 pulses, far longer
// than the simulator takes to see the second frame.)
TEST(SimPty, AnOverrunThatTheProgramMeetsEndsTheRunWithStatusOne) {
    SimRun run;
    run.start({"--fast", "--stuck-bit=0x0:1"});
    run.boot(115200);
    std::vector<uint8_t> twoFrames = frame('D', block(1));  // 0x01 at 0: bit 1 must go to 0
    const std::vector<uint8_t> second = frame('D', block(2));
    twoFrames.insert(twoFrames.end(), second.begin(), second.end());
    ASSERT_TRUE(run.port.write(twoFrames));
    EXPECT_EQ(run.port.readByte(2000), 'E');
    // The program drops the overrun and reads the rest of the second frame as
    // commands; give it the time to answer them.
    run.port.read(40, 100);
    EXPECT_EQ(run.finish(), 1) << run.sim.errorOutput();
    const std::string summary = run.sim.errorOutput();
    EXPECT_NE(summary.find("SCI1 overruns 1, "), std::string::npos) << summary;
    EXPECT_NE(summary.find("violations: 0 "), std::string::npos) << summary;
    EXPECT_NE(summary.find("result: FAULTY"), std::string::npos) << summary;
}

// Small programs that break the chip's rules: the run must end with status 1.
TEST(SimPty, AFaultyProgramEndsTheRunWithStatusOne) {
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
        {"stack write above the top",
         {0x2F, 0x06, 0xAF, 0xFE, 0x00, 0x09},
         "writes at or above 0xFFFFF7F0: 1"},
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
        usleep(50000);
        EXPECT_EQ(run.finish(), 1) << c.name;
        const std::string summary = run.sim.errorOutput();
        EXPECT_NE(summary.find(c.report), std::string::npos) << c.name << "\n" << summary;
        EXPECT_NE(summary.find("result: FAULTY"), std::string::npos) << c.name;
    }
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
