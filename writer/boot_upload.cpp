// Bringing the chip's boot firmware to run the write program.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "flash_writer_state.h"
#include "serial_ctrl.h"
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

bool sendWriteProgram(FlashWriterState &state) {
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

    const uint8_t size[2] = {static_cast<uint8_t>(WriteProgramImageSize >> 8),
                             static_cast<uint8_t>(WriteProgramImageSize)};
    channel.write(size, 2);
    uint8_t sizeEcho[2] = {};
    if (channel.read(sizeEcho, 2, REPLY_TIMEOUT_MS) != 2) return fail(state, "? 1");
    if (sizeEcho[0] != size[0] || sizeEcho[1] != size[1]) return fail(state, "? 2");

    // One write for the image, one read for its echo: the channel keeps the
    // echo that arrives while the image is still going out.
    const int32_t imageSize = static_cast<int32_t>(WriteProgramImageSize);
    // Once the whole image has left, the firmware erases the flash: from here
    // on an interruption leaves the chip erased and partly written.
    quorb::setInterruptNotice(kInterruptedAfterErase);
    if (channel.write(WriteProgramImage, imageSize) != imageSize) return fail(state, "??? 1");
    std::vector<uint8_t> echo(WriteProgramImageSize);
    if (channel.read(echo.data(), imageSize, REPLY_TIMEOUT_MS) != imageSize) return fail(state, "??? 2");
    if (!std::equal(echo.begin(), echo.end(), WriteProgramImage)) return fail(state, "??? 3");

    // The firmware erases the flash, answers 0xAA and starts the write program.
    if (!expectByte(state, 0xAA, "? 00A", "? 01A", kEraseTimeout)) {
        std::fputs("erase fail?\n", stderr);
        return false;
    }
    return true;
}

}  // namespace writer
