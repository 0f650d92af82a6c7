#include "srecord_file.h"
#include "srec_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr uint32_t kFlashEnd = 0x3FFFF;

// A well-formed line of type 1, 2 or 3 (or 0, 5, 7, 8, 9) with n data bytes.
std::string line(char type, uint32_t address, size_t n = 16, uint8_t fill = 0x11) {
    return srecLine(type, address, std::vector<uint8_t>(n, fill)) + "\n";
}

const std::string kHeader = "S00600004844521B\n";
const std::string kEnd = "S9030000FC\n";

class SRecordFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/srecord_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string write(const std::string &content, const std::string &name = "data.mot") {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string dir_;
};

struct ReadCase {
    const char *name;
    std::string content;
    bool ok;
    const char *error;  // last error after the read
    uint32_t count;
};

void expectRead(SRecordFile &file, const ReadCase &c) {
    EXPECT_EQ(file.read(nullptr, nullptr), c.ok) << c.name;
    EXPECT_STREQ(file.lastError(), c.error) << c.name;
    EXPECT_EQ(file.recordCount(), c.count) << c.name;
}

TEST_F(SRecordFileTest, FileRulesWithoutWindow) {
    const ReadCase cases[] = {
        {"empty file", "", true, "no error.", 0},
        {"blank lines only", "\n\n\r\n", true, "no error.", 0},
        {"header, data, end", kHeader + line('1', 0) + line('1', 0x10) + kEnd, true, "no error.", 4},
        {"CR LF line ends", "S00600004844521B\r\nS10510000102E7\r\n\r\nS9030000FC\r\n", true, "no error.", 3},
        {"last line without line end", kHeader + "S9030000FC", true, "no error.", 2},
        {"syntax error on the second line", kHeader + "S10510000102E8\n" + kEnd, false, "S-format syntax error.", 1},
        {"lower-case s", "s10510000102E7\n", false, "S-format syntax error.", 0},
        {"line ends inside its pairs", kHeader + "S1051000\n", false, "S-format syntax error.", 1},
        {"same address twice", line('1', 0x100) + line('1', 0x100), true, "no error.", 2},
        {"data address decreases", line('1', 0x100) + line('1', 0x0F0), false, "S-format address decrease.", 1},
        {"a header brings the order check back to 0", line('1', 0x100) + kHeader + line('1', 0x000), true, "no error.", 3},
        {"S5 count above the next address", line('5', 0x200, 0) + line('1', 0x100), false, "S-format address decrease.", 1},
        {"non-data records are not compared", line('1', 0x100) + line('8', 0x50, 0), true, "no error.", 2},
        {"non-digit type is a non-data record", line('1', 0x100) + "SX030000FC\n", true, "no error.", 2},
        {"data outside the flash pass without a window", line('1', 0x10) + line('3', 0xFFFFF000), true, "no error.", 2},
        {"records of 252 and 250 bytes", line('1', 0x1000, 252) + line('3', 0x1100, 250), true, "no error.", 2},
    };
    for (const ReadCase &c : cases) {
        SRecordFile file(write(c.content));
        expectRead(file, c);
    }
}

TEST_F(SRecordFileTest, FlashWindowAndBlockChecks) {
    const char *kOutOfFlash = "S-format address out of flash.";
    const char *kDecrease = "S-format address decrease.";
    const ReadCase cases[] = {
        {"first and last byte of the flash", line('1', 0) + line('3', kFlashEnd - 15) + kEnd, true, "no error.", 3},
        {"a record running past the flash end", line('3', kFlashEnd - 14), false, kOutOfFlash, 0},
        {"a record in on-chip RAM", kHeader + line('3', 0xFFFFF000), false, kOutOfFlash, 1},
        {"a record running past 0xFFFFFFFF", line('3', 0xFFFFFFF8), false, kOutOfFlash, 0},
        {"an empty data record outside the flash", line('1', 0) + line('3', 0x00100000, 0), true, "no error.", 2},
        {"long unaligned records in order", line('1', 0x0005, 40) + line('1', 0x002D, 200) + line('1', 0x00F5, 252), true, "no error.", 3},
        {"back into a block left by a long record", line('1', 0x0000, 40) + line('1', 0x0010, 8), false, kDecrease, 1},
        {"overlapping records within one block", line('1', 0x0000, 16) + line('1', 0x0004, 4), true, "no error.", 2},
        {"after a header, back to a sent block", line('1', 0x0000) + line('1', 0x0020) + kHeader + line('1', 0x0000), false, kDecrease, 3},
        {"after a header, back to the current block", line('1', 0x0000) + kHeader + line('1', 0x0010), true, "no error.", 3},
        {"after a header, to a block never sent", line('1', 0x0040) + kHeader + line('1', 0x0000), true, "no error.", 3},
        {"the block left when going back is sent", line('1', 0x0040) + kHeader + line('1', 0x0000) + line('1', 0x0040), false, kDecrease, 3},
        {"going back with a record that spans into the left block", line('1', 0x00A0) + kHeader + line('1', 0x0090, 32), false, kDecrease, 2},
        {"an empty data record moves no block", line('1', 0x0000) + line('1', 0x0100, 0) + kHeader + line('1', 0x0010), true, "no error.", 4},
        {"a data record of another block does", line('1', 0x0000) + line('1', 0x0100) + kHeader + line('1', 0x0010), false, kDecrease, 3},
    };
    for (const ReadCase &c : cases) {
        SRecordFile file(write(c.content));
        file.setDataWindow(0, kFlashEnd, 32);
        expectRead(file, c);
        // The writer's read with a handler meets the same verdict.
        int calls = 0;
        auto countCalls = [](const SRecord *, void *user) { return ++*static_cast<int *>(user) > 0; };
        EXPECT_EQ(file.read(countCalls, &calls), c.ok) << c.name;
        EXPECT_EQ(file.recordCount(), c.count) << c.name;
        EXPECT_EQ(calls, static_cast<int>(c.count)) << c.name;
    }
}

TEST_F(SRecordFileTest, SecondReadWithHandlerSeesEveryRecordInOrder) {
    SRecordFile file(write(kHeader + line('1', 0x0400, 16, 0xAB) + line('1', 0x1000, 252, 0xCD) + kEnd));
    file.setDataWindow(0, kFlashEnd, 32);
    ASSERT_TRUE(file.read(nullptr, nullptr));
    ASSERT_EQ(file.recordCount(), 4u);

    struct Seen { int type; uint32_t address; int length; uint8_t last; };
    std::vector<Seen> seen;
    auto collect = [](const SRecord *r, void *user) {
        static_cast<std::vector<Seen> *>(user)->push_back(
            {r->type, r->address, r->length, r->length > 0 ? r->data[r->length - 1] : uint8_t(0)});
        return true;
    };
    ASSERT_TRUE(file.read(collect, &seen));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].address, 0x0400u);
    EXPECT_EQ(seen[1].last, 0xAB);
    EXPECT_EQ(seen[2].type, 1);
    EXPECT_EQ(seen[2].length, 252);
    EXPECT_EQ(seen[2].last, 0xCD);
    EXPECT_EQ(file.recordCount(), 4u);
}

TEST_F(SRecordFileTest, HandlerStopsTheRead) {
    SRecordFile file(write(line('1', 0) + line('1', 0x10) + line('1', 0x20)));
    int calls = 0;
    auto stopAtSecond = [](const SRecord *, void *user) { return ++*static_cast<int *>(user) < 2; };
    EXPECT_FALSE(file.read(stopAtSecond, &calls));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(file.recordCount(), 1u);
    EXPECT_STREQ(file.lastError(), "no error.");
}

TEST_F(SRecordFileTest, ErrorsOfTheFileItself) {
    SRecordFile file(write(line('1', 0) + line('1', 0x10)));
    ASSERT_TRUE(file.read(nullptr, nullptr));
    ASSERT_EQ(file.recordCount(), 2u);

    // A missing file keeps the count of the read before.
    ASSERT_EQ(std::remove((dir_ + "/data.mot").c_str()), 0);
    EXPECT_FALSE(file.read(nullptr, nullptr));
    EXPECT_STREQ(file.lastError(), "No such file or directory");
    EXPECT_EQ(file.recordCount(), 2u);

    // A good read afterwards leaves the text of the failure.
    write(line('1', 0));
    EXPECT_TRUE(file.read(nullptr, nullptr));
    EXPECT_STREQ(file.lastError(), "No such file or directory");
    EXPECT_EQ(file.recordCount(), 1u);

    // A directory opens but fails to read.
    SRecordFile directory(dir_);
    EXPECT_FALSE(directory.read(nullptr, nullptr));
    EXPECT_STREQ(directory.lastError(), "Is a directory");
}

TEST_F(SRecordFileTest, LinesAcrossReadChunks) {
    // Lines cut at every place of the reader's 64 KiB chunks: a CR right before
    // the boundary and its LF after it, a line far longer than a chunk, and many lines.
    const size_t kChunk = 64 * 1024;
    std::string first = "S10510000102E7";
    first += std::string(kChunk - 1 - first.size(), ' ') + "\r\n";  // CR at the chunk's last byte
    std::string longLine = "S10510200102C7" + std::string(3 * kChunk, 'x') + "\n";
    std::string content = first + longLine + "\r\n";
    size_t lines = 2;
    for (uint32_t a = 0x2100; a < 0x2100 + 16 * 5000; a += 16, ++lines) content += line('3', a);
    content += "S9030000FC\r";  // last line without LF keeps its CR, which follows the checksum
    ++lines;
    SRecordFile file(write(content));
    file.setDataWindow(0, kFlashEnd, 32);
    EXPECT_TRUE(file.read(nullptr, nullptr)) << file.lastError();
    EXPECT_EQ(file.recordCount(), lines);

    SRecordFile onlyCr(write(std::string(kChunk - 1, '\n') + "\r\n" + "\r", "cr.mot"));
    EXPECT_FALSE(onlyCr.read(nullptr, nullptr));  // a lone CR at the very end is a line of its own
    EXPECT_STREQ(onlyCr.lastError(), "S-format syntax error.");
    EXPECT_EQ(onlyCr.recordCount(), 0u);
}

TEST_F(SRecordFileTest, SampleProgramPassesTheCheck) {
    SRecordFile file(ZOLVANE_SAMPLE_FILE);
    file.setDataWindow(0, kFlashEnd, 32);
    EXPECT_TRUE(file.read(nullptr, nullptr)) << file.lastError();
    EXPECT_GT(file.recordCount(), 3u);
}

}  // namespace
