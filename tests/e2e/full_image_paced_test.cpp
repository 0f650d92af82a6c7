// A whole 256 KB image on a paced line at the fastest write rate: 8192 blocks,
// each a frame that arrives while the program polls a few cycles a byte,
// then a block programmed while the line is quiet. Any byte the simulated
// chip skips or misses ends the run with a frame that gets no reply.
#include <gtest/gtest.h>

#include "e2e_harness.h"

using namespace e2e;

TEST(PacedFullImage, AWhole256KilobyteImageIsWrittenExactlyAt115200) {
    Workspace ws;
    SrecLayout layout;
    layout.pieces = {{0x0000, kFlashSize}};
    layout.addressLength = 3;
    layout.lineBytes = 32;
    layout.seed = 21;
    std::string error;
    const std::string file = makeSrecFile(ws, "full_256k.mot", layout, error);
    ASSERT_FALSE(file.empty()) << error;
    RunSetup setup{file, {"--baudrate=115200"}, {}, true, 150};
    setup.simSeconds = 180;
    const RunResult r = runWrite(ws, "full_256k", setup);
    EXPECT_EQ(writeProblems(r, file), "");
    EXPECT_EQ(r.summary().count("blocks programmed: "), static_cast<int64_t>(kFlashSize / kBlockSize))
        << r.simErr;
    EXPECT_EQ(r.summary().count("SCI1 overruns "), 0) << r.simErr;
}
