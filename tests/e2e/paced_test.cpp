// Runs on a line paced like a real one: each byte takes its ten bit times and
// the chip runs in real time, so the host's per-byte time-outs meet real
// waits (the erase, the programming of a block, the gaps of the echo).
#include <gtest/gtest.h>

#include <memory>

#include "e2e_harness.h"
#include "test_files.h"

using namespace e2e;

class PacedRate : public ::testing::TestWithParam<int> {};

TEST_P(PacedRate, AFewKilobytesAreWrittenExactly) {
    const int baud = GetParam();
    Workspace ws;
    std::string error;
    const std::string file = makeSrecFile(ws, "few_kb.mot", fewKilobytes(baud % 7), error);
    ASSERT_FALSE(file.empty()) << error;
    const RunResult r = runWrite(ws, "paced", {file, {"--baudrate=" + std::to_string(baud)}, {}, true, 60});
    EXPECT_EQ(writeProblems(r, file), "");
}

INSTANTIATE_TEST_SUITE_P(WriteRates, PacedRate, ::testing::Values(9600, 19200, 38400, 57600, 115200),
                         [](const ::testing::TestParamInfo<int> &info) { return std::to_string(info.param); });

// A slow adapter needs the real clock too. (The erase waits have their own
// test program, paced_erase_test.cpp.)

TEST(PacedFaults, AnAdapterThatAddsAFewMillisecondsIsTolerated) {
    Workspace ws;
    const std::string file = sourcePath("examples/sample.mot");
    const RunResult r = runWrite(ws, "latency", {file, {"--baudrate=57600"}, {"--latency-ms=4"}, true, 60});
    EXPECT_EQ(writeProblems(r, file), "");
}

// A production line: four boards written at once, each by its own zolvane.
TEST(PacedParallel, FourPairsAtOnceAllWriteTheirFiles) {
    Workspace ws;
    std::vector<std::string> files;
    std::vector<std::unique_ptr<WriteRun>> runs;
    for (int i = 0; i < 4; ++i) {
        std::string error;
        files.push_back(makeSrecFile(ws, "board" + std::to_string(i) + ".mot", fewKilobytes(i), error));
        ASSERT_FALSE(files.back().empty()) << error;
        runs.push_back(std::make_unique<WriteRun>(ws, "board" + std::to_string(i),
                                                  RunSetup{files.back(), {}, {}, true, 60}));
        ASSERT_TRUE(runs.back()->start(error)) << error;
    }
    for (int i = 0; i < 4; ++i) {
        const RunResult r = runs[i]->finish();
        EXPECT_EQ(writeProblems(r, files[i]), "") << "board " << i;
    }
}
