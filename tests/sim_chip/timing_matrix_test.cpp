// The write program's deadlines at the two ends of what the chip may do: the
// most costly access model, with the shortest program pulse the board can
// give (the timer's earliest flag at the fastest clock) and the longest (its
// latest flag at the slowest clock). A 64 KB write at 460800 on a line paced
// in real time must be clean in both, every pulse 200.3 to 204.7 us (200 to
// 205 with 10 cycles to spare), and no received byte may wait more than 520
// of its 640 cycles.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "e2e_harness.h"

using namespace e2e;

namespace {

struct Corner {
    const char *name;
    const char *phase;
    const char *clockHz;
};

void PrintTo(const Corner &c, std::ostream *os) { *os << c.name; }

class TimingCorner : public ::testing::TestWithParam<Corner> {};

}  // namespace

TEST_P(TimingCorner, A64KilobyteWriteAt460800KeepsEveryDeadline) {
    const Corner &c = GetParam();
    Workspace ws;
    SrecLayout layout;
    layout.pieces = {{0x0000, 0x10000}};
    layout.seed = 41;
    std::string error;
    const std::string file = makeSrecFile(ws, "64k.mot", layout, error);
    ASSERT_FALSE(file.empty()) << error;
    const std::vector<std::string> simArgs = {"--access-cycles=worst",
                                              std::string("--timer-phase=") + c.phase,
                                              std::string("--clock-hz=") + c.clockHz};
    const RunResult r = runWrite(ws, c.name, {file, {"--baudrate=460800"}, simArgs, true, 60});
    EXPECT_EQ(writeProblems(r, file), "");
    const SimSummary s = r.summary();
    EXPECT_TRUE(
        s.has(std::string("chip: clock ") + c.clockHz + " Hz, access cycles worst, timer phase " + c.phase))
        << r.simErr;
    const double shortest = s.number("program pulses ");
    const double longest = s.from("program pulses ").number(" to ");
    EXPECT_GE(shortest, 200.3) << r.simErr;
    EXPECT_LE(longest, 204.7) << r.simErr;
    const int64_t waited = s.count("reception: longest a received byte waited ");
    EXPECT_GE(waited, 0) << r.simErr;
    EXPECT_LE(waited, 520) << r.simErr;
}

INSTANTIATE_TEST_SUITE_P(Worst, TimingCorner,
                         ::testing::Values(Corner{"shortest_pulse", "earliest", "28720000"},
                                           Corner{"longest_pulse", "latest", "28570000"}),
                         [](const ::testing::TestParamInfo<Corner> &info) {
                             return std::string(info.param.name);
                         });
