// The boot firmware's erase on a paced line: the host's wait for the erase
// end meets the chip's erase time in real time. Long runs (up to 35 s each),
// kept apart from the other paced runs so that they can be left out.
#include <gtest/gtest.h>

#include "e2e_harness.h"

using namespace e2e;

// The boot firmware's erase takes wall-clock time the host has to wait out:
// a chip that holds a program takes about 1.5 s, a slow one many seconds.
// The host waits 30 s for the erase end; the cases keep 5 s or more from
// that limit, so that a loaded machine cannot tip them.
TEST(PacedErase, AChipHoldingAnOlderProgramIsErasedAndWritten) {
    Workspace ws;
    const std::string file = sourcePath("examples/sample.mot");
    const RunResult r = runWrite(ws, "older_program", {file, {}, {"--preload=" + file}, true, 60});
    EXPECT_EQ(writeProblems(r, file), "");
    EXPECT_NE(r.simErr.find("erase 1500 ms"), std::string::npos) << r.simErr;
}

TEST(PacedErase, AnEraseOf25SecondsIsWaitedFor) {
    Workspace ws;
    const std::string file = sourcePath("examples/sample.mot");
    const RunResult r = runWrite(ws, "erase_25s", {file, {}, {"--erase-ms=25000"}, true, 90});
    EXPECT_EQ(writeProblems(r, file), "");
}

TEST(PacedErase, AnEraseLongerThanTheHostWaitsFails) {
    Workspace ws;
    const std::string file = sourcePath("examples/sample.mot");
    const RunResult r = runWrite(ws, "erase_35s", {file, {}, {"--erase-ms=35000"}, true, 90});
    EXPECT_EQ(r.toolStatus, 1) << describe(r);
    EXPECT_EQ(r.toolOut, "fail: ? 00A\n");
    EXPECT_NE(r.toolErr.find("erase fail?\n"), std::string::npos) << r.toolErr;
    EXPECT_EQ(r.simStatus, 0) << r.simErr;
}
