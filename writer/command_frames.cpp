// The frames spoken with the write program: baud, address and data.
#include <algorithm>
#include <cstdio>

#include "chip_bit_rate.h"
#include "flash_writer_state.h"
#include "strprintf.h"

namespace writer {

namespace {

constexpr uint8_t kAccepted = REPLY_ACCEPTED;

// Command letter, 32-bit big-endian value, checksum: the baud and address frames.
struct ValueFrame {
    uint8_t bytes[VALUE_FRAME_SIZE];
};

uint8_t checksum(const uint8_t *bytes, int count) {
    unsigned sum = 0;
    for (int i = 0; i < count; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

ValueFrame valueFrame(uint8_t letter, uint32_t value) {
    ValueFrame frame = {{letter, static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                         static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value), 0}};
    frame.bytes[5] = checksum(frame.bytes, 5);
    return frame;
}

bool frameFailed(SendState &send, const char *frame, uint32_t address, const char *cause) {
    send.streamError = strprintf("%s frame 0x%08lx: %s.", frame, static_cast<unsigned long>(address), cause);
    return false;
}

// Every address and data frame is answered with one byte; anything but '0' ends the stream.
bool awaitAccepted(SendState &send, const char *frame, uint32_t address, int32_t timeout) {
    uint8_t reply = 0;
    if (send.channel->read(&reply, 1, timeout) != 1) return frameFailed(send, frame, address, "no reply");
    if (reply != kAccepted) return frameFailed(send, frame, address, strprintf("reply %02x", reply).c_str());
    return true;
}

bool dataFrameFailed(SendState &send) {
    printProgress(send);
    std::fputs("sendData() faile.\n", stderr);
    return false;
}

}  // namespace

bool isSupportedBaudrate(uint32_t baudrate) { return chipRateDivisor(baudrate) >= 0; }

bool changeBaudrate(FlashWriterState &state) {
    quorb::ConnectionInterface &channel = *state.send.channel;
    const ValueFrame frame = valueFrame(COMMAND_BAUD, state.baudrate);
    channel.write(frame.bytes, sizeof frame.bytes);
    if (!expectByte(state, kAccepted, "? 00 a", "? 00 b")) return false;
    // The write program switches once its '0' has left; it takes one byte at
    // the new rate as the sign that the host has switched too. The host goes
    // to the nominal rate, which every port has, then to the rate the chip
    // really makes; a port that cannot make that one stays at the nominal.
    channel.setBaudrate(static_cast<int32_t>(state.baudrate));
    channel.setBaudrate(static_cast<int32_t>(chipBitRate(state.baudrate)));
    const uint8_t confirmation = kAccepted;
    channel.write(&confirmation, 1);
    return true;
}

bool sendAddress(SendState &send) {
    if (!settleDataReply(send)) return false;
    const ValueFrame frame = valueFrame(COMMAND_ADDRESS, send.blockAddress);
    const int32_t written = send.channel->write(frame.bytes, sizeof frame.bytes);
    if (written != sizeof frame.bytes) {
        // The chip would take the next bytes as address bytes: stop here.
        printProgress(send);
        std::fputs("$$$3\n", stderr);
        return frameFailed(send, "address", send.blockAddress, "short write");
    }
    printProgressWhenDue(send);  // while the frame is on the line
    return awaitAccepted(send, "address", send.blockAddress, REPLY_TIMEOUT_MS);
}

bool sendData(SendState &send) {
    if (!settleDataReply(send)) return false;
    uint8_t frame[DATA_FRAME_SIZE];
    frame[0] = COMMAND_DATA;
    std::copy(send.block, send.block + kFlashBlockSize, frame + 1);
    frame[sizeof frame - 1] = checksum(frame, sizeof frame - 1);
    const int32_t written = send.channel->write(frame, sizeof frame);
    if (written != sizeof frame) {
        printProgress(send);
        std::fputs("$$2\n", stderr);
        frameFailed(send, "data", send.blockAddress, "short write");
        return dataFrameFailed(send);
    }
    printProgressWhenDue(send);  // while the frame is on the line and the chip programs
    send.replyOwed = true;
    send.owedAddress = send.blockAddress;
    send.owedProgress = send.progress.size();
    send.blockAddress += kFlashBlockSize;  // where the chip writes next once it accepts
    return true;
}

bool settleDataReply(SendState &send) {
    if (!send.replyOwed) return true;
    send.replyOwed = false;
    if (awaitAccepted(send, "data", send.owedAddress, DATA_REPLY_TIMEOUT_MS)) return true;
    // Lines of records read since the frame went out: the stream never got that far.
    send.progress.resize(std::min(send.progress.size(), send.owedProgress));
    return dataFrameFailed(send);
}

}  // namespace writer
