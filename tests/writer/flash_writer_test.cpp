// The writer against a scripted chip: boot handshake and upload, the frames,
// and the streaming of records as blocks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chip_bit_rate.h"
#include "flash_crc.h"
#include "flash_writer.h"
#include "flash_writer_state.h"
#include "scripted_chip.h"
#include "srec_text.h"
#include "srecord.h"
#include "srecord_file.h"
#include "strprintf.h"
#include "write_program_image.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const std::string kUploaded = "send write program ... O.K.\n";

// One record of a test file.
struct Rec {
    int type;
    uint32_t address;
    Bytes data;
};

Bytes filled(size_t count, uint8_t value) { return Bytes(count, value); }

// count, count+1, ... so that every byte of a record can be told apart.
Bytes counting(size_t count, uint8_t first) {
    Bytes b(count);
    for (size_t i = 0; i < count; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

std::string srecLine(const Rec &r) { return ::srecLine(static_cast<char>('0' + r.type), r.address, r.data); }

const Rec kHeader = {0, 0, {'H', 'D', 'R'}};
const Rec kEnd = {9, 0, {}};

std::string hexAddress(uint32_t address) { return strprintf("%08X", address); }

const std::string kFlashMismatch = "flash check: the chip's flash does not match the file.";
const std::string kFlashCheckRefused = "flash check: reply 45.";

// The flash as the file describes it: blank where no block goes, 0x00 where a
// block has no byte from the file.
Bytes expectedFlash(const std::vector<Rec> &records) {
    Bytes flash(FLASH_SIZE, 0xFF);
    std::vector<bool> used(FLASH_SIZE / FLASH_BLOCK_SIZE, false);
    for (const Rec &r : records)
        if (r.type >= 1 && r.type <= 3)
            for (size_t i = 0; i < r.data.size(); ++i) {
                const uint32_t at = r.address + static_cast<uint32_t>(i);
                const uint32_t block = at / FLASH_BLOCK_SIZE;
                if (!used[block])
                    std::fill_n(flash.begin() + block * FLASH_BLOCK_SIZE, FLASH_BLOCK_SIZE, 0x00);
                used[block] = true;
                flash[at] = r.data[i];
            }
    return flash;
}

class FlashWriterTest : public testing::Test {
protected:
    ChipScript script;
    ChipLog log;
    std::string path;
    bool extraReply = false;  // the script answers a frame twice

    ~FlashWriterTest() override {
        if (!path.empty()) std::remove(path.c_str());
    }

    void writeFile(const std::vector<Rec> &records) {
        if (path.empty()) {
            char name[] = "/tmp/writer_test_XXXXXX";
            const int fd = mkstemp(name);
            ASSERT_GE(fd, 0);
            close(fd);
            path = name;
        }
        std::ofstream out(path, std::ios::trunc);
        for (const Rec &r : records) out << srecLine(r) << "\n";
    }

    std::function<quorb::ConnectionInterface *()> chip() {
        return [this] { return new ScriptedChip(script, log); };
    }

    struct Outcome {
        bool ok;
        std::string error;
        std::string stderrText;
    };

    // The driver's order: check pass, connect, write.
    Outcome run(const std::vector<Rec> &records, uint32_t baudrate = 115200) {
        writeFile(records);
        SRecordFile file(path);
        EXPECT_TRUE(file.read(nullptr, nullptr)) << file.lastError();
        return runChecked(file, baudrate);
    }

    Outcome runChecked(SRecordFile &file, uint32_t baudrate = 115200, const char *rateText = nullptr) {
        FlashWriter writer(chip());
        EXPECT_TRUE(writer.connect("COM1", baudrate, rateText));
        CaptureStderr();
        const bool ok = writer.write(file);
        const std::string text = GetCapturedStderr();
        // The chip's receive ring never has to hold more, unless the chip
        // itself sent a reply too many.
        if (!extraReply) {
            EXPECT_LE(log.mostUnanswered, RECEIVE_RING_SIZE);
        }
        return {ok, writer.lastError(), text};
    }

    // The first call of the stream: after the baud frame's confirmation, or,
    // when the loader took the write program, after the loader's answer to
    // the upload and the write program's greeting.
    size_t streamStart() const {
        size_t start = 0;
        for (size_t i = 0; i < log.calls.size(); ++i) {
            const ChannelCall &c = log.calls[i];
            if (c.kind == ChannelCall::Write && c.step == Step::Confirmation) start = i + 1;
            if (c.kind == ChannelCall::Write && c.step == Step::Upload) start = i + 3;
        }
        return start;
    }

    // Writes from the baud frame's confirmation on: the address and data frames.
    std::vector<const ChannelCall *> frameWrites() const {
        std::vector<const ChannelCall *> frames;
        for (const ChannelCall &c : log.calls)
            if (c.kind == ChannelCall::Write && (c.step == Step::Address || c.step == Step::Data))
                frames.push_back(&c);
        return frames;
    }
};

TEST_F(FlashWriterTest, WriteBeforeConnectFailsSilently) {
    writeFile({kEnd});
    SRecordFile file(path);
    FlashWriter writer(chip());
    EXPECT_STREQ(writer.lastError(), "no error.");
    CaptureStderr();
    EXPECT_FALSE(writer.write(file));
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_STREQ(writer.lastError(), "call connect(), before call write().");
}

TEST_F(FlashWriterTest, FailedOpenGivesChannelTextAndWriteFindsNoAnswer) {
    script.openFails = true;
    writeFile({kEnd});
    SRecordFile file(path);
    ASSERT_TRUE(file.read(nullptr, nullptr));
    FlashWriter writer(chip());
    EXPECT_FALSE(writer.connect("/dev/none", 115200));
    EXPECT_STREQ(writer.lastError(), "cannot open the port.");
    EXPECT_EQ(log.openedBaudrate, 19200);

    CaptureStderr();
    EXPECT_FALSE(writer.write(file));
    EXPECT_EQ(GetCapturedStderr(), "send write program ... ");
    EXPECT_STREQ(writer.lastError(), "in adjusting baudrate. (first step)");
}

TEST_F(FlashWriterTest, SecondConnectClosesFirstPortAndSendsSecondRate) {
    std::deque<ChipLog> logs(2);
    int made = 0;
    FlashWriter writer([&]() -> quorb::ConnectionInterface * {
        if (made == 1) {
            EXPECT_TRUE(logs[0].destroyed) << "first port still open";
        }
        return new ScriptedChip(script, logs[made++]);
    });
    ASSERT_TRUE(writer.connect("COM1", 115200));
    ASSERT_TRUE(writer.connect("COM2", 19200));
    EXPECT_EQ(logs[1].openedPort, "COM2");
    EXPECT_EQ(logs[1].openedBaudrate, 19200);

    writeFile({kEnd});
    SRecordFile file(path);
    ASSERT_TRUE(file.read(nullptr, nullptr));
    CaptureStderr();
    EXPECT_TRUE(writer.write(file));
    GetCapturedStderr();
    ASSERT_EQ(logs[1].writes(Step::Baud).size(), 1u);
    EXPECT_EQ(logs[1].writes(Step::Baud)[0]->bytes, (Bytes{0x42, 0x00, 0x00, 0x4B, 0x00, 0x8D}));
    EXPECT_TRUE(logs[0].calls.empty());
}

// Each upload starts the write program at address 0: a second write with the
// same writer (a board reset and written again) sends what the first sent,
// whatever block and write address the first one ended on.
TEST_F(FlashWriterTest, SecondWriteStreamsLikeTheFirst) {
    const std::vector<Rec> files[] = {
        {{1, 0x0400, counting(16, 0x10)},
         {1, 0x0410, counting(16, 0x20)},
         {1, 0x1000, filled(8, 0x5A)},
         kEnd},
        {{1, 0x1000, counting(16, 0x10)}, kEnd},
        {{1, 0x0000, counting(16, 0x10)}, {1, 0x0020, counting(16, 0x20)}, kEnd},
    };
    for (const std::vector<Rec> &records : files) {
        SCOPED_TRACE(srecLine(records[0]));
        std::deque<ChipLog> logs(2);
        int made = 0;
        FlashWriter writer(
            [&]() -> quorb::ConnectionInterface * { return new ScriptedChip(script, logs[made++]); });
        writeFile(records);
        SRecordFile file(path);
        ASSERT_TRUE(file.read(nullptr, nullptr));
        std::string progress[2];
        for (int run = 0; run < 2; ++run) {
            ASSERT_TRUE(writer.connect("COM1", 115200));
            CaptureStderr();
            EXPECT_TRUE(writer.write(file)) << run << ": " << writer.lastError();
            progress[run] = GetCapturedStderr();
            EXPECT_EQ(logs[run].flash, expectedFlash(records)) << run;
        }
        for (Step step : {Step::Address, Step::Data, Step::FlashCheck}) {
            ASSERT_EQ(logs[1].writes(step).size(), logs[0].writes(step).size());
            for (size_t i = 0; i < logs[0].writes(step).size(); ++i)
                EXPECT_EQ(logs[1].writes(step)[i]->bytes, logs[0].writes(step)[i]->bytes) << i;
        }
        EXPECT_EQ(progress[1], progress[0]);
    }
}

// The flash check of a second write expects the blocks of its own file only.
TEST_F(FlashWriterTest, SecondWriteOfAnotherFileExpectsItsOwnFlash) {
    std::deque<ChipLog> logs(2);
    int made = 0;
    FlashWriter writer(
        [&]() -> quorb::ConnectionInterface * { return new ScriptedChip(script, logs[made++]); });
    const std::vector<Rec> files[] = {{{1, 0x1000, counting(16, 0x10)}, kEnd},
                                      {{1, 0x2000, counting(16, 0x20)}, kEnd}};
    for (int run = 0; run < 2; ++run) {
        writeFile(files[run]);
        SRecordFile file(path);
        ASSERT_TRUE(file.read(nullptr, nullptr));
        ASSERT_TRUE(writer.connect("COM1", 115200));
        CaptureStderr();
        EXPECT_TRUE(writer.write(file)) << run << ": " << writer.lastError();
        GetCapturedStderr();
        EXPECT_EQ(logs[run].flash, expectedFlash(files[run])) << run;
    }
}

// The boot firmware's part of the conversation for an image of the given bytes.
std::vector<ChannelCall> bootCalls(const Bytes &image) {
    const Bytes size = {static_cast<uint8_t>(image.size() >> 8), static_cast<uint8_t>(image.size())};
    return {
        {ChannelCall::Write, Step::Matching, {0x00}},
        {ChannelCall::Read, Step::Other, {0x00}, 1, 1},
        {ChannelCall::Write, Step::Handshake, {0x55}},
        {ChannelCall::Read, Step::Other, {0xAA}, 1, 64},
        {ChannelCall::Write, Step::Size, size},
        {ChannelCall::Read, Step::Other, size, 2, 64},  // the size comes back as sent
        {ChannelCall::Write, Step::Image, image},
        {ChannelCall::Read, Step::Other, image, static_cast<int32_t>(image.size()), 64},
        {ChannelCall::Read, Step::Other, {0xAA}, 1, 30000},  // a used chip erases for seconds
    };
}

void expectCalls(const ChipLog &log, const std::vector<ChannelCall> &expected) {
    ASSERT_EQ(log.calls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        EXPECT_EQ(log.calls[i].kind, expected[i].kind);
        EXPECT_EQ(log.calls[i].step, expected[i].step);
        EXPECT_EQ(log.calls[i].bytes, expected[i].bytes);
        if (expected[i].kind != ChannelCall::Write) {
            EXPECT_EQ(log.calls[i].length, expected[i].length);
        }
        EXPECT_EQ(log.calls[i].timeout, expected[i].timeout);
    }
}

// No frames: the chip's flash is checked all the same, blank as the upload
// left it. Then nothing after the answer, within two byte times at the
// chip's rate and 5 ms.
std::vector<ChannelCall> blankFlashCheck(int32_t strayWait) {
    return {
        {ChannelCall::Write, Step::FlashCheck, {0x43, 0x43}},
        {ChannelCall::Read, Step::Other, {'0', 0xB7, 0x09, 0x49, 0x78}, 5, 1300},
        {ChannelCall::Read, Step::Other, {}, 1, strayWait},
    };
}

TEST_F(FlashWriterTest, WholeConversationByteForByteInOneStage) {
    const Outcome out = run({kHeader, kEnd}, 19200);
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.error, "no error.");
    EXPECT_EQ(out.stderrText, kUploaded + "\r0.0 % complete. \r50.0 % complete. \r100.0 % complete. ");
    EXPECT_EQ(log.openedPort, "COM1");
    EXPECT_EQ(log.openedBaudrate, 19200);

    std::vector<ChannelCall> expected =
        bootCalls(Bytes(WriteProgramImage, WriteProgramImage + WriteProgramImageSize));
    const std::vector<ChannelCall> start = {
        {ChannelCall::Read, Step::Other, {'S'}, 1, 64},
        {ChannelCall::Write, Step::Baud, {0x42, 0x00, 0x00, 0x4B, 0x00, 0x8D}},
        {ChannelCall::Read, Step::Other, {'0'}, 1, 64},
        {ChannelCall::SetBaudrate, Step::Other, {}, 19200},
        {ChannelCall::SetBaudrate, Step::Other, {}, 19016},  // the chip's 28.6 MHz / 1504
        {ChannelCall::Write, Step::Confirmation, {'0'}},
    };
    expected.insert(expected.end(), start.begin(), start.end());
    const std::vector<ChannelCall> check = blankFlashCheck(7);  // 2 x 526 us at 19016 baud
    expected.insert(expected.end(), check.begin(), check.end());
    expectCalls(log, expected);
}

// Above 19200 the boot firmware takes the loader; the loader greets and
// takes the baud frame, then the write program at the write rate, which
// greets in turn.
TEST_F(FlashWriterTest, WholeConversationByteForByteInTwoStages) {
    const Outcome out = run({kHeader, kEnd}, 115200);
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.stderrText, kUploaded + "\r0.0 % complete. \r50.0 % complete. \r100.0 % complete. ");

    std::vector<ChannelCall> expected = bootCalls(Bytes(LoaderImage, LoaderImage + LoaderImageSize));
    Bytes upload = {static_cast<uint8_t>(WriteProgramImageSize >> 8),
                    static_cast<uint8_t>(WriteProgramImageSize)};
    upload.insert(upload.end(), WriteProgramImage, WriteProgramImage + WriteProgramImageSize);
    const uint32_t crc = bitwiseCrc32(Bytes(WriteProgramImage, WriteProgramImage + WriteProgramImageSize));
    for (int shift = 24; shift >= 0; shift -= 8) upload.push_back(static_cast<uint8_t>(crc >> shift));
    // The loader's answer may wait for the whole frame on the line at the
    // chip's rate (111719 baud), its check and a reply's time-out.
    const int32_t uploadBytes = UPLOAD_SIZE_BYTES + WriteProgramImageSize + UPLOAD_CRC_BYTES;
    const int32_t uploadWait = uploadBytes * 10 * 1000 / 111719 + 1 + UPLOAD_CHECK_TIME_MS + REPLY_TIMEOUT_MS;
    const std::vector<ChannelCall> start = {
        {ChannelCall::Read, Step::Other, {'S'}, 1, 64},
        {ChannelCall::Write, Step::Baud, {0x42, 0x00, 0x01, 0xC2, 0x00, 0x05}},
        {ChannelCall::Read, Step::Other, {'0'}, 1, 64},
        {ChannelCall::SetBaudrate, Step::Other, {}, 115200},
        {ChannelCall::SetBaudrate, Step::Other, {}, 111719},  // the chip's 28.6 MHz / 256
        {ChannelCall::Write, Step::Confirmation, {'0'}},
        {ChannelCall::Write, Step::Upload, upload},
        {ChannelCall::Read, Step::Other, {'0'}, 1, uploadWait},
        {ChannelCall::Read, Step::Other, {'S'}, 1, 64},
    };
    expected.insert(expected.end(), start.begin(), start.end());
    const std::vector<ChannelCall> check = blankFlashCheck(6);  // 2 x 90 us at 111719 baud
    expected.insert(expected.end(), check.begin(), check.end());
    expectCalls(log, expected);
}

TEST_F(FlashWriterTest, SilentLineGetsExactlyTenZeroBytes) {
    script.matching = {{}};
    const Outcome out = run({kEnd});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(log.written(), filled(10, 0x00));
    EXPECT_STREQ(out.error.c_str(), "in adjusting baudrate. (first step)");
}

// A USB-serial adapter delays the answer by several milliseconds: the first
// nine tries wait 1 ms each, the last one as long as any other boot answer.
TEST_F(FlashWriterTest, LastMatchingTryWaitsForALateAnswer) {
    script.matching = {{}};
    run({kEnd});
    std::vector<int32_t> timeouts;
    for (const ChannelCall &c : log.calls)
        if (c.kind == ChannelCall::Read) timeouts.push_back(c.timeout);
    std::vector<int32_t> expected(9, 1);
    expected.push_back(64);
    EXPECT_EQ(timeouts, expected);
}

TEST_F(FlashWriterTest, AnswerToTheTenthZeroByteIsEnough) {
    script.silentMatchingTries = 9;
    const Outcome out = run({kEnd});
    EXPECT_TRUE(out.ok) << out.error;
    EXPECT_EQ(log.writes(Step::Matching).size(), 10u);
}

// Failures before the stream: the boot firmware, the greeting and the baud frame.
struct PreludeCase {
    const char *name;
    std::function<void(ChipScript &)> chip;
    const char *error;
    std::string stderrText;
    Step lastWrite;
    // 19200: the boot firmware takes the write program; above, the loader,
    // which then takes the write program.
    uint32_t baudrate = 19200;
};

// Cases print as their names in test reports.
void PrintTo(const PreludeCase &c, std::ostream *os) { *os << c.name; }

class PreludeFailure : public FlashWriterTest, public testing::WithParamInterface<PreludeCase> {};

Bytes imageWithByteChanged(size_t position) {
    Bytes b(WriteProgramImage, WriteProgramImage + WriteProgramImageSize);
    b[position] ^= 0x01;
    return b;
}

const uint8_t kSizeHigh = static_cast<uint8_t>(WriteProgramImageSize >> 8);
const uint8_t kSizeLow = static_cast<uint8_t>(WriteProgramImageSize);
const std::string kSending = "send write program ... ";

const PreludeCase kPreludeCases[] = {
    {"MatchingAnswerNotZero", [](ChipScript &s) { s.matching = {{0x07}}; },
     "in adjusting baudrate. (first step)", kSending, Step::Matching},
    {"HandshakeSilent", [](ChipScript &s) { s.handshake = {}; }, "? 00", kSending, Step::Handshake},
    {"HandshakeWrong", [](ChipScript &s) { s.handshake = {0xFF}; }, "? 01",
     kSending + "expected: aa, actual: ff\n", Step::Handshake},
    {"SizeEchoShort", [](ChipScript &s) { s.sizeEcho.reset(new Bytes{kSizeHigh}); }, "? 1", kSending,
     Step::Size},
    {"SizeEchoWrong",
     [](ChipScript &s) {
         s.sizeEcho.reset(new Bytes{kSizeHigh, static_cast<uint8_t>(kSizeLow + 1)});
     },
     "? 2", kSending, Step::Size},
    {"ImageWriteShort", [](ChipScript &s) { s.shortWrite[Step::Image] = WriteProgramImageSize - 1; }, "??? 1",
     kSending, Step::Image},
    {"ImageEchoShort",
     [](ChipScript &s) {
         s.imageEcho.reset(new Bytes(WriteProgramImage, WriteProgramImage + WriteProgramImageSize - 1));
         s.erase = {};
         s.greeting = {};
     },
     "??? 2", kSending, Step::Image},
    {"ImageEchoFirstByteWrong", [](ChipScript &s) { s.imageEcho.reset(new Bytes(imageWithByteChanged(0))); },
     "??? 3", kSending, Step::Image},
    {"ImageEchoLastByteWrong",
     [](ChipScript &s) { s.imageEcho.reset(new Bytes(imageWithByteChanged(WriteProgramImageSize - 1))); },
     "??? 3", kSending, Step::Image},
    {"EraseSilent",
     [](ChipScript &s) {
         s.erase = {};
         s.greeting = {};
     },
     "? 00A", kSending + "erase fail?\n", Step::Image},
    {"EraseWrong", [](ChipScript &s) { s.erase = {0x55}; }, "? 01A",
     kSending + "expected: aa, actual: 55\nerase fail?\n", Step::Image},
    {"GreetingSilent", [](ChipScript &s) { s.greeting = {}; }, "fail connection.", kUploaded, Step::Image},
    {"GreetingWrong", [](ChipScript &s) { s.greeting = {0x00}; }, "? X2",
     kUploaded + "expected: 53, actual: 00\n", Step::Image},
    {"BaudSilent", [](ChipScript &s) { s.baud = {}; }, "? 00 a", kUploaded + "changeBaudrate() is FAIL!\n",
     Step::Baud},
    {"BaudRefused", [](ChipScript &s) { s.baud = {'B'}; }, "? 00 b",
     kUploaded + "expected: 30, actual: 42\nchangeBaudrate() is FAIL!\n", Step::Baud},
    // The two-stage start: the loader's greeting and baud stage, the upload,
    // the write program's greeting; "O.K." only once the write program runs.
    {"LoaderSilent", [](ChipScript &s) { s.greeting = {}; }, "fail connection.", kSending, Step::Image,
     115200},
    {"LoaderBaudRefused", [](ChipScript &s) { s.baud = {'B'}; }, "? 00 b",
     kSending + "expected: 30, actual: 42\nchangeBaudrate() is FAIL!\n", Step::Baud, 115200},
    {"UploadUnanswered", [](ChipScript &s) { s.upload.reset(new Bytes{}); },
     "write program upload: no reply.", kSending, Step::Upload, 115200},
    {"UploadRefused", [](ChipScript &s) { s.upload.reset(new Bytes{REPLY_ERROR}); },
     "write program upload: reply 45.", kSending, Step::Upload, 115200},
    // A byte the line flips: the loader's CRC tells.
    {"UploadDamaged",
     [](ChipScript &s) {
         s.damage[4 + LoaderImageSize + VALUE_FRAME_SIZE + 1 + UPLOAD_SIZE_BYTES + 100] = 0x10;
     },
     "write program upload: reply 45.", kSending, Step::Upload, 115200},
    {"UploadWriteShort", [](ChipScript &s) { s.shortWrite[Step::Upload] = 100; },
     "write program upload: short write.", kSending, Step::Upload, 115200},
    // A port that cannot make the chip's rate: the warning that says what to
    // try is printed, on a line of its own, when the start fails.
    {"UploadUnansweredOffTheChipsRate",
     [](ChipScript &s) {
         s.refusedRates = {446875};
         s.upload.reset(new Bytes{});
     },
     "write program upload: no reply.",
     kSending + "\nwarning: the port runs at 460800 baud and the chip at 446875 (3.0 % apart); if the write "
                "fails, use --baudrate=115200.\n",
     Step::Upload, 460800},
    {"WriteProgramSilent", [](ChipScript &s) { s.loadedGreeting = {}; }, "fail connection.", kSending,
     Step::Upload, 115200},
    {"WriteProgramGreetsWrong", [](ChipScript &s) { s.loadedGreeting = {'R'}; }, "? X2",
     kSending + "expected: 53, actual: 52\n", Step::Upload, 115200},
};

TEST_P(PreludeFailure, StopsWithItsText) {
    const PreludeCase &c = GetParam();
    c.chip(script);
    const Outcome out = run({{1, 0x0000, filled(16, 0x11)}, kEnd}, c.baudrate);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.stderrText, c.stderrText);
    const ChannelCall *lastWrite = nullptr;
    for (const ChannelCall &call : log.calls)
        if (call.kind == ChannelCall::Write) lastWrite = &call;
    ASSERT_NE(lastWrite, nullptr);
    EXPECT_EQ(lastWrite->step, c.lastWrite) << "the writer went on after the failure";
    if (c.lastWrite == Step::Matching) {
        EXPECT_EQ(log.writes(Step::Matching).size(), 1u) << "a wrong answer decides at once";
    }
    // Before the baud frame's '0' the port stays at the boot rate.
    if (c.lastWrite != Step::Upload) {
        for (const ChannelCall &call : log.calls) EXPECT_NE(call.kind, ChannelCall::SetBaudrate);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, PreludeFailure, testing::ValuesIn(kPreludeCases),
                         [](const testing::TestParamInfo<PreludeCase> &info) { return info.param.name; });

const std::string kUseRates = " is not supported; use 9600, 19200, 38400, 57600, 115200, 230400 or 460800.";

TEST_F(FlashWriterTest, UnsupportedRateFailsBeforeAnyByte) {
    for (uint32_t rate : {0u, 4800u, 115201u, 230399u, 921600u}) {
        SCOPED_TRACE(rate);
        log = ChipLog();
        const Outcome out = run({kEnd}, rate);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.error, "baud rate " + std::to_string(rate) + kUseRates);
        EXPECT_EQ(out.stderrText, "");
        EXPECT_TRUE(log.calls.empty());
    }
}

// The message quotes the rate as the user wrote it, not the number it became.
TEST_F(FlashWriterTest, UnsupportedRateIsQuotedAsWritten) {
    writeFile({kEnd});
    SRecordFile file(path);
    ASSERT_TRUE(file.read(nullptr, nullptr));
    const std::string longText(70, '7');
    const struct {
        uint32_t rate;
        std::string text, quoted;
    } cases[] = {
        {0xFFFFFFFFu, "-1", "-1"},
        {0x7FFFFFFFu, "99999999999999999999", "99999999999999999999"},
        {0, "fast", "fast"},
        {0, "", ""},
        {0x7FFFFFFFu, longText, longText.substr(0, 60) + "..."},
    };
    for (const auto &c : cases) {
        log = ChipLog();
        const Outcome out = runChecked(file, c.rate, c.text.c_str());
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.error, "baud rate " + c.quoted + kUseRates);
        EXPECT_TRUE(log.calls.empty());
    }
}

TEST_F(FlashWriterTest, BaudFrameForEachAcceptedRate) {
    // The host names the nominal rate, then sets its line to the nominal rate
    // and to the one the chip's divisor really gives, in that order, before
    // the confirmation byte.
    const struct {
        uint32_t rate;
        Bytes frame;
        int32_t chipRate;
    } cases[] = {
        {9600, {0x42, 0x00, 0x00, 0x25, 0x80, 0xE7}, 9610},
        {19200, {0x42, 0x00, 0x00, 0x4B, 0x00, 0x8D}, 19016},
        {38400, {0x42, 0x00, 0x00, 0x96, 0x00, 0xD8}, 38859},
        {57600, {0x42, 0x00, 0x00, 0xE1, 0x00, 0x23}, 55859},
        {115200, {0x42, 0x00, 0x01, 0xC2, 0x00, 0x05}, 111719},
        {230400, {0x42, 0x00, 0x03, 0x84, 0x00, 0xC9}, 223438},
        {460800, {0x42, 0x00, 0x07, 0x08, 0x00, 0x51}, 446875},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        log = ChipLog();
        const Outcome out = run({kEnd}, c.rate);
        ASSERT_TRUE(out.ok) << out.error;
        EXPECT_EQ(out.stderrText, kUploaded + "\r0.0 % complete. \r100.0 % complete. ") << "no warning";
        EXPECT_EQ(log.lineRate, c.chipRate);
        ASSERT_EQ(log.writes(Step::Baud).size(), 1u);
        EXPECT_EQ(log.writes(Step::Baud)[0]->bytes, c.frame);
        std::vector<int32_t> rates;
        size_t confirmation = 0;
        for (size_t i = 0; i < log.calls.size(); ++i) {
            if (log.calls[i].kind == ChannelCall::SetBaudrate) rates.push_back(log.calls[i].length);
            if (log.calls[i].kind == ChannelCall::Write && log.calls[i].step == Step::Confirmation)
                confirmation = i;
        }
        EXPECT_EQ(rates, (std::vector<int32_t>{static_cast<int32_t>(c.rate), c.chipRate}));
        ASSERT_GE(confirmation, 1u);
        EXPECT_EQ(log.calls[confirmation - 1].kind, ChannelCall::SetBaudrate);
        EXPECT_EQ(writer::chipBitRate(c.rate), static_cast<uint32_t>(c.chipRate));
    }
    // Rates the write program refuses have no divisor; they never reach a line.
    // The table is the protocol's: its divisors give the rates above.
#define RATE_HAS_ITS_DIVISOR(rate, divisor) EXPECT_EQ(writer::chipRateDivisor(rate), int(divisor));
    WRITE_BIT_RATES(RATE_HAS_ITS_DIVISOR)
#undef RATE_HAS_ITS_DIVISOR
    for (uint32_t rate : {0u, 4800u, 115201u}) {
        EXPECT_EQ(writer::chipRateDivisor(rate), -1) << rate;
        EXPECT_EQ(writer::chipBitRate(rate), rate) << rate;
    }
}

// A port that cannot make the chip's rate stays at the nominal one. At the
// two fast rates that is worth a warning before the stream; the write goes
// on. At the older rates nothing is said, as ever.
TEST_F(FlashWriterTest, PortThatCannotMakeTheChipsRateWarnsAtTheFastRates) {
    const struct {
        uint32_t rate;
        std::set<int32_t> refused;
        int32_t lineRate;
        std::string warning;
    } cases[] = {
        {460800,
         {446875},
         460800,
         "warning: the port runs at 460800 baud and the chip at 446875 (3.0 % apart); "
         "if the write fails, use --baudrate=115200.\n"},
        {230400,
         {223438},
         230400,
         "warning: the port runs at 230400 baud and the chip at 223438 (3.0 % apart); "
         "if the write fails, use --baudrate=115200.\n"},
        {115200, {111719}, 115200, ""},
        {57600, {55859}, 57600, ""},
        // Neither rate taken: the port still runs at the boot rate, and says nothing of 460800.
        {460800, {460800, 446875}, 19200, ""},
    };
    const std::vector<Rec> records = {{1, 0x0000, counting(16, 0x10)}, kEnd};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        script = ChipScript();
        script.refusedRates = c.refused;
        log = ChipLog();
        const Outcome out = run(records, c.rate);
        EXPECT_TRUE(out.ok) << out.error;
        EXPECT_EQ(log.lineRate, c.lineRate);
        EXPECT_EQ(out.stderrText,
                  kUploaded + c.warning + "\r0.0 % complete. \r50.0 % complete. \r100.0 % complete. ");
        // The warning comes after the confirmation, before the first frame.
        for (const ChannelCall &call : log.calls)
            if (call.kind == ChannelCall::Write && call.step == Step::Data) {
                EXPECT_EQ(call.stderrBytes, static_cast<long>(kUploaded.size() + c.warning.size()));
            }
    }
}

// The progress lines of the records up to the given one (counted from 1).
std::string progressThrough(long record, size_t total) {
    std::string text;
    for (long i = 0; i < record; ++i)
        text +=
            strprintf("\r%3.1f %% complete. ", static_cast<double>(i) * 100.0 / static_cast<double>(total));
    return text;
}

// Streaming: which frames go out, while which record is handled, and what they carry.
struct StreamCase {
    const char *name;
    std::vector<Rec> records;
    // "A <address> @<record>" or "D <block address> @<record>": the record being
    // handled (counted from 1) when the frame goes out.
    std::vector<std::string> frames;
};

// Cases print as their names in test reports.
void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class Streaming : public FlashWriterTest, public testing::WithParamInterface<StreamCase> {
protected:
    ChipLog direct;                  // the calls of the records handed over one by one
    std::vector<long> directRecord;  // for each of them, the record being handled (counted from 1)

    // The records handed to the record handler one by one, on a chip of
    // their own: for each address or data frame in turn, the record being
    // handled (counted from 1) when it went out.
    std::vector<long> frameRecords(const std::vector<Rec> &records) {
        ChipScript fresh;
        fresh.inCommandLoop = true;
        SendState send;
        send.channel.reset(new ScriptedChip(fresh, direct));
        EXPECT_TRUE(send.channel->open("COM1", 115200));
        writer::startStream(send, static_cast<uint32_t>(records.size()));
        send.progressInterval = std::chrono::milliseconds(0);
        std::vector<long> recordOf;
        CaptureStderr();
        for (size_t i = 0; i < records.size(); ++i) {
            SRecord record;
            record.type = static_cast<int8_t>(records[i].type);
            record.length = static_cast<int16_t>(records[i].data.size());
            record.address = records[i].address;
            std::copy(records[i].data.begin(), records[i].data.end(), record.data);
            EXPECT_TRUE(writer::SendDataHandler(&record, &send));
            directRecord.resize(direct.calls.size(), static_cast<long>(i + 1));
        }
        GetCapturedStderr();
        for (size_t k = 0; k < direct.calls.size(); ++k) {
            const ChannelCall &call = direct.calls[k];
            if (call.kind == ChannelCall::Write && (call.step == Step::Address || call.step == Step::Data))
                recordOf.push_back(directRecord[k]);
        }
        return recordOf;
    }
};

const StreamCase kStreamCases[] = {
    {"TwoHalvesOneFrame",
     {kHeader, {1, 0x0000, counting(16, 0x10)}, {1, 0x0010, counting(16, 0x20)}, kEnd},
     {"D 00000000 @4"}},
    {"AddressFrameBeforeFirstBlock",
     {{1, 0x0400, counting(16, 0x10)}, {1, 0x0410, counting(16, 0x20)}},
     {"A 00000400 @1", "D 00000400 @2"}},
    {"GapSendsBlockThenAddress",
     {{1, 0x0000, counting(16, 0x10)},
      {1, 0x0010, counting(16, 0x20)},
      {1, 0x1000, counting(16, 0x30)},
      {1, 0x1010, counting(16, 0x40)}},
     {"D 00000000 @3", "A 00001000 @3", "D 00001000 @4"}},
    {"UpperHalfAlone", {{1, 0x1010, counting(16, 0x10)}}, {"A 00001000 @1", "D 00001000 @1"}},
    {"ShortLastRecord",
     {{1, 0x0000, counting(16, 0x10)}, {1, 0x2000, counting(8, 0x20)}, kEnd},
     {"D 00000000 @2", "A 00002000 @2", "D 00002000 @3"}},
    {"SameAddressTwice", {{1, 0x0000, filled(16, 0x11)}, {1, 0x0000, filled(4, 0x22)}}, {"D 00000000 @2"}},
    {"NoDataRecords", {kHeader, {5, 0x0000, {}}, kEnd}, {}},
    {"FollowingBlockNeedsNoAddress",
     {{1, 0x0000, counting(16, 0x10)}, {1, 0x0020, counting(16, 0x20)}},
     {"D 00000000 @2", "D 00000020 @2"}},
    {"ThreeByteAddress", {{2, 0x012340, counting(16, 0x10)}}, {"A 00012340 @1", "D 00012340 @1"}},
    {"LongRecordFillsTwoBlocks", {{3, 0x0010, counting(48, 0x01)}}, {"D 00000000 @1", "D 00000020 @1"}},
    {"UnalignedRecord", {{1, 0x1003, counting(4, 0x10)}}, {"A 00001000 @1", "D 00001000 @1"}},
    {"UnalignedRecordsShareBlock",
     {{1, 0x1003, counting(5, 0x10)}, {1, 0x1009, counting(20, 0x20)}},
     {"A 00001000 @1", "D 00001000 @2"}},
    {"SpanningRecordAfterGap",
     {{1, 0x0000, counting(4, 0x10)}, {1, 0x005C, counting(8, 0x20)}},
     {"D 00000000 @2", "A 00000040 @2", "D 00000040 @2", "D 00000060 @2"}},
    {"RecordEndsInNextBlock",
     {{1, 0x0018, counting(16, 0x10)}, {1, 0x0028, counting(8, 0x20)}},
     {"D 00000000 @1", "D 00000020 @2"}},
    {"LongestRecord",
     {{1, 0x2004, counting(252, 0x01)}},
     {"A 00002000 @1", "D 00002000 @1", "D 00002020 @1", "D 00002040 @1", "D 00002060 @1", "D 00002080 @1",
      "D 000020A0 @1", "D 000020C0 @1", "D 000020E0 @1"}},
    {"EmptyDataRecordAlone", {{1, 0x1000, {}}, kEnd}, {}},
    {"EmptyDataRecordMakesNoBlock",
     {{1, 0x0000, counting(4, 0x10)}, {1, 0x1000, {}}, {1, 0x2000, counting(4, 0x20)}},
     {"D 00000000 @3", "A 00002000 @3", "D 00002000 @3"}},
    {"OneByteRecords",
     {{1, 0x001F, {0x01}},
      {1, 0x0020, {0x02}},
      {1, 0x0021, {0x03}},
      {1, 0x0060, {0x04}},
      {5, 0x0004, {}},
      kEnd},
     {"D 00000000 @2", "D 00000020 @4", "A 00000060 @4", "D 00000060 @6"}},
    // A block the file gives whole as 0xFF is left as the erase left it; the
    // block after it needs an address frame.
    {"BlankBlockNotSent",
     {{1, 0x0000, counting(16, 0x10)},
      {1, 0x0010, counting(16, 0x20)},
      {1, 0x0020, filled(16, 0xFF)},
      {1, 0x0030, filled(16, 0xFF)},
      {1, 0x0040, counting(16, 0x30)}},
     {"D 00000000 @3", "A 00000040 @5", "D 00000040 @5"}},
    {"BlankFirstBlock",
     {{3, 0x0000, filled(32, 0xFF)}, {3, 0x0020, counting(32, 0x10)}},
     {"A 00000020 @2", "D 00000020 @2"}},
    // Padding to the end of the flash: nothing after the last block of data.
    {"BlankBlocksAtTheEnd",
     {{3, 0x0000, counting(32, 0x10)}, {3, 0x0020, filled(32, 0xFF)}, {3, 0x0040, filled(32, 0xFF)}, kEnd},
     {"D 00000000 @2"}},
    // The address frame of a gap has gone out before the block turns out
    // blank: the chip stays there, and the next block moves it on.
    {"BlankBlockAfterGap",
     {{1, 0x1000, filled(16, 0xFF)}, {1, 0x1010, filled(16, 0xFF)}, {1, 0x1020, counting(16, 0x10)}},
     {"A 00001000 @1", "A 00001020 @3", "D 00001020 @3"}},
    // 0xFF bytes in a block the file gives only in part: sent, 0x00 in the rest.
    {"PartlyGivenBlocksOfFFAreSent",
     {{1, 0x0020, filled(16, 0xFF)}, {3, 0x0041, filled(31, 0xFF)}},
     {"A 00000020 @1", "D 00000020 @2", "D 00000040 @2"}},
};

TEST_P(Streaming, SendsEachByteAtItsOwnAddress) {
    const StreamCase &c = GetParam();
    const Outcome out = run(c.records);
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.stderrText.substr(out.stderrText.size() - 19), "\r100.0 % complete. ");
    EXPECT_EQ(log.flash, expectedFlash(c.records));

    // The flash as the file describes it; bytes no record gives are sent as 0x00.
    std::map<uint32_t, uint8_t> flash;
    for (const Rec &r : c.records)
        if (r.type >= 1 && r.type <= 3)
            for (size_t i = 0; i < r.data.size(); ++i) flash[r.address + i] = r.data[i];

    const std::vector<long> recordOfFrame = frameRecords(c.records);

    std::vector<std::string> frames;
    std::vector<int32_t> owedWaits;  // the wait for each frame's reply, in the order they went out
    uint32_t writeAddress = 0;       // the chip's, as the frames move it
    for (size_t i = 0; i < log.calls.size(); ++i) {
        const ChannelCall &call = log.calls[i];
        if (call.kind != ChannelCall::Write || (call.step != Step::Address && call.step != Step::Data))
            continue;
        // The next frame goes out as soon as a reply is in; the progress
        // lines follow it, while the chip is busy.
        if (i > streamStart() && log.calls[i - 1].kind == ChannelCall::Read) {
            EXPECT_EQ(log.calls[i - 1].stderrBytes, call.stderrBytes)
                << "printed between a reply and a frame";
        }
        const long during = frames.size() < recordOfFrame.size() ? recordOfFrame[frames.size()] : -1;
        const uint32_t frameAddress = call.step == Step::Address
                                          ? (uint32_t(call.bytes[1]) << 24 | uint32_t(call.bytes[2]) << 16 |
                                             uint32_t(call.bytes[3]) << 8 | call.bytes[4])
                                          : writeAddress;
        frames.push_back(std::string(call.step == Step::Address ? "A " : "D ") + hexAddress(frameAddress) +
                         " @" + std::to_string(during));
        owedWaits.push_back(call.step == Step::Address ? 64 : 1000);

        uint8_t sum = 0;
        for (size_t k = 0; k + 1 < call.bytes.size(); ++k) sum += call.bytes[k];
        EXPECT_EQ(call.bytes.back(), sum) << frames.back();
        if (call.step == Step::Data) {
            Bytes expected(32, 0x00);
            for (uint32_t k = 0; k < 32; ++k) {
                auto byte = flash.find(writeAddress + k);
                if (byte != flash.end()) expected[k] = byte->second;
            }
            EXPECT_EQ(Bytes(call.bytes.begin() + 1, call.bytes.end() - 1), expected) << frames.back();
        }
        writeAddress = call.step == Step::Address ? frameAddress : writeAddress + 32;
    }
    EXPECT_EQ(frames, c.frames);

    // Once the stream starts, the replies are read one by one in the order of
    // their frames, each with its own wait; then, every frame answered, the
    // flash check goes out and its answer is read.
    std::vector<int32_t> replyWaits;
    size_t flashCheck = 0, lastReply = 0;
    for (size_t i = streamStart(); i < log.calls.size(); ++i) {
        const ChannelCall &call = log.calls[i];
        if (call.kind == ChannelCall::Write && call.step == Step::FlashCheck) flashCheck = i;
        if (call.kind != ChannelCall::Read || call.length != 1 || flashCheck != 0) continue;
        replyWaits.push_back(call.timeout);
        EXPECT_EQ(call.bytes, Bytes{'0'});
        lastReply = i;
    }
    EXPECT_EQ(replyWaits, owedWaits);
    ASSERT_GT(flashCheck, lastReply);
    EXPECT_EQ(log.writes(Step::FlashCheck).size(), 1u);
    EXPECT_EQ(log.calls.back().length, 1) << "the last read looks for a stray byte";
    EXPECT_GT(log.calls.back().timeout, 5);

    // A progress line goes out only after the first frame sent while its
    // record was handled: with no pause between prints, the bytes on standard
    // error when that frame is written are at most those of the records before.
    long lastRecord = 0;
    for (size_t k = 0; k < direct.calls.size(); ++k) {
        const ChannelCall &call = direct.calls[k];
        if (call.kind != ChannelCall::Write) continue;
        const long record = directRecord[k];
        const size_t printable =
            progressThrough(record == lastRecord ? record : record - 1, c.records.size()).size();
        EXPECT_LE(static_cast<size_t>(call.stderrBytes), printable) << "frame written during " << record;
        lastRecord = record;
    }
    // And the lines go out while the frames are on the line, not all at the
    // end: by the time the last data frame is written, the first record's
    // line, which waits for no reply, went out after the first frame.
    const ChannelCall *firstFrame = nullptr;
    const ChannelCall *lastData = nullptr;
    for (const ChannelCall &call : direct.calls) {
        if (call.kind != ChannelCall::Write || (call.step != Step::Address && call.step != Step::Data))
            continue;
        if (!firstFrame) firstFrame = &call;
        if (call.step == Step::Data) lastData = &call;
    }
    if (lastData && lastData != firstFrame) {
        EXPECT_GE(static_cast<size_t>(lastData->stderrBytes), progressThrough(1, c.records.size()).size())
            << "no progress line while the frames were on the line";
    }
}

INSTANTIATE_TEST_SUITE_P(Records, Streaming, testing::ValuesIn(kStreamCases),
                         [](const testing::TestParamInfo<StreamCase> &info) { return info.param.name; });

// Each frame failing in turn, in each way: the stream stops at that frame
// with the standard error it had when the frame went out, whatever records
// were read and frames sent after it while its reply was owed.
class FrameFailure : public FlashWriterTest, public testing::WithParamInterface<StreamCase> {
protected:
    // A clean run of the case: what it wrote, and where each frame lies in it.
    struct Wire {
        Bytes bytes;
        std::vector<size_t> start, end;  // of each address and data frame, then the flash check
        std::string stderrText;
    };

    Wire cleanRun(const StreamCase &c) {
        const Outcome whole = run(c.records);
        EXPECT_TRUE(whole.ok) << whole.error;
        Wire wire{log.written(), {}, {}, whole.stderrText};
        size_t sent = 0;
        for (const ChannelCall &call : log.calls) {
            if (call.kind != ChannelCall::Write) continue;
            sent += call.bytes.size();
            if (call.step == Step::Address || call.step == Step::Data || call.step == Step::FlashCheck) {
                wire.start.push_back(sent - call.bytes.size());
                wire.end.push_back(sent);
            }
        }
        EXPECT_EQ(wire.end.size(), GetParam().frames.size() + 1);
        return wire;
    }

    // One frame of the case: its kind, its address, the record it went out
    // during and its place among the frames of its kind.
    struct Frame {
        bool data;
        unsigned long address;
        long during;
        int index;
    };

    std::vector<Frame> framesOf(const StreamCase &c) {
        std::vector<Frame> frames;
        std::map<char, int> framesOfKind;
        for (const std::string &frame : c.frames)
            frames.push_back({frame[0] == 'D', std::strtoul(frame.c_str() + 2, nullptr, 16),
                              std::strtol(frame.c_str() + frame.find('@') + 1, nullptr, 10),
                              framesOfKind[frame[0]]++});
        return frames;
    }

    // What the writer reports when the frame fails for the cause.
    static std::string failure(const Frame &f, const char *cause) {
        return strprintf("%s frame 0x%08lx: %s.", f.data ? "data" : "address", f.address, cause);
    }
    std::string printedAt(const Frame &f, const char *notice = "") const {
        return kUploaded + progressThrough(f.during, GetParam().records.size()) + notice +
               (f.data ? "sendData() faile.\n" : "");
    }
};

enum class Fault { noReply, wrongReply, shortWrite };

TEST_P(FrameFailure, StopsThereWithWhatItHadPrinted) {
    const StreamCase &c = GetParam();
    const size_t total = c.records.size();
    const Wire wire = cleanRun(c);
    EXPECT_EQ(wire.stderrText,
              kUploaded + progressThrough(static_cast<long>(total), total) + "\r100.0 % complete. ");
    const std::vector<Frame> frames = framesOf(c);
    for (size_t f = 0; f < frames.size(); ++f) {
        const Frame &frame = frames[f];
        const Step step = frame.data ? Step::Data : Step::Address;
        for (Fault fault : {Fault::noReply, Fault::wrongReply, Fault::shortWrite}) {
            const char *cause = fault == Fault::noReply      ? "no reply"
                                : fault == Fault::wrongReply ? "reply 45"
                                                             : "short write";
            SCOPED_TRACE(c.frames[f] + ": " + cause);
            script = ChipScript();
            log = ChipLog();
            if (fault == Fault::noReply) {
                script.silentFrom = static_cast<int>(f);  // the line goes dead
            } else if (fault == Fault::wrongReply) {
                (frame.data ? script.data : script.address)[frame.index] = {'E'};
            } else {
                script.shortWrite[step] = frame.data ? DATA_FRAME_SIZE - 1 : VALUE_FRAME_SIZE - 1;
                script.shortWriteFrom[step] = frame.index;
            }
            const Outcome out = run(c.records);
            EXPECT_FALSE(out.ok);
            EXPECT_EQ(out.error, failure(frame, cause));
            const char *notice = fault != Fault::shortWrite ? "" : frame.data ? "$$2\n" : "$$$3\n";
            EXPECT_EQ(out.stderrText, printedAt(frame, notice));
            // What went out is the clean run's, up to this frame at least; a
            // short write is the last write, and a failing reply the last read.
            const Bytes written = log.written();
            ASSERT_LE(written.size(), wire.bytes.size());
            EXPECT_EQ(written, Bytes(wire.bytes.begin(), wire.bytes.begin() + written.size()));
            if (fault == Fault::shortWrite) {
                EXPECT_EQ(written.size(), wire.end[f]);
            } else {
                EXPECT_GE(written.size(), wire.end[f]);
                EXPECT_EQ(log.calls.back().kind, ChannelCall::Read);
            }
            EXPECT_TRUE(log.writes(Step::FlashCheck).empty());
        }
    }
}

// Faults that only frames in flight can meet: a frame damaged on the line
// draws no reply or another one, and the chip reads on. Each must end the
// run, never with the flash unchecked.
TEST_P(FrameFailure, FaultInFlightNeverPasses) {
    const StreamCase &c = GetParam();
    const Wire wire = cleanRun(c);
    const std::vector<Frame> frames = framesOf(c);
    enum Expect {
        exactly,     // the error and standard error given
        replyShort,  // a later reply is taken for the missing one: some frame from here on waits in vain
        anyFailure,  // the chip reads the stream out of step: how it ends depends on the bytes
    };
    for (size_t f = 0; f <= frames.size(); ++f) {
        const bool flashCheck = f == frames.size();
        const std::string name = flashCheck ? "flash check" : c.frames[f];
        const bool data = !flashCheck && frames[f].data;
        std::map<int, Bytes> ChipScript::*replies = data ? &ChipScript::data : &ChipScript::address;
        const int index = flashCheck ? 0 : frames[f].index;
        const struct {
            const char *fault;
            std::function<void(ChipScript &)> apply;
            Expect expect;
            std::string error, stderrText;
        } faults[] = {
            {"damaged checksum", [&](ChipScript &s) { s.damage[wire.end[f] - 1] = 0x01; },
             flashCheck || !data ? exactly : replyShort,
             flashCheck ? kFlashCheckRefused : failure(frames[f], "reply 41"),
             flashCheck ? wire.stderrText : printedAt(frames[f])},
            {"damaged command letter", [&](ChipScript &s) { s.damage[wire.start[f]] = 0x01; }, exactly,
             flashCheck ? kFlashCheckRefused : failure(frames[f], "reply 45"),
             flashCheck ? wire.stderrText : printedAt(frames[f])},
            {"lost byte", [&](ChipScript &s) { s.lose.insert(wire.start[f] + 1); }, anyFailure, "", ""},
            {"reply missing",
             [&](ChipScript &s) {
                 if (flashCheck)
                     s.flashCheck.reset(new Bytes);
                 else
                     (s.*replies)[index] = {};
             },
             flashCheck ? exactly : replyShort, "flash check: no reply.", wire.stderrText},
            {"extra reply",
             [&](ChipScript &s) {
                 if (!flashCheck) {
                     (s.*replies)[index] = {'0', '0'};
                     return;
                 }
                 Bytes answer = flashCheckAnswer(expectedFlash(c.records));
                 answer.push_back('0');
                 s.flashCheck.reset(new Bytes(answer));
             },
             exactly, kFlashMismatch, wire.stderrText},
        };
        for (const auto &fault : faults) {
            SCOPED_TRACE(name + ": " + fault.fault);
            script = ChipScript();
            log = ChipLog();
            fault.apply(script);
            extraReply = std::string(fault.fault) == "extra reply";
            const Outcome out = run(c.records);
            EXPECT_FALSE(out.ok);
            EXPECT_NE(out.error, "no error.");
            if (fault.expect == exactly) {
                EXPECT_EQ(out.error, fault.error);
                EXPECT_EQ(out.stderrText, fault.stderrText);
            } else if (fault.expect == replyShort) {
                size_t g = f;
                while (g < frames.size() && out.error != failure(frames[g], "no reply")) ++g;
                ASSERT_LT(g, frames.size()) << out.error;
                EXPECT_EQ(out.stderrText, printedAt(frames[g]));
            }
        }
    }
}

// Frames go out while they fit in the chip's receive ring beside the frames
// still unanswered, and not one byte beyond.
TEST_F(FlashWriterTest, FramesInFlightFillTheRingAndNoMore) {
    const struct {
        const char *name;
        uint32_t step;  // from one record's block to the next; 0: two blocks in a row, then one left out
        int32_t most;
    } cases[] = {
        {"blocks in a row", 32, 30 * DATA_FRAME_SIZE},  // a 31st would make 1054
        // A D ... A D A: a 26th D would make 1040
        {"a gap before each block", 64, 26 * VALUE_FRAME_SIZE + 25 * DATA_FRAME_SIZE},
        // (A D D) 13 times, A D: the next D would make 1036
        {"two blocks, then a gap", 0, 14 * VALUE_FRAME_SIZE + 27 * DATA_FRAME_SIZE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Rec> records;
        for (uint32_t i = 0; i < 40; ++i) {
            const uint32_t address = c.step ? i * c.step : (i / 2 * 3 + i % 2) * 32;
            records.push_back({1, address, counting(16, static_cast<uint8_t>(i))});
        }
        records.push_back(kEnd);
        log = ChipLog();
        const Outcome out = run(records);
        ASSERT_TRUE(out.ok) << out.error;
        EXPECT_EQ(log.mostUnanswered, c.most);
        EXPECT_EQ(log.flash, expectedFlash(records));
    }
}

// The stand-in reads a stream, as the chip does: a conversation fed in one
// write or a byte at a time draws the same replies and leaves the same flash.
TEST_F(FlashWriterTest, ScriptedChipReadsTheStreamWhateverTheWrites) {
    ASSERT_TRUE(run({{1, 0x1000, counting(16, 0x10)}, {1, 0x1020, counting(16, 0x20)}, kEnd}).ok);
    const Bytes wire = log.written();
    const ChipLog whole = log;
    for (size_t piece : {wire.size(), size_t(1), size_t(7)}) {
        SCOPED_TRACE(piece);
        ChipScript plain;
        ChipLog fed;
        ScriptedChip chip(plain, fed);
        ASSERT_TRUE(chip.open("COM1", 19200));
        for (size_t at = 0; at < wire.size(); at += piece)
            chip.write(wire.data() + at, static_cast<int32_t>(std::min(piece, wire.size() - at)));
        Bytes replies(4096);
        replies.resize(
            static_cast<size_t>(chip.read(replies.data(), static_cast<int32_t>(replies.size()), 0)));
        Bytes expected;
        for (const ChannelCall &call : whole.calls)
            if (call.kind == ChannelCall::Read)
                expected.insert(expected.end(), call.bytes.begin(), call.bytes.end());
        EXPECT_EQ(replies, expected);
        EXPECT_EQ(fed.flash, whole.flash);
    }
}

TEST(FlashCrc, IsTheCommonCrc32) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(writer::flashCrc(digits, sizeof digits), 0xCBF43926u);
    EXPECT_EQ(writer::flashCrc(digits + 4, 5, writer::flashCrc(digits, 4)), 0xCBF43926u);
    const Bytes blank(FLASH_CHECK_SIZE, 0xFF);
    EXPECT_EQ(writer::flashCrc(blank.data(), blank.size()), 0xB7094978u);
    EXPECT_EQ(bitwiseCrc32(blank), 0xB7094978u);
}

// A long run of records that make no frame while the first block's reply is
// owed: their progress lines wait for it together.
std::vector<Rec> longRunInOneBlock() {
    std::vector<Rec> records = {{1, 0x0000, counting(16, 0x10)}, {1, 0x0020, counting(16, 0x20)}};
    records.insert(records.end(), 300, {1, 0x0030, {}});
    records.push_back({1, 0x0030, counting(16, 0x30)});
    records.push_back(kEnd);
    return records;
}

std::vector<StreamCase> frameFailureCases() {
    std::vector<StreamCase> cases(std::begin(kStreamCases), std::end(kStreamCases));
    cases.push_back({"LongRunInOneBlock", longRunInOneBlock(), {"D 00000000 @2", "D 00000020 @304"}});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Records, FrameFailure, testing::ValuesIn(frameFailureCases()),
                         [](const testing::TestParamInfo<StreamCase> &info) { return info.param.name; });

TEST_F(FlashWriterTest, ProgressCountsRecordsHandledBefore) {
    const Outcome out =
        run({kHeader, {1, 0x0000, counting(16, 0x10)}, {1, 0x0010, counting(16, 0x20)}, kEnd});
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.stderrText, kUploaded +
                                  "\r0.0 % complete. \r25.0 % complete. \r50.0 % complete. "
                                  "\r75.0 % complete. \r100.0 % complete. ");
}

TEST_F(FlashWriterTest, FramesByteForByte) {
    ASSERT_TRUE(run({{3, 0x0000, filled(32, 0x00)}, {1, 0x1010, filled(16, 0x5A)}}).ok);
    const std::vector<const ChannelCall *> frames = frameWrites();
    ASSERT_EQ(frames.size(), 3u);
    Bytes zeros = {0x44};
    zeros.insert(zeros.end(), 32, 0x00);
    zeros.push_back(0x44);
    EXPECT_EQ(frames[0]->bytes, zeros);
    EXPECT_EQ(frames[1]->bytes, (Bytes{0x41, 0x00, 0x00, 0x10, 0x00, 0x51}));

    // A block of 0xFF goes out only where the file does not give it whole,
    // so its frame is built here directly.
    ChipScript loop;
    loop.inCommandLoop = true;
    ChipLog direct;
    SendState send;
    send.channel.reset(new ScriptedChip(loop, direct));
    ASSERT_TRUE(send.channel->open("COM1", 115200));
    writer::startStream(send, 1);
    std::fill(std::begin(send.block), std::end(send.block), 0xFF);
    ASSERT_TRUE(writer::sendData(send));
    Bytes ones = {0x44};
    ones.insert(ones.end(), 32, 0xFF);
    ones.push_back(0x24);
    EXPECT_EQ(direct.written(), ones);
}

// Failures during the stream: the frame that failed names itself in errorText.
struct StreamFailureCase {
    const char *name;
    std::vector<Rec> records;
    std::function<void(ChipScript &)> chip;
    const char *error;
    std::string progressAndAfter;  // standard error after the upload
    size_t framesWritten;
};

// Cases print as their names in test reports.
void PrintTo(const StreamFailureCase &c, std::ostream *os) { *os << c.name; }

class StreamFailure : public FlashWriterTest, public testing::WithParamInterface<StreamFailureCase> {};

const std::vector<Rec> kTwoBlocks = {{1, 0x0000, filled(16, 0x11)}, {1, 0x0020, filled(16, 0x22)}};
const std::vector<Rec> kBlockAt1000 = {{1, 0x1000, filled(16, 0x11)}, kEnd};

const std::string kAllProgress = "\r0.0 % complete. \r50.0 % complete. \r100.0 % complete. ";

const StreamFailureCase kStreamFailures[] = {
    {"DataRefused", kTwoBlocks, [](ChipScript &s) { s.data[0] = {'E'}; }, "data frame 0x00000000: reply 45.",
     "\r0.0 % complete. \r50.0 % complete. sendData() faile.\n", 2},
    {"DataUnanswered", kTwoBlocks, [](ChipScript &s) { s.silentFrom = 0; },
     "data frame 0x00000000: no reply.", "\r0.0 % complete. \r50.0 % complete. sendData() faile.\n", 2},
    // A frame damaged on its way draws no reply; the next reply is taken for
    // its, and the last frame waits in vain.
    {"ReplyMissingInTheWindow", kTwoBlocks, [](ChipScript &s) { s.data[0] = {}; },
     "data frame 0x00000020: no reply.", "\r0.0 % complete. \r50.0 % complete. sendData() faile.\n", 2},
    {"DataWriteShort", kTwoBlocks, [](ChipScript &s) { s.shortWrite[Step::Data] = 33; },
     "data frame 0x00000000: short write.", "\r0.0 % complete. \r50.0 % complete. $$2\nsendData() faile.\n",
     1},
    // The frames before a short write are answered first, and their failure is the one reported.
    {"RefusedBeforeShortWrite", kTwoBlocks,
     [](ChipScript &s) {
         s.data[0] = {'E'};
         s.shortWrite[Step::Data] = 33;
         s.shortWriteFrom[Step::Data] = 1;
     },
     "data frame 0x00000000: reply 45.", "\r0.0 % complete. \r50.0 % complete. sendData() faile.\n", 2},
    {"LastBlockRefused", kTwoBlocks, [](ChipScript &s) { s.data[1] = {'E'}; },
     "data frame 0x00000020: reply 45.", "\r0.0 % complete. \r50.0 % complete. sendData() faile.\n", 2},
    {"AddressRefused", kBlockAt1000, [](ChipScript &s) { s.address[0] = {'A'}; },
     "address frame 0x00001000: reply 41.", "\r0.0 % complete. ", 2},
    {"AddressUnanswered", kBlockAt1000, [](ChipScript &s) { s.silentFrom = 0; },
     "address frame 0x00001000: no reply.", "\r0.0 % complete. ", 2},
    {"AddressWriteShort", kBlockAt1000, [](ChipScript &s) { s.shortWrite[Step::Address] = 5; },
     "address frame 0x00001000: short write.", "\r0.0 % complete. $$$3\n", 1},
    // The address frame's '0' must not be taken for the data frame's reply.
    {"DataRefusedAfterAcceptedAddress", kBlockAt1000, [](ChipScript &s) { s.data[0] = {'E'}; },
     "data frame 0x00001000: reply 45.", "\r0.0 % complete. \r50.0 % complete. sendData() faile.\n", 2},
    // Every reply '0', and a block in the wrong place: only the flash check sees it.
    {"BlockMisplaced", kTwoBlocks, [](ChipScript &s) { s.skipAdvance = 0; }, kFlashMismatch.c_str(),
     kAllProgress, 2},
    // A check that draws no answer, or one other than '0' (a write program
    // that does not know 'C'), is no mismatch of the flash: it says what came.
    {"FlashCheckUnanswered", kTwoBlocks, [](ChipScript &s) { s.flashCheck.reset(new Bytes); },
     "flash check: no reply.", kAllProgress, 2},
    {"FlashCheckRefused", kTwoBlocks, [](ChipScript &s) { s.flashCheck.reset(new Bytes{'E'}); },
     kFlashCheckRefused.c_str(), kAllProgress, 2},
    {"FlashCheckShort", kTwoBlocks,
     [](ChipScript &s) {
         Bytes answer = flashCheckAnswer(expectedFlash(kTwoBlocks));
         answer.pop_back();
         s.flashCheck.reset(new Bytes(answer));
     },
     kFlashMismatch.c_str(), kAllProgress, 2},
    {"FlashCheckOtherCrc", kTwoBlocks,
     [](ChipScript &s) {
         Bytes answer = flashCheckAnswer(expectedFlash(kTwoBlocks));
         answer[4] ^= 0x80;
         s.flashCheck.reset(new Bytes(answer));
     },
     kFlashMismatch.c_str(), kAllProgress, 2},
    // Its CRC ends in 0x00: an answer without its last byte must not pass for it.
    {"FlashCheckShortOfALastZero",
     {{1, 0x0000, filled(16, 0x14)}, kEnd},
     [](ChipScript &s) {
         Bytes answer = flashCheckAnswer(expectedFlash({{1, 0x0000, filled(16, 0x14)}}));
         EXPECT_EQ(answer.back(), 0x00);
         answer.pop_back();
         s.flashCheck.reset(new Bytes(answer));
     },
     kFlashMismatch.c_str(),
     "\r0.0 % complete. \r50.0 % complete. \r100.0 % complete. ",
     1},
    // The answer is right, but a byte follows it: the replies were out of step.
    {"ByteAfterTheFlashCheck", kTwoBlocks,
     [](ChipScript &s) {
         Bytes answer = flashCheckAnswer(expectedFlash(kTwoBlocks));
         answer.push_back('0');
         s.flashCheck.reset(new Bytes(answer));
     },
     kFlashMismatch.c_str(), kAllProgress, 2},
};

TEST_P(StreamFailure, EndsTheStreamNamingTheFrame) {
    const StreamFailureCase &c = GetParam();
    c.chip(script);
    const Outcome out = run(c.records);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.stderrText, kUploaded + c.progressAndAfter);
    EXPECT_EQ(frameWrites().size(), c.framesWritten);
}

INSTANTIATE_TEST_SUITE_P(Frames, StreamFailure, testing::ValuesIn(kStreamFailures),
                         [](const testing::TestParamInfo<StreamFailureCase> &info) {
                             return info.param.name;
                         });

// The stream reads the bytes that passed the check: a file edited or removed
// after its check changes nothing that goes out.
TEST_F(FlashWriterTest, StreamSendsWhatWasChecked) {
    writeFile({{1, 0x0000, filled(16, 0x11)}, {1, 0x0020, filled(16, 0x22)}, kEnd});
    SRecordFile file(path);
    ASSERT_TRUE(file.read(nullptr, nullptr));
    {
        std::ofstream out(path, std::ios::trunc);
        out << srecLine({1, 0x0000, filled(16, 0x55)}) << "\nS1 damaged\n";
    }
    const Outcome out = runChecked(file);
    ASSERT_TRUE(out.ok) << out.error;
    const auto data = log.writes(Step::Data);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(Bytes(data[0]->bytes.begin() + 1, data[0]->bytes.begin() + 17), filled(16, 0x11));
    EXPECT_EQ(Bytes(data[1]->bytes.begin() + 1, data[1]->bytes.begin() + 17), filled(16, 0x22));
}

// The chip is erased by the upload: a file that has not passed its check
// must not get that far.
TEST_F(FlashWriterTest, FileWithoutPassedCheckTouchesNothing) {
    writeFile({{1, 0x0000, filled(16, 0x11)}, kEnd});
    SRecordFile unread(path);
    writeFile({{1, 0x0020, filled(16, 0x11)}, {1, 0x0000, filled(16, 0x11)}});
    SRecordFile refused(path);
    EXPECT_FALSE(refused.read(nullptr, nullptr));
    for (SRecordFile *file : {&unread, &refused}) {
        log = ChipLog();
        const Outcome out = runChecked(*file);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.error, "S-format file has not passed its check.");
        EXPECT_EQ(out.stderrText, "");
        for (const ChannelCall &call : log.calls) EXPECT_NE(call.kind, ChannelCall::Write);
    }
}

TEST_F(FlashWriterTest, HandlerWithoutStateStops) {
    SRecord record;
    CaptureStderr();
    EXPECT_FALSE(writer::SendDataHandler(&record, nullptr));
    EXPECT_EQ(GetCapturedStderr(), "SendDataHandler is NULL\n");
}

}  // namespace
