// Bringing the chip's boot firmware to run the write program: directly, or
// through the loader at the faster write rates.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "chip_bit_rate.h"
#include "flash_crc.h"
#include "flash_writer_state.h"
#include "serial_ctrl.h"
#include "strprintf.h"
#include "write_program_image.h"

namespace writer {

namespace {

constexpr int kMatchingTries = 10;
constexpr int32_t kMatchingTimeout = 1;
// A USB-serial adapter holds received bytes back for up to 16 ms or so, so
// the answer to the first 0x00 may come well after the tenth has gone out:
// the last try waits as long as every other boot answer.
constexpr int32_t kLastMatchingTimeout = REPLY_TIMEOUT_MS;
// Before its 0xAA the firmware reads the whole flash to see whether it is
// blank and, when anything is written, erases it in pulses of about 10 ms
// with a verify between them: a used chip takes seconds.
constexpr int32_t kEraseTimeout = 30000;

const char kInterruptedAfterErase[] =
    "\nzolvane: interrupted; the chip's flash is erased and partly written: reset the board into boot mode "
    "and write again.\n";

bool fail(FlashWriterState &state, const char *text) {
    state.errorText = text;
    return false;
}

}  // namespace

bool expectByte(FlashWriterState &state, uint8_t expected, const char *noByteText, const char *otherByteText,
                int32_t timeout) {
    uint8_t actual = 0;
    if (state.send.channel->read(&actual, 1, timeout) != 1) return fail(state, noByteText);
    if (actual != expected) {
        std::fprintf(stderr, "expected: %02x, actual: %02x\n", expected, actual);
        return fail(state, otherByteText);
    }
    return true;
}

bool twoStageStart(uint32_t baudrate) { return baudrate > ONE_STAGE_HIGHEST_RATE; }

bool sendWriteProgram(FlashWriterState &state) {
    if (twoStageStart(state.baudrate)) return sendBootProgram(state, LoaderImage, LoaderImageSize);
    return sendBootProgram(state, WriteProgramImage, WriteProgramImageSize);
}

bool sendBootProgram(FlashWriterState &state, const uint8_t *image, uint32_t size) {
    quorb::ConnectionInterface &channel = *state.send.channel;

    // The firmware measures the bit rate from a run of 0x00 bytes and answers
    // 0x00 once it has matched; the first answer decides.
    uint8_t answer = 0xFF;
    bool answered = false;
    for (int tries = 0; tries < kMatchingTries && !answered; ++tries) {
        const uint8_t zero = 0x00;
        channel.write(&zero, 1);
        const int32_t timeout = tries + 1 < kMatchingTries ? kMatchingTimeout : kLastMatchingTimeout;
        answered = channel.read(&answer, 1, timeout) == 1;
    }
    if (!answered || answer != 0x00) return fail(state, "in adjusting baudrate. (first step)");

    const uint8_t handshake = 0x55;
    channel.write(&handshake, 1);
    if (!expectByte(state, 0xAA, "? 00", "? 01")) return false;

    const uint8_t sizeBytes[2] = {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    channel.write(sizeBytes, 2);
    uint8_t sizeEcho[2] = {};
    if (channel.read(sizeEcho, 2, REPLY_TIMEOUT_MS) != 2) return fail(state, "? 1");
    if (sizeEcho[0] != sizeBytes[0] || sizeEcho[1] != sizeBytes[1]) return fail(state, "? 2");

    // One write for the image, one read for its echo: the channel keeps the
    // echo that arrives while the image is still going out.
    const int32_t imageSize = static_cast<int32_t>(size);
    // Once the whole image has left, the firmware erases the flash: from here
    // on an interruption leaves the chip erased and partly written.
    quorb::setInterruptNotice(kInterruptedAfterErase);
    if (channel.write(image, imageSize) != imageSize) return fail(state, "??? 1");
    std::vector<uint8_t> echo(size);
    if (channel.read(echo.data(), imageSize, REPLY_TIMEOUT_MS) != imageSize) return fail(state, "??? 2");
    if (!std::equal(echo.begin(), echo.end(), image)) return fail(state, "??? 3");

    // The firmware erases the flash, answers 0xAA and starts the program.
    if (!expectByte(state, 0xAA, "? 00A", "? 01A", kEraseTimeout)) {
        std::fputs("erase fail?\n", stderr);
        return false;
    }
    return true;
}

bool uploadWriteProgram(FlashWriterState &state) {
    quorb::ConnectionInterface &channel = *state.send.channel;
    // Size, image, CRC-32, in one write; the loader echoes nothing.
    std::vector<uint8_t> frame;
    frame.reserve(UPLOAD_SIZE_BYTES + WriteProgramImageSize + UPLOAD_CRC_BYTES);
    frame.push_back(static_cast<uint8_t>(WriteProgramImageSize >> 8));
    frame.push_back(static_cast<uint8_t>(WriteProgramImageSize));
    frame.insert(frame.end(), WriteProgramImage, WriteProgramImage + WriteProgramImageSize);
    const uint32_t crc = flashCrc(WriteProgramImage, WriteProgramImageSize);
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(crc >> shift));
    const int32_t frameSize = static_cast<int32_t>(frame.size());
    if (channel.write(frame.data(), frameSize) != frameSize)
        return fail(state, "write program upload: short write.");

    // The frame may still be on the line when the write returns: the answer
    // is owed once the last byte is in and the loader has checked the CRC.
    const int32_t lineMs = static_cast<int32_t>(lineMicros(frameSize, chipBitRate(state.baudrate)) / 1000);
    const int32_t timeout = lineMs + 1 + UPLOAD_CHECK_TIME_MS + REPLY_TIMEOUT_MS;
    uint8_t answer = 0;
    if (channel.read(&answer, 1, timeout) != 1) return fail(state, "write program upload: no reply.");
    if (answer != REPLY_ACCEPTED) {
        state.errorText = strprintf("write program upload: reply %02x.", answer);
        return false;
    }
    return true;
}

bool startLoadedWriteProgram(FlashWriterState &state) {
    // The loader greets and takes the baud frame as the write program does.
    if (!greetingAndBaudChange(state)) return false;
    if (!uploadWriteProgram(state)) return false;
    // The write program greets once it runs, at the write rate.
    return expectByte(state, REPLY_GREETING, "fail connection.", "? X2");
}

}  // namespace writer
