// The loader's own edge cases: the real loader through zolvane-sim's boot
// firmware, then its baud stage and upload frame spoken directly, without
// the tool's rules.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e_harness.h"
#include "sim_client.h"
#include "write_program_image.h"

using namespace simclient;

namespace {

constexpr int kRate = 460800;
constexpr int kSilenceMs = 150;  // far more than any answer takes on an unpaced line

// The common CRC-32, bit by bit: the test's own, apart from the host's.
uint32_t crc32(const uint8_t *bytes, size_t count) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

std::vector<uint8_t> uploadFrame(std::vector<uint8_t> image, uint32_t size, uint32_t crc) {
    std::vector<uint8_t> bytes(UPLOAD_SIZE_BYTES + image.size());
    bytes[0] = static_cast<uint8_t>(size >> 8);
    bytes[1] = static_cast<uint8_t>(size);
    std::copy(image.begin(), image.end(), bytes.begin() + UPLOAD_SIZE_BYTES);
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(crc >> shift));
    return bytes;
}

std::vector<uint8_t> uploadFrame(const std::vector<uint8_t> &image) {
    return uploadFrame(image, static_cast<uint32_t>(image.size()), crc32(image.data(), image.size()));
}

std::vector<uint8_t> writeProgram() { return {WriteProgramImage, WriteProgramImage + WriteProgramImageSize}; }

struct UploadCase {
    const char *name;
    std::vector<uint8_t> frame;
    std::vector<uint8_t> answers;  // the loader's answer and, after '0', the write program's greeting
    bool refusedBaudFrameFirst = false;
};

void PrintTo(const UploadCase &c, std::ostream *os) { *os << c.name; }

std::vector<UploadCase> uploadCases() {
    std::vector<uint8_t> padded = writeProgram();
    padded.resize(WRITE_PROGRAM_MAX_SIZE, 0x09);  // nop: the largest image the loader takes
    std::vector<uint8_t> damaged = writeProgram();
    damaged[100] ^= 0x01;
    const std::vector<uint8_t> good = uploadFrame(writeProgram());
    std::vector<uint8_t> badCrc = good;
    badCrc.back() ^= 0x01;
    return {
        {"write_program", good, {REPLY_ACCEPTED, REPLY_GREETING}},
        {"largest_image", uploadFrame(padded), {REPLY_ACCEPTED, REPLY_GREETING}},
        // A refused frame draws 'B' and the loader waits for the next one.
        {"after_a_refused_baud_frame", good, {REPLY_ACCEPTED, REPLY_GREETING}, true},
        {"damaged_image",
         uploadFrame(damaged, WriteProgramImageSize, crc32(WriteProgramImage, WriteProgramImageSize)),
         {REPLY_ERROR}},
        {"wrong_crc", badCrc, {REPLY_ERROR}},
        // Sizes that would write past the write program's RAM are refused
        // at once, before the image.
        {"size_zero", {0x00, 0x00}, {REPLY_ERROR}},
        {"size_past_the_largest",
         {static_cast<uint8_t>((WRITE_PROGRAM_MAX_SIZE + 1) >> 8),
          static_cast<uint8_t>(WRITE_PROGRAM_MAX_SIZE + 1)},
         {REPLY_ERROR}},
    };
}

class LoaderUpload : public ::testing::TestWithParam<UploadCase> {};

TEST_P(LoaderUpload, AnswersAndStartsOnlyASoundWriteProgram) {
    const UploadCase &c = GetParam();
    e2e::Workspace ws;
    e2e::SimChip sim(ws, "loader");
    Port port;
    std::string error;
    ASSERT_TRUE(sim.start({"--fast"}, error, 60)) << error;
    ASSERT_TRUE(port.open(sim.ptyPath(), START_BAUD_RATE, error)) << error;
    ASSERT_TRUE(bootUpload(port, LoaderImage, LoaderImageSize, error)) << error;
    if (c.refusedBaudFrameFirst) {
        ASSERT_EQ(port.readByte(kSilenceMs), REPLY_GREETING);
        std::vector<uint8_t> refused = frame(COMMAND_BAUD, bigEndian32(kRate));
        refused.back() ^= 0x01;
        port.write(refused);
        ASSERT_EQ(port.readByte(kSilenceMs), REPLY_BAD_BAUD_FRAME);
        port.write(frame(COMMAND_BAUD, bigEndian32(kRate)));
        ASSERT_EQ(port.readByte(kSilenceMs), REPLY_ACCEPTED);
        port.setBaud(kRate);
        port.write({REPLY_ACCEPTED});
    } else {
        ASSERT_TRUE(startWriting(port, kRate, error)) << error;
    }
    port.write(c.frame);
    EXPECT_EQ(port.read(c.answers.size() + 1, kSilenceMs), c.answers) << "then silence";
    if (c.answers.back() == REPLY_GREETING) {
        // The write program runs at the write rate: it answers a flash check.
        port.write(frame(COMMAND_FLASH_CHECK, {}));
        EXPECT_EQ(port.readByte(1000), REPLY_ACCEPTED);
    }
    port.close();
    EXPECT_EQ(sim.finish(), 0) << sim.errorOutput();
    const e2e::SimSummary summary = sim.summary();
    EXPECT_EQ(summary.count("violations: "), 0) << summary.text();
}

INSTANTIATE_TEST_SUITE_P(Frames, LoaderUpload, ::testing::ValuesIn(uploadCases()),
                         [](const ::testing::TestParamInfo<UploadCase> &info) { return info.param.name; });

}  // namespace
