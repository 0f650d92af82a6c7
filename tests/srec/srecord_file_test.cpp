/*
 * Checks how SRecordFile reads and judges S-record files: line syntax, record counts, address
 * order, the flash window, conflicting data, endings, and unusual sources such as pipes and
 * devices. Most tests build record text with small helpers, put it in a temporary directory or a
 * pipe, and compare the verdict, error text and record count with a table. setDataWindow() comes
 * before the first read where flash rules are wanted; without it only the file rules apply. An
 * SRecordFile carries state from one read to the next: the bytes of a completed read and the text
 * of the last failure. The tables therefore take a new object for each case, while other tests
 * read one object repeatedly to check that state.
 */
#include "srecord_file.h"
#include "program_layout.h"
#include "srec_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// The last address inside the flash, not the one after it, because setDataWindow() is given an
// inclusive end: 16 bytes from kFlashEnd - 15 fit, 16 bytes from kFlashEnd - 14 do not.
constexpr uint32_t kFlashEnd = FLASH_BASE_ADDRESS + FLASH_SIZE - 1;

// A well-formed line of type 1, 2 or 3 (or 0, 5, 7, 8, 9) with n data bytes.
std::string line(char type, uint32_t address, size_t n = 16, uint8_t fill = 0x11) {
    // Every data byte has the same value, so overlapping records built with the same fill agree
    // and a case about addresses does not turn into a data conflict.
    return srecLine(type, address, std::vector<uint8_t>(n, fill)) + "\n";
}

// Both constants carry their own LF, so they can be joined to the output of line() directly; the
// checksum completes the byte sum to 0xFF, as in 03 + 00 + 00 + FC.
const std::string kHeader = "S00600004844521B\n";
const std::string kEnd = "S9030000FC\n";

// Gives each test its own directory, so files with the same default name from different tests
// never meet.
class SRecordFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the final name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/srecord_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string write(const std::string &content, const std::string &name = "data.mot") {
        std::string path = dir_ + "/" + name;
        // The stream is a temporary, flushed and closed at the end of this statement, so the file
        // is complete when the path is returned. Binary mode keeps CR and LF as given. Writing to
        // a name already in use truncates that file and replaces its content.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string dir_;
};

// One file content with the verdict expected from it; ok is the expected result of read() and of
// accepted() alike.
struct ReadCase {
    const char *name;
    std::string content;
    bool ok;
    const char *error;  // last error after the read
    // Records accepted by the read: on a failure those before the bad one, so a file whose second
    // record is bad gives 1. Blank lines do not count.
    uint32_t count;
};

// Does one read without a handler, then looks at the state it left. The chunk argument only labels
// the messages; the chunk size itself was fixed when the file object was made.
void expectRead(SRecordFile &file, const ReadCase &c, size_t chunk = kSRecordReadChunk) {
    EXPECT_EQ(file.read(nullptr, nullptr), c.ok) << c.name << ", chunks of " << chunk;
    EXPECT_STREQ(file.lastError(), c.error) << c.name << ", chunks of " << chunk;
    EXPECT_EQ(file.recordCount(), c.count) << c.name << ", chunks of " << chunk;
    EXPECT_EQ(file.accepted(), c.ok) << c.name << ", chunks of " << chunk;
}

// The verdict must not depend on where the reader's chunks end.
const size_t kChunkSizes[] = {1, 2, 3, 7, 64, kSRecordReadChunk};

// A count record of type 6: a 24-bit count in three bytes.
std::string s6(uint32_t count) { return srecLine('6', count, {}, 3) + "\n"; }

// Without a data window addresses are checked only for order. A record of another type is not
// compared itself, but its address field becomes the reference for the next data record: a header
// sets it to 0, and an S5 with count 3 makes data at 0x2 a decrease.
TEST_F(SRecordFileTest, FileRulesWithoutWindow) {
    const ReadCase cases[] = {
        {"empty file", "", true, "no error.", 0},
        {"blank lines only", "\n\n\r\n", true, "no error.", 0},
        {"header, data, end", kHeader + line('1', 0) + line('1', 0x10) + kEnd, true, "no error.", 4},
        {"CR LF line ends", "S00600004844521B\r\nS10510000102E7\r\n\r\nS9030000FC\r\n", true, "no error.", 3},
        {"last line without line end", kHeader + "S9030000FC", true, "no error.", 2},
        {"syntax error on the second line", kHeader + "S10510000102E8\n" + kEnd, false,
         "S-format syntax error.", 1},
        {"lower-case s", "s10510000102E7\n", false, "S-format syntax error.", 0},
        {"line ends inside its pairs", kHeader + "S1051000\n", false, "S-format syntax error.", 1},
        {"same address twice", line('1', 0x100) + line('1', 0x100), true, "no error.", 2},
        {"data address decreases", line('1', 0x100) + line('1', 0x0F0), false, "S-format address decrease.",
         1},
        {"a header brings the order check back to 0", line('1', 0x100) + kHeader + line('1', 0x000), true,
         "no error.", 3},
        {"S5 count above the next address",
         line('1', 0) + line('1', 0) + line('1', 0) + line('5', 3, 0) + line('1', 0x2), false,
         "S-format address decrease.", 4},
        {"non-data records are not compared", line('1', 0x100) + line('8', 0x50, 0), true, "no error.", 2},
        {"non-digit type is a non-data record", line('1', 0x100) + "SX030000FC\n", true, "no error.", 2},
        {"data outside the flash pass without a window", line('1', 0x10) + line('3', 0xFFFFF000), true,
         "no error.", 2},
        {"records of 252 and 250 bytes", line('1', 0x1000, 252) + line('3', 0x1100, 250), true, "no error.",
         2},
        // Line ends: LF, CR LF, and a CR that no LF follows.
        {"CR-only line ends", "S00600004844521B\rS10510000102E7\rS10510020304E1\rS9030000FC\r", true,
         "no error.", 4},
        {"CR CR LF", "S10510000102E7\r\r\nS9030000FC", true, "no error.", 2},
        {"lines of a lone CR are empty", "\r\r\n\r", true, "no error.", 0},
        {"CR-only ends find a bad record", "S10510000102E7\rS10510020304E2\r", false,
         "S-format syntax error.", 1},
        // After the checksum pair only blanks.
        {"blanks after the checksum", "S10510000102E7 \t \r\n", true, "no error.", 1},
        {"two records run together", "S10510000102E7S10510020304E1\n", false, "S-format syntax error.", 0},
        {"1100 spaces between two records", "S10510000102E7" + std::string(1100, ' ') + "S10510020304E1\n",
         false, "S-format syntax error.", 0},
        {"a count one short", kHeader + "S1041000AA41FF\n", false, "S-format syntax error.", 1},
        {"a line at the length limit", "S10510000102E7" + std::string(kSRecordLineMaxLength - 14, ' ') + "\n",
         true, "no error.", 1},
        {"a line past the length limit",
         "S10510000102E7" + std::string(kSRecordLineMaxLength - 13, ' ') + "\n", false,
         "S-format syntax error.", 0},
        {"a line past the length limit after a record",
         kHeader + "S10510000102E7" + std::string(kSRecordLineMaxLength - 13, ' ') + "\n", false,
         "S-format syntax error.", 1},
        {"a line past the limit at the end of the file",
         kHeader + "S10510000102E7" + std::string(kSRecordLineMaxLength, ' '), false,
         "S-format syntax error.", 1},
        {"a first character that is no S", kHeader + "\x01S10510000102E7\n", false, "S-format syntax error.",
         1},
        // A count record gives the number of data records before it.
        {"S5 with the count of the records before it",
         kHeader + line('1', 0) + line('1', 0x10) + line('5', 2, 0) + kEnd, true, "no error.", 5},
        {"S5 with a record lost", line('1', 0) + line('1', 0x10) + line('5', 3, 0) + kEnd, false,
         "S-format syntax error.", 2},
        {"S5 counting one too few", line('1', 0) + line('1', 0x10) + line('5', 1, 0), false,
         "S-format syntax error.", 2},
        {"S5 before any data record", kHeader + line('5', 0, 0) + line('1', 0), true, "no error.", 3},
        {"an S5 after each data record", line('1', 0) + line('5', 1, 0) + line('1', 0x10) + line('5', 2, 0),
         true, "no error.", 4},
        {"empty data records count too", line('1', 0) + line('1', 0x10, 0) + line('5', 2, 0), true,
         "no error.", 3},
        {"S6 with the count", line('1', 0) + line('2', 0x10) + line('3', 0x20) + s6(3), true, "no error.", 4},
        {"S6 with a record lost", line('1', 0) + line('1', 0x10) + s6(3), false, "S-format syntax error.", 2},
        {"S6 with a count above 255",
         [] {
             // 257 is 0x000101, so the count needs more than its lowest byte to match. The data
             // records are empty and share one address, which keeps the text short and the order
             // check quiet; with the S6 itself the file has 258 records.
             std::string text;
             for (int i = 0; i < 257; ++i) text += line('1', 0x10, 0);
             return text + s6(257);
         }(),
         true, "no error.", 258},
        {"S6 without its third count byte", line('1', 0) + srecLine('6', 1, {}, 2) + "\n", false,
         "S-format syntax error.", 1},
        // Refused on purpose, although other tools take them.
        {"a line starting with a blank", " S10510000102E7\n", false, "S-format syntax error.", 0},
    };
    for (const ReadCase &c : cases) {
        const std::string path = write(c.content);
        for (size_t chunk : kChunkSizes) {
            // A new object for each chunk size: a second read of the same object could come from
            // its kept copy and would show the error text of an earlier failure.
            SRecordFile file(path, chunk);
            expectRead(file, c, chunk);
        }
    }
}

// With a window, order is judged by 32-byte blocks. Forty bytes from 0x0000 end at 0x0027 in the
// second block, so a record at 0x0010 goes back and is refused, while an overlap inside the
// current block passes if the bytes agree. A header permits going back, but only to the current
// block or one not sent yet: after 0x00A0, a record at 0x0090 of 32 bytes fails because it reaches
// 0x00AF.
TEST_F(SRecordFileTest, FlashWindowAndBlockChecks) {
    const char *kOutOfFlash = "S-format address out of flash.";
    const char *kDecrease = "S-format address decrease.";
    const char *kConflict = "S-format data conflict.";
    const ReadCase cases[] = {
        {"first and last byte of the flash", line('1', 0) + line('3', kFlashEnd - 15) + kEnd, true,
         "no error.", 3},
        {"a record running past the flash end", line('3', kFlashEnd - 14), false, kOutOfFlash, 0},
        {"a record in on-chip RAM", kHeader + line('3', 0xFFFFF000), false, kOutOfFlash, 1},
        {"a record running past 0xFFFFFFFF", line('3', 0xFFFFFFF8), false, kOutOfFlash, 0},
        {"an empty data record outside the flash", line('1', 0) + line('3', 0x00100000, 0), true, "no error.",
         2},
        {"long unaligned records in order",
         line('1', 0x0005, 40) + line('1', 0x002D, 200) + line('1', 0x00F5, 252), true, "no error.", 3},
        {"back into a block left by a long record", line('1', 0x0000, 40) + line('1', 0x0010, 8), false,
         kDecrease, 1},
        {"overlapping records within one block", line('1', 0x0000, 16) + line('1', 0x0004, 4), true,
         "no error.", 2},
        {"after a header, back to a sent block",
         line('1', 0x0000) + line('1', 0x0020) + kHeader + line('1', 0x0000), false, kDecrease, 3},
        {"after a header, back to the current block", line('1', 0x0000) + kHeader + line('1', 0x0010), true,
         "no error.", 3},
        {"after a header, to a block never sent", line('1', 0x0040) + kHeader + line('1', 0x0000), true,
         "no error.", 3},
        {"the block left when going back is sent",
         line('1', 0x0040) + kHeader + line('1', 0x0000) + line('1', 0x0040), false, kDecrease, 3},
        {"going back with a record that spans into the left block",
         line('1', 0x00A0) + kHeader + line('1', 0x0090, 32), false, kDecrease, 2},
        {"an empty data record moves no block",
         line('1', 0x0000) + line('1', 0x0100, 0) + kHeader + line('1', 0x0010), true, "no error.", 4},
        {"a data record of another block does",
         line('1', 0x0000) + line('1', 0x0100) + kHeader + line('1', 0x0010), false, kDecrease, 3},
        // A byte given twice must keep its value.
        {"one byte given two values", "S10510000102E7\nS10510000103E6\n", false, kConflict, 1},
        {"the same values again", "S10510000102E7\nS10510000102E7\n", true, "no error.", 2},
        {"a conflict in a long record's last block",
         line('1', 0x0000, 100, 0x11) + line('1', 0x0063, 1, 0x12), false, kConflict, 1},
        {"an overlap that agrees, then one that does not",
         line('1', 0x0000, 16, 0x11) + line('1', 0x0008, 16, 0x11) + line('1', 0x0017, 2, 0x22), false,
         kConflict, 2},
        {"after a header, in the block still in hand",
         line('1', 0x0000, 8, 0x11) + kHeader + line('1', 0x0004, 1, 0x33), false, kConflict, 2},
        {"the same offset in the next block is another byte",
         line('1', 0x0000, 16, 0x11) + line('1', 0x0020, 16, 0x22), true, "no error.", 2},
        {"bytes next to each other do not conflict", line('1', 0x0000, 8, 0x11) + line('1', 0x0008, 8, 0x22),
         true, "no error.", 2},
    };
    for (const ReadCase &c : cases) {
        // Chunks of 5 bytes split every record over several reads, so the window checks are also
        // exercised on lines put together from pieces.
        SRecordFile file(write(c.content), 5);
        file.setDataWindow(0, kFlashEnd, 32);
        expectRead(file, c, 5);
        // The writer's read with a handler meets the same verdict.
        int calls = 0;
        // The incremented count is above 0 from the first call on, so this handler never stops the
        // read.
        auto countCalls = [](const SRecord *, void *user) { return ++*static_cast<int *>(user) > 0; };
        // After a refused first read no copy is kept, so this read opens the file again; after an
        // accepted one it goes over the copy. Both ways must end alike.
        EXPECT_EQ(file.read(countCalls, &calls), c.ok) << c.name;
        EXPECT_EQ(file.recordCount(), c.count) << c.name;
        // The handler sees just the accepted records: the one that fails a check is not handed to
        // it, or calls would be one higher than the count.
        EXPECT_EQ(calls, static_cast<int>(c.count)) << c.name;
    }

    // Blocks of more than 64 bytes keep what they were given another way.
    const ReadCase largeBlocks[] = {
        {"a conflict at byte 99 of a block", line('1', 0x0000, 100, 0x11) + line('1', 0x0063, 1, 0x12), false,
         kConflict, 1},
        {"the same values again", line('1', 0x0000, 100, 0x11) + line('1', 0x0010, 90, 0x11), true,
         "no error.", 2},
        {"a new block starts afresh",
         line('1', 0x0000, 16, 0x11) + line('1', 0x0100, 16, 0x22) + line('1', 0x0108, 8, 0x22), true,
         "no error.", 3},
    };
    for (const ReadCase &c : largeBlocks) {
        SRecordFile file(write(c.content), 5);
        // In a 256-byte block the 100-byte record stays within one block, so a later record at
        // 0x0010 is an overlap to compare. With blocks of 32 the same record would be a step back.
        file.setDataWindow(0, kFlashEnd, 256);
        expectRead(file, c, 5);
    }

    // Bytes that differ from each other: a byte given again is compared with
    // the byte at its own place in the block, not with the block's first.
    // 0x0000 holds 0xAA and 0x0001 holds 0xBB; the second record gives 0x0001 again.
    const std::string kTwoBytes = "S1050000AABB95\n";
    // Uses neighbouring bytes with different values. In the last case 0x0012 holds 0x03 and is
    // given 0x01, the value at 0x0010, so a comparison with the wrong place would miss the
    // conflict.
    const ReadCase unevenBytes[] = {
        {"0x0001 given 0xAA after 0xBB", kTwoBytes + "S1040001AA50\n", false, kConflict, 1},
        {"0x0001 given 0xBB again", kTwoBytes + "S1040001BB3F\n", true, "no error.", 2},
        {"deep in the block",
         srecLine('1', 0x0010, {0x01, 0x02, 0x03}) + "\n" + srecLine('1', 0x0012, {0x01}) + "\n", false,
         kConflict, 2},
    };
    // Sizes up to 64 and above it, so that both ways of keeping a block's bytes meet the same
    // cases.
    for (const uint32_t blockSize : {32u, 64u, 256u, 4096u}) {
        for (const ReadCase &c : unevenBytes) {
            SRecordFile file(write(c.content));
            file.setDataWindow(0, kFlashEnd, blockSize);
            EXPECT_EQ(file.read(nullptr, nullptr), c.ok) << c.name << ", blocks of " << blockSize;
            EXPECT_STREQ(file.lastError(), c.error) << c.name << ", blocks of " << blockSize;
        }
    }
}

// A file ends with an end record, or with a count record that no data record
// follows (srec_cat writes one when there is no execution address); without
// either it may have been cut short.
TEST_F(SRecordFileTest, WhatEndsAFile) {
    // ended is the expected hasEndRecord(), which is separate from the verdict of read().
    struct EndCase {
        const char *name;
        std::string content;
        bool ended;
    };
    const EndCase cases[] = {
        {"S1 data and S9", line('1', 0x10) + kEnd, true},
        {"S2 data and S8", line('2', 0x10) + line('8', 0, 0), true},
        {"S3 data and S7", line('3', 0x10) + "S70500000000FA\n", true},
        {"data alone", kHeader + line('1', 0x10), false},
        {"data and a count", line('1', 0x10) + line('1', 0x20) + line('5', 2, 0), true},
        {"data and a 24-bit count", line('3', 0x10) + s6(1), true},
        {"a count and then data", line('1', 0x10) + line('5', 1, 0) + line('1', 0x20), false},
        {"a count, data and a count again", line('5', 0, 0) + line('1', 0x20) + line('5', 1, 0), true},
        {"a count, then a header", line('1', 0x10) + line('5', 1, 0) + kHeader, true},
    };
    for (const EndCase &c : cases) {
        SRecordFile file(write(c.content));
        // A file without an ending still passes the read, as the case with data alone shows; a
        // caller who cares about a file cut short has to ask hasEndRecord() as well.
        ASSERT_TRUE(file.read(nullptr, nullptr)) << c.name << ": " << file.lastError();
        EXPECT_EQ(file.hasEndRecord(), c.ended) << c.name;
    }
}

TEST_F(SRecordFileTest, SecondReadWithHandlerSeesEveryRecordInOrder) {
    SRecordFile file(write(kHeader + line('1', 0x0400, 16, 0xAB) + line('1', 0x1000, 252, 0xCD) + kEnd));
    file.setDataWindow(0, kFlashEnd, 32);
    ASSERT_TRUE(file.read(nullptr, nullptr));
    ASSERT_EQ(file.recordCount(), 4u);

    // Holds copies of the fields, so the checks after the read do not depend on how long the
    // record passed to the handler stays valid.
    struct Seen {
        int type;
        uint32_t address;
        int length;
        uint8_t last;
    };
    std::vector<Seen> seen;
    auto collect = [](const SRecord *r, void *user) {
        // The last data byte is taken because it shows that the whole record arrived, which
        // matters for the one of 252 bytes; an empty record has no last byte and gives 0.
        static_cast<std::vector<Seen> *>(user)->push_back(
            {r->type, r->address, r->length, r->length > 0 ? r->data[r->length - 1] : uint8_t(0)});
        return true;
    };
    ASSERT_TRUE(file.read(collect, &seen));
    // Must stop the test on a mismatch, since the lines below index into the vector.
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
    // Returns true for the first record and false for the second.
    auto stopAtSecond = [](const SRecord *, void *user) { return ++*static_cast<int *>(user) < 2; };
    EXPECT_FALSE(file.read(stopAtSecond, &calls));
    EXPECT_EQ(calls, 2);
    // The record at which the handler stopped is not counted, although the handler was called for
    // it. The read returns false, yet the error text stays clean, so a caller must tell a stop of
    // its own from a bad file.
    EXPECT_EQ(file.recordCount(), 1u);
    EXPECT_STREQ(file.lastError(), "no error.");
}

TEST_F(SRecordFileTest, LaterReadsGoOverTheBytesOfTheFirst) {
    const std::string path = write(kHeader + line('1', 0x0000, 16, 0xAA) + line('1', 0x0010, 16, 0xBB));
    SRecordFile file(path);
    ASSERT_TRUE(file.read(nullptr, nullptr));
    ASSERT_EQ(file.recordCount(), 3u);

    // The file is changed, then removed: what the stream reads is what was checked.
    write(line('1', 0x0000, 16, 0x55) + "S1 damaged\n" + line('1', 0x0020));
    std::vector<uint8_t> firstBytes;
    auto collect = [](const SRecord *r, void *user) {
        // Takes the first byte of each S1 record and passes over the header; the records here have
        // 16 bytes, so data[0] exists.
        if (r->type == 1) static_cast<std::vector<uint8_t> *>(user)->push_back(r->data[0]);
        return true;
    };
    EXPECT_TRUE(file.read(collect, &firstBytes));
    // 0x55 here would mean that the read had gone to the changed file. The rewrite truncates the
    // same file in place, so even a descriptor kept open would not give the old bytes.
    EXPECT_EQ(firstBytes, (std::vector<uint8_t>{0xAA, 0xBB}));
    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_TRUE(file.read(nullptr, nullptr));
    EXPECT_EQ(file.recordCount(), 3u);
}

TEST_F(SRecordFileTest, ErrorsOfTheFileItself) {
    // A read that stops before the end keeps no copy; the next one opens the
    // file again, and a missing file keeps the count of the read before.
    const std::string path = write(line('1', 0) + "S1 damaged\n");
    SRecordFile file(path);
    // The first line is accepted and the second is not, so the count is 1 and no copy is kept.
    EXPECT_FALSE(file.read(nullptr, nullptr));
    ASSERT_EQ(file.recordCount(), 1u);
    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_FALSE(file.read(nullptr, nullptr));
    // The system's own text for the failed open, not one of the S-format messages.
    EXPECT_STREQ(file.lastError(), "No such file or directory");
    EXPECT_EQ(file.recordCount(), 1u);
    EXPECT_FALSE(file.accepted());

    // A good read afterwards leaves the text of the failure.
    write(line('1', 0));
    // The path is opened again, so a file that has reappeared is accepted by the same object.
    EXPECT_TRUE(file.read(nullptr, nullptr));
    EXPECT_STREQ(file.lastError(), "No such file or directory");
    EXPECT_EQ(file.recordCount(), 1u);

    // A directory opens but fails to read.
    SRecordFile directory(dir_);
    EXPECT_FALSE(directory.read(nullptr, nullptr));
    EXPECT_STREQ(directory.lastError(), "Is a directory");
}

// Valid records in address order from 0x1000 that fill exactly size bytes
// (at least 48), the last one padded with spaces.
std::string recordsOfSize(size_t size) {
    std::string text;
    uint32_t address = 0x1000;
    // An S3 line with 16 data bytes is 46 characters plus LF, 47 in all. For size 300 the loop
    // adds three lines (141 bytes) and stops with 159 left, which the last line fills.
    for (; size - text.size() > 200; address += 16) text += line('3', address);
    std::string last = srecLine('3', address, std::vector<uint8_t>(16, 0x11));
    // The padding is what remains after the 46 characters and the LF: 159 - 46 - 1 = 112 spaces in
    // the example. Spaces after the checksum are allowed. A size below 47 would make this unsigned
    // subtraction wrap, hence the lower bound on size.
    return text + last + std::string(size - text.size() - last.size() - 1, ' ') + "\n";
}

// Equals the number of records for text from recordsOfSize(), which puts one record on each line
// and ends each with LF.
size_t lineCount(const std::string &text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(SRecordFileTest, LinesAtTheChunkBorder) {
    for (size_t chunk : {size_t(7), size_t(64), size_t(1000), kSRecordReadChunk}) {
        // The first chunk border at or after byte 48.
        const size_t border = (48 + chunk - 1) / chunk * chunk;

        // An empty CR LF line whose CR is the last byte of a chunk.
        std::string records = recordsOfSize(border - 1);
        // With chunks of 7 the border is 49: the records take 48 bytes, the CR is the 49th and
        // ends a chunk, and the LF starts the next one.
        SRecordFile emptyLine(write(records + "\r\n" + kEnd, "cr.mot"), chunk);
        EXPECT_TRUE(emptyLine.read(nullptr, nullptr)) << chunk << ": " << emptyLine.lastError();
        // The empty line adds nothing; the one extra record is the end record.
        EXPECT_EQ(emptyLine.recordCount(), lineCount(records) + 1) << chunk;

        // A 252-byte record (514 characters) that starts 100 bytes before a border.
        const size_t start = (border + 514) / chunk * chunk - 100;
        records = recordsOfSize(start);
        // 252 data bytes are the most an S1 record can hold: two address bytes and the checksum
        // bring its count byte to 255. Its address must not lie below those reached by
        // recordsOfSize(), or the order check would refuse it.
        const std::string longRecord = srecLine('1', 0xF000, std::vector<uint8_t>(252, 0x5A));
        ASSERT_EQ(longRecord.size(), 514u);
        for (const char *end : {"\n", "\r\n", "\r"}) {
            SRecordFile straddling(write(records + longRecord + end + kEnd, "long.mot"), chunk);
            straddling.setDataWindow(0, kFlashEnd, 32);
            EXPECT_TRUE(straddling.read(nullptr, nullptr)) << chunk << ": " << straddling.lastError();
            EXPECT_EQ(straddling.recordCount(), lineCount(records) + 2) << chunk;
        }
    }
}

// Feeds a pipe from a thread: text once, then filler over and over (when
// filler is not empty) until the reading end goes. The reader opens it by path.
class PipeFeeder {
public:
    // holdOpen: after the text, the writing end stays open until the reading
    // end goes or ten seconds have passed, as a writer that has more to say.
    PipeFeeder(std::string text, std::string filler, bool holdOpen = false) {
        // Without this, writing after the reading end has closed would kill the whole test
        // process; with it write() fails and the thread ends. The setting holds for the rest of
        // the process.
        std::signal(SIGPIPE, SIG_IGN);
        int ends[2];
        if (pipe(ends) != 0) std::abort();
        readEnd_ = ends[0];
        const int writeEnd = ends[1];
        // The thread owns its texts, so the caller's strings may go at once. It uses only closed_
        // through this, which is already initialised when the constructor body runs.
        thread_ = std::thread([this, writeEnd, holdOpen, text = std::move(text), filler = std::move(filler)] {
            bool open = writeAll(writeEnd, text);
            while (open && !filler.empty()) open = writeAll(writeEnd, filler);
            if (open && holdOpen) {
                pollfd readerGone = {writeEnd, 0, 0};  // POLLERR comes when the reading end closes
                poll(&readerGone, 1, 10000);
            }
            // Set before the close: a reader that waited for the end of the pipe can then never
            // return while closed() is still false, which the test of a held pipe relies on.
            closed_ = true;
            close(writeEnd);
        });
    }
    ~PipeFeeder() {
        // Closing comes before joining, because it is what wakes a writer blocked on a full pipe
        // or in poll(). The other way round, an endless filler would keep join() waiting forever.
        close(readEnd_);
        thread_.join();
    }
    // The feeder keeps its own reading end until it is destroyed, so the path stays usable and the
    // writer does not lose its reader merely because a read has finished.
    std::string path() const { return "/dev/fd/" + std::to_string(readEnd_); }
    // Whether the writer has let go of its end.
    bool closed() const { return closed_; }

private:
    // write() may take only part of the text, so it is repeated from where it stopped. False means
    // that the reader has gone or the write failed; an empty text succeeds at once.
    static bool writeAll(int fd, const std::string &text) {
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    int readEnd_ = -1;
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

TEST_F(SRecordFileTest, PipesAreReadOnceAndKept) {
    const std::string content = kHeader + line('1', 0x0000) + line('1', 0x0010) + kEnd;
    PipeFeeder feeder(content, "");
    SRecordFile file(feeder.path());
    file.setDataWindow(0, kFlashEnd, 32);
    // Only this read can get the bytes from the pipe, so it has to run to the end for the next one
    // to have a copy.
    ASSERT_TRUE(file.read(nullptr, nullptr)) << file.lastError();
    EXPECT_EQ(file.recordCount(), 4u);
    // The pipe is empty now; the stream reads the copy.
    int calls = 0;
    auto countCalls = [](const SRecord *, void *user) { return ++*static_cast<int *>(user) > 0; };
    EXPECT_TRUE(file.read(countCalls, &calls));
    EXPECT_EQ(calls, 4);
}

TEST_F(SRecordFileTest, EndlessOrHugeInputEndsAtOnce) {
    const char *kSyntax = "S-format syntax error.";
    const char *kTooLarge = "S-format file is larger than 64 MiB.";
    // text is sent once and filler without end, so a case finishes only if the reader gives up by
    // itself.
    struct Endless {
        const char *name;
        std::string text, filler;
        const char *error;
        uint32_t count;
    };
    // The first two are stopped by the syntax of a line, the second because its line outgrows the
    // length limit. Blank lines are valid for ever, so only the total size can stop the third.
    const Endless cases[] = {
        {"a first line that is no record", "", std::string(4096, '\0'), kSyntax, 0},
        {"a record that never ends", kHeader + "S1", std::string(4096, '0'), kSyntax, 1},
        {"blank lines past the size limit", kHeader, std::string(4096, '\n'), kTooLarge, 1},
    };
    for (const Endless &c : cases) {
        PipeFeeder feeder(c.text, c.filler);
        SRecordFile file(feeder.path());
        EXPECT_FALSE(file.read(nullptr, nullptr)) << c.name;
        EXPECT_STREQ(file.lastError(), c.error) << c.name;
        EXPECT_EQ(file.recordCount(), c.count) << c.name;
    }

    // A pipe is judged chunk by chunk as it arrives: a bad first line fails
    // while its writer still holds the pipe open.
    {
        PipeFeeder feeder("garbage\n", "", true);
        SRecordFile file(feeder.path());
        EXPECT_FALSE(file.read(nullptr, nullptr));
        // A read that needed the end of the pipe would come back only after the feeder's ten
        // seconds, with closed() true.
        EXPECT_FALSE(feeder.closed()) << "the read waited for the writer to close the pipe";
        EXPECT_STREQ(file.lastError(), kSyntax);
    }

    // Exactly the size limit from a pipe is taken; one byte more is not.
    for (size_t extra : {size_t(0), size_t(1)}) {
        // The length is the limit plus extra, header included. The rest is blank lines, which
        // bring no error of their own, so the size alone decides.
        PipeFeeder feeder(kHeader + std::string(kSRecordFileMaxSize - kHeader.size() + extra, '\n'), "");
        SRecordFile file(feeder.path());
        EXPECT_EQ(file.read(nullptr, nullptr), extra == 0) << extra;
        EXPECT_STREQ(file.lastError(), extra == 0 ? "no error." : kTooLarge) << extra;
    }

    // A device without an end, whose bytes never form a record; it has to fail on its content.
    SRecordFile zero("/dev/zero");
    EXPECT_FALSE(zero.read(nullptr, nullptr));
    EXPECT_STREQ(zero.lastError(), kSyntax);

    // Regular files: the size decides before a byte is read.
    const std::string path = write("");
    // The order of the checks shows in the error: the content is all zero bytes and would be a
    // syntax error, but one byte above the limit the size is reported instead. At the limit itself
    // the content is read and judged.
    const std::pair<off_t, const char *> sizes[] = {{kSRecordFileMaxSize + 1, kTooLarge},
                                                    {kSRecordFileMaxSize, kSyntax}};
    for (const auto &[size, error] : sizes) {
        // truncate() extends the file with zeros without writing them, so no 64 MiB of data has to
        // be produced.
        ASSERT_EQ(truncate(path.c_str(), size), 0);
        SRecordFile sparse(path);
        EXPECT_FALSE(sparse.read(nullptr, nullptr)) << size;
        EXPECT_STREQ(sparse.lastError(), error) << size;
    }
}

// The port named as the data file by mistake: refused before a byte is read.
TEST_F(SRecordFileTest, ATerminalDeviceIsRefusedAtOnce) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    // The slave side cannot be opened until the master has been unlocked.
    ASSERT_EQ(unlockpt(master), 0);
    // Copied into a string, because ptsname() returns a buffer that a later call may overwrite.
    const std::string slave = ptsname(master);
    SRecordFile file(slave);
    // Nothing is ever written to the master, so a reader that waited for data would hang here
    // instead of failing.
    EXPECT_FALSE(file.read(nullptr, nullptr));
    EXPECT_STREQ(file.lastError(), "S-format file is a terminal device.");
    EXPECT_EQ(file.recordCount(), 0u);
    close(master);
}

TEST_F(SRecordFileTest, SampleProgramPassesTheCheck) {
    SRecordFile file(ZOLVANE_SAMPLE_FILE);
    // Holds the sample to the full set of rules: data inside the flash, blocks of 32 in order and
    // no conflicting bytes.
    file.setDataWindow(0, kFlashEnd, 32);
    EXPECT_TRUE(file.read(nullptr, nullptr)) << file.lastError();
    EXPECT_GT(file.recordCount(), 3u);
}

}  // namespace
