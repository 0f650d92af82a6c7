// The real zolvane writes files into zolvane-sim, which runs the real write
// program; the flash must then hold exactly the file. Unpaced line: these
// runs are about the data, not the timing.
#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "test_files.h"

using namespace e2e;

TEST(WriteFiles, TheSampleProgramIsWrittenExactly) {
    Workspace ws;
    const std::string file = sourcePath("examples/sample.mot");
    const RunResult r = runWrite(ws, "sample", {file, {}, {}, false});
    EXPECT_EQ(writeProblems(r, file), "");
    EXPECT_EQ(r.toolErr.rfind("check " + file + " format ... O.K.\nsend write program ... O.K.\n\r0.0 % complete. ", 0),
              0u)
        << r.toolErr.substr(0, 200);
}

class GeneratedFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(GeneratedFile, IsWrittenExactly) {
    Workspace ws;
    std::string error;
    const std::string file = makeSrecFile(ws, std::string(GetParam().name) + ".mot", GetParam().layout, error);
    ASSERT_FALSE(file.empty()) << error;
    const RunResult r = runWrite(ws, GetParam().name, {file, {}, {}, false, 120});
    EXPECT_EQ(writeProblems(r, file), "");
}

INSTANTIATE_TEST_SUITE_P(Srecord, GeneratedFile, ::testing::ValuesIn(generatedFiles()),
                         [](const ::testing::TestParamInfo<FileCase> &info) { return std::string(info.param.name); });

// The tool's own rules, enforced before the port is touched: the simulated
// chip sees no byte and its flash stays erased.
TEST(WriteFiles, FilesTheToolRefusesLeaveTheChipUntouched) {
    struct Case {
        const char *name;
        const char *lines;
        const char *reason;
    } cases[] = {
        {"beyond the flash", "S214040000000102030405060708090A0B0C0D0E0F6F\n", "S-format address out of flash."},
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
        EXPECT_EQ(summaryValue(r.simErr, "line: "), 0) << "no byte reached the chip\n" << r.simErr;
        EXPECT_EQ(r.flash, std::vector<uint8_t>(kFlashSize, 0xFF)) << c.name;
    }
}
