// Runs on a line paced like a real one: each byte takes its ten bit times and
// the chip runs in real time, so the host's per-byte time-outs meet real
// waits (the erase, the programming of a block, the gaps of the echo).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>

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
    // At two rates the simulator sleeps as soon as it has answered, so that
    // both of its ways to wait for the host's next frame are run.
    const std::vector<std::string> simArgs = baud == 9600 || baud == 57600
                                                 ? std::vector<std::string>{"--stay-awake-us=0"}
                                                 : std::vector<std::string>{};
    const RunResult r =
        runWrite(ws, "paced", {file, {"--baudrate=" + std::to_string(baud)}, simArgs, true, 60});
    EXPECT_EQ(writeProblems(r, file), "");
}

INSTANTIATE_TEST_SUITE_P(WriteRates, PacedRate,
                         ::testing::Values(9600, 19200, 38400, 57600, 115200, 230400, 460800),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::to_string(info.param);
                         });

// A slow adapter needs the real clock too. (The erase waits have their own
// test program, paced_erase_test.cpp.)

TEST(PacedFaults, AnAdapterThatAddsAFewMillisecondsIsTolerated) {
    Workspace ws;
    const std::string file = sourcePath("examples/sample.mot");
    const RunResult r = runWrite(ws, "latency", {file, {"--baudrate=57600"}, {"--latency-ms=4"}, true, 60});
    EXPECT_EQ(writeProblems(r, file), "");
}

// Ctrl+C (or a SIGTERM) in the middle of the stream ends zolvane as the signal
// does, with a word of what it leaves on the chip, and leaves the port as it
// was found: here cooked and echoing at 9600, against the raw line at the
// chip's 55859 bit/s of the write.
TEST(PacedSignals, AWriteEndedBySigintOrSigtermLeavesThePortAsFound) {
    for (int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signalNumber));
        Workspace ws;
        std::string error;
        SrecLayout layout;
        // 64 KB take about 12 s at 57600 baud: the signal comes long before the
        // end, however late a busy machine lets the test see the progress.
        layout.pieces = {{0x1000, 65536}};
        const std::string file = makeSrecFile(ws, "long.mot", layout, error);
        ASSERT_FALSE(file.empty()) << error;
        WriteRun run(ws, "signalled", {file, {"--baudrate=57600"}, {}, true, 60});
        ASSERT_TRUE(run.startSim(error)) << error;
        // A slave of the test's own: the line stays up for reading it back.
        const int line = ::open(run.ptyPath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(line, 0);
        termios found{};
        ASSERT_EQ(tcgetattr(line, &found), 0);
        found.c_lflag |= ICANON | ECHO;
        cfsetispeed(&found, B9600);
        cfsetospeed(&found, B9600);
        ASSERT_EQ(tcsetattr(line, TCSANOW, &found), 0);
        ASSERT_TRUE(run.startTool(error)) << error;

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (run.tool().err().find("\r1.") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        run.tool().sendSignal(signalNumber);
        const RunResult r = run.finish([&] {
            termios left{};
            EXPECT_EQ(tcgetattr(line, &left), 0);
            EXPECT_EQ(cfgetospeed(&left), speed_t(B9600));
            EXPECT_EQ(left.c_lflag & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
            EXPECT_EQ(left.c_iflag, found.c_iflag);
            EXPECT_EQ(left.c_oflag, found.c_oflag);
            EXPECT_EQ(left.c_cflag, found.c_cflag);
            ::close(line);
        });
        EXPECT_EQ(r.toolSignal, signalNumber) << describe(r);
        EXPECT_EQ(r.toolOut, "");
        // A progress line, cut off by the signal, then the notice on a line of its own.
        const std::string notice =
            "\nzolvane: interrupted; the chip's flash is erased and partly written: reset the board into "
            "boot "
            "mode and write again.\n";
        ASSERT_GT(r.toolErr.size(), notice.size()) << r.toolErr;
        EXPECT_EQ(r.toolErr.substr(r.toolErr.size() - notice.size()), notice) << r.toolErr;
        const size_t last = r.toolErr.rfind('\r');
        ASSERT_NE(last, std::string::npos) << r.toolErr;
        EXPECT_NE(r.toolErr.find(" % complete. ", last), std::string::npos) << r.toolErr.substr(last);
        EXPECT_EQ(r.toolErr.find('\n', last), r.toolErr.size() - notice.size()) << r.toolErr.substr(last);
    }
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
