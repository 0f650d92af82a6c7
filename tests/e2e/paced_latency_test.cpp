// A whole 256 KB image through an adapter that holds every reply back 16 ms,
// as the USB adapters' default latency timer does: the host keeps frames in
// flight up to what the chip's ring holds, and the chip takes them while it
// programs. About half a minute of real line time.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e_harness.h"
#include "wire_protocol.h"
#include "write_program_image.h"

using namespace e2e;

TEST(PacedLatency, AWhole256KilobyteImageIsWrittenExactlyThroughA16MillisecondAdapter) {
    Workspace ws;
    SrecLayout layout;
    layout.pieces = {{0x0000, kFlashSize}};
    layout.seed = 23;
    std::string error;
    const std::string file = makeSrecFile(ws, "full_256k.mot", layout, error);
    ASSERT_FALSE(file.empty()) << error;
    RunSetup setup{file, {"--baudrate=115200"}, {"--latency-ms=16"}, true, 150};
    setup.simSeconds = 180;
    const RunResult r = runWrite(ws, "latency_16ms", setup);
    EXPECT_EQ(writeProblems(r, file), "");
    const SimSummary summary = r.summary();
    EXPECT_EQ(summary.count("blocks programmed: "), static_cast<int64_t>(kFlashSize / kBlockSize))
        << r.simErr;
    EXPECT_EQ(summary.count("SCI1 overruns "), 0) << r.simErr;
    // The replies lag by more than the ring's worth of frames, and the host
    // never has more unread on the line than the ring holds, with its
    // confirmation of the rate; before the stream, the loader takes the
    // write program's upload frame as it comes, all of it sent at once.
    // (How far ahead it gets depends on how it is scheduled; that it fills
    // its window the writer's own tests show.)
    const int64_t uploadFrame = UPLOAD_SIZE_BYTES + WriteProgramImageSize + UPLOAD_CRC_BYTES;
    EXPECT_LE(summary.count("most bytes sent ahead of the program's reads "),
              std::max<int64_t>(RECEIVE_RING_SIZE, uploadFrame) + 1)
        << r.simErr;
}
