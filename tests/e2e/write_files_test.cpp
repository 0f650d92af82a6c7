// The real zolvane writes files into zolvane-sim, which runs the real write
// program; the flash must then hold exactly the file. Unpaced line: these
// runs are about the data, not the timing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "e2e_harness.h"
#include "test_files.h"

using namespace e2e;

TEST(WriteFiles, TheSampleProgramIsWrittenExactly) {
    Workspace ws;
    const std::string file = sourcePath("examples/sample.mot");
    const RunResult r = runWrite(ws, "sample", {file, {}, {}, false});
    EXPECT_EQ(writeProblems(r, file), "");
    EXPECT_EQ(r.toolErr.rfind(
                  "check " + file + " format ... O.K.\nsend write program ... O.K.\n\r0.0 % complete. ", 0),
              0u)
        << r.toolErr.substr(0, 200);
}

class GeneratedFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(GeneratedFile, IsWrittenExactly) {
    Workspace ws;
    std::string error;
    const std::string file =
        makeSrecFile(ws, std::string(GetParam().name) + ".mot", GetParam().layout, error);
    ASSERT_FALSE(file.empty()) << error;
    const RunResult r = runWrite(ws, GetParam().name, {file, {}, {}, false, 120});
    EXPECT_EQ(writeProblems(r, file), "");
}

INSTANTIATE_TEST_SUITE_P(Srecord, GeneratedFile, ::testing::ValuesIn(generatedFiles()),
                         [](const ::testing::TestParamInfo<FileCase> &info) {
                             return std::string(info.param.name);
                         });

// A program padded with 0xFF, as srec_cat -fill makes it, into a flash that
// held another program: the blocks of 0xFF are not sent, and stay as the
// erase left them; the block after them is addressed anew. A block that the
// file gives only in part as 0xFF is sent, 0x00 in the rest.
TEST(WriteFiles, BlocksOfFFAreLeftErasedEvenOverAnOlderProgram) {
    Workspace ws;
    std::vector<uint8_t> image = patternBytes(0x2040, 31);
    std::fill(image.begin() + 0x100, image.begin() + 0x2000, 0xFF);
    const std::string imagePath = ws.path("padded.bin"), partPath = ws.path("part.bin");
    const std::string older = ws.path("older.bin"), file = ws.path("padded.mot");
    const std::vector<uint8_t> part(16, 0xFF), olderFlash = patternBytes(kFlashSize, 32);
    ASSERT_TRUE(writeBinary(imagePath, image));
    ASSERT_TRUE(writeBinary(partPath, part));
    ASSERT_TRUE(writeBinary(older, olderFlash));
    std::string error;
    ASSERT_TRUE(runCommand(ws,
                           {srecCatPath(), imagePath, "-binary", partPath, "-binary", "-offset", "0x3010",
                            "-o", file, "-address-length=3", "-obs=32"},
                           error))
        << error;
    const RunResult r = runWrite(ws, "padded", {file, {}, {"--preload=" + older}, false, 60});
    EXPECT_EQ(writeProblems(r, file), "");
    // 8 blocks of data, 248 of 0xFF, 2 of data, and the one given in part.
    EXPECT_EQ(r.summary().count("blocks programmed: "), 11) << r.simErr;
}

// The tool's own rules, enforced before the port is touched: the simulated
// chip sees no byte and its flash stays erased.
TEST(WriteFiles, FilesTheToolRefusesLeaveTheChipUntouched) {
    struct Case {
        const char *name;
        const char *lines;
        const char *reason;
    } cases[] = {
        {"beyond the flash", "S214040000000102030405060708090A0B0C0D0E0F6F\n",
         "S-format address out of flash."},
        {"back into a sent block",
         "S1130040000102030405060708090A0B0C0D0E0F34\nS1130000000102030405060708090A0B0C0D0E0F74\n",
         "S-format address decrease."},
    };
    for (const Case &c : cases) {
        Workspace ws;
        const std::string file = ws.path("refused.mot");
        FILE *f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(c.lines, f);
        std::fclose(f);
        // The simulator waits 2 s for a host that never comes.
        const RunResult r = runWrite(ws, "refused", {file, {}, {}, false, 10, 2});
        EXPECT_EQ(r.toolStatus, 1) << c.name << "\n" << describe(r);
        EXPECT_NE(r.toolOut.find("fail!\n" + file + ": "), std::string::npos) << c.name << "\n" << r.toolOut;
        EXPECT_NE(r.toolOut.find(c.reason), std::string::npos) << c.name << "\n" << r.toolOut;
        EXPECT_EQ(r.summary().count("line: "), 0) << "no byte reached the chip\n" << r.simErr;
        EXPECT_EQ(r.flash, std::vector<uint8_t>(kFlashSize, 0xFF)) << c.name;
    }
}

// The check keeps the bytes it read and the stream sends those: a FIFO with
// one writer, as process substitution gives, is read once and written exactly.
TEST(WriteFiles, AFifoIsReadOnceAndWrittenExactly) {
    Workspace ws;
    std::string error;
    SrecLayout layout;
    layout.pieces = {{0x0000, 0x1000}, {0x20000, 0x400}};
    const std::string file = makeSrecFile(ws, "source.mot", layout, error);
    ASSERT_FALSE(file.empty()) << error;
    std::ifstream source(file, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    const std::string fifo = ws.path("fifo.mot");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // The writer offers the file once; a second open of the FIFO by the tool
    // would wait for ever. Nonblocking opens, so that the writer never hangs the test.
    std::signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        int fd = -1;
        while (!stop && (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (fd < 0) return;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        for (size_t done = 0; done < content.size();) {
            const ssize_t n = write(fd, content.data() + done, content.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fd);
    });
    const RunResult r = runWrite(ws, "fifo", {fifo, {}, {}, false, 30});
    stop = true;
    feeder.join();
    EXPECT_EQ(writeProblems(r, file), "");
}
