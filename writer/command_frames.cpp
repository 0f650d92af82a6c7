// The frames spoken with the write program: baud, address, data and the
// flash check, and the queue of the replies they are owed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "chip_bit_rate.h"
#include "flash_crc.h"
#include "flash_writer_state.h"
#include "strprintf.h"

namespace writer {

namespace {

constexpr uint8_t kAccepted = REPLY_ACCEPTED;
const char kFlashMismatch[] = "flash check: the chip's flash does not match the file.";
constexpr int32_t kStrayByteSlackMs = 5;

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

// What each frame is owed: its reply's size and the wait for it.
struct ReplyRule {
    const char *name;
    int32_t bytes;
    int32_t timeout;
};

ReplyRule ruleOf(OwedReply::Frame frame) {
    switch (frame) {
    case OwedReply::Frame::address: return {"address", 1, REPLY_TIMEOUT_MS};
    case OwedReply::Frame::data: return {"data", 1, DATA_REPLY_TIMEOUT_MS};
    case OwedReply::Frame::flashCheck: break;
    }
    return {"flash check", FLASH_CHECK_REPLY_SIZE, FLASH_CHECK_TIME_MS + DATA_REPLY_TIMEOUT_MS};
}

// The stream ends at frame: its cause is what the driver prints. The replies
// still owed are no longer read; the streaming layer prints what standard
// error shows. A flash check without a cause ended in a CRC that is not the
// file's, or in none that could be trusted.
bool frameFailed(SendState &send, OwedReply::Frame frame, uint32_t address, const char *cause,
                 const char *notice = nullptr) {
    send.owed.clear();
    send.bytesOwed = 0;
    send.failedFrame = frame;
    send.failureNotice = notice;
    send.streamError = frame == OwedReply::Frame::flashCheck
                           ? (cause ? strprintf("flash check: %s.", cause) : std::string(kFlashMismatch))
                           : strprintf("%s frame 0x%08lx: %s.", ruleOf(frame).name,
                                       static_cast<unsigned long>(address), cause);
    return false;
}

bool shortWrite(SendState &send, OwedReply::Frame frame, uint32_t address) {
    // The frames before it are on the line whole: their replies come first.
    if (!takeAllReplies(send)) return false;
    // The chip would take the next bytes as the rest of this frame: stop here.
    const char *notice = frame == OwedReply::Frame::data      ? "$$2\n"
                         : frame == OwedReply::Frame::address ? "$$$3\n"
                                                              : nullptr;
    // A flash check that did not go out whole keeps the text it always had.
    const char *cause = frame == OwedReply::Frame::flashCheck ? nullptr : "short write";
    return frameFailed(send, frame, address, cause, notice);
}

uint32_t bigEndian(const uint8_t *bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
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
    const uint32_t chipRate = chipBitRate(state.baudrate);
    const bool nominal = channel.setBaudrate(static_cast<int32_t>(state.baudrate));
    const bool matched = channel.setBaudrate(static_cast<int32_t>(chipRate));
    const uint8_t confirmation = kAccepted;
    channel.write(&confirmation, 1);
    if (nominal && !matched && state.baudrate > kFastestQuietRate) {
        const double apart = std::fabs(double(state.baudrate) - chipRate) * 100.0 / state.baudrate;
        state.rateWarning = strprintf(
            "warning: the port runs at %lu baud and the chip at %lu (%.1f %% apart); "
            "if the write fails, use --baudrate=%lu.\n",
            static_cast<unsigned long>(state.baudrate), static_cast<unsigned long>(chipRate), apart,
            static_cast<unsigned long>(kFastestQuietRate));
    }
    return true;
}

bool request(SendState &send, OwedReply::Frame frame, const uint8_t *bytes, int32_t size, uint32_t address) {
    while (!send.owed.empty() && send.bytesOwed + size > RECEIVE_RING_SIZE)
        if (!takeReply(send)) return false;
    if (send.channel->write(bytes, size) != size) return shortWrite(send, frame, address);
    send.owed.push_back({frame, address, size});
    ++send.framesSent;
    send.bytesOwed += size;
    return true;
}

bool takeReply(SendState &send) {
    if (send.owed.empty()) return true;
    const OwedReply owed = send.owed.front();
    send.owed.pop_front();
    send.bytesOwed -= owed.frameBytes;
    const ReplyRule rule = ruleOf(owed.frame);
    uint8_t reply[FLASH_CHECK_REPLY_SIZE] = {};
    const int32_t got = send.channel->read(reply, rule.bytes, rule.timeout);
    if (got == rule.bytes && reply[0] == kAccepted) {
        ++send.framesAnswered;
        if (owed.frame == OwedReply::Frame::flashCheck) send.chipFlashCrc = bigEndian(reply + 1);
        return true;
    }
    const std::string cause = got <= 0 ? std::string("no reply") : strprintf("reply %02x", reply[0]);
    // A flash check answered '0' but cut short has no CRC to compare: its flash is not known to match.
    const bool answerCut = owed.frame == OwedReply::Frame::flashCheck && got > 0 && reply[0] == kAccepted;
    return frameFailed(send, owed.frame, owed.address, answerCut ? nullptr : cause.c_str());
}

bool takeAllReplies(SendState &send) {
    while (!send.owed.empty())
        if (!takeReply(send)) return false;
    return true;
}

bool sendAddress(SendState &send) {
    const ValueFrame frame = valueFrame(COMMAND_ADDRESS, send.blockAddress);
    return request(send, OwedReply::Frame::address, frame.bytes, sizeof frame.bytes, send.blockAddress);
}

bool sendData(SendState &send) {
    uint8_t frame[DATA_FRAME_SIZE];
    frame[0] = COMMAND_DATA;
    std::copy(send.block, send.block + FLASH_BLOCK_SIZE, frame + 1);
    frame[sizeof frame - 1] = checksum(frame, sizeof frame - 1);
    if (!request(send, OwedReply::Frame::data, frame, sizeof frame, send.blockAddress)) return false;
    // The flash check expects the block where the chip writes it.
    if (send.blockAddress < send.image.size() && send.image.size() - send.blockAddress >= FLASH_BLOCK_SIZE)
        std::copy(send.block, send.block + FLASH_BLOCK_SIZE, send.image.begin() + send.blockAddress);
    send.blockAddress += FLASH_BLOCK_SIZE;  // where the chip writes next once it accepts
    return true;
}

bool checkFlash(SendState &send) {
    uint8_t frame[FLASH_CHECK_FRAME_SIZE] = {COMMAND_FLASH_CHECK};
    frame[1] = checksum(frame, 1);
    if (!request(send, OwedReply::Frame::flashCheck, frame, sizeof frame, 0)) return false;
    // The host's CRC is worked out while the chip works out its own.
    const uint32_t expected = flashCrc(send.image.data(), send.image.size());
    if (!takeAllReplies(send)) return false;
    // The answer is the last byte the chip sends: one more means that the
    // replies were out of step and the bytes taken for the CRC were not it.
    // A byte that was on its way behind the answer comes within two byte
    // times, give or take the adapter's and the system's delays.
    uint8_t stray = 0;
    const int32_t strayWait =
        static_cast<int32_t>((lineMicros(2, send.chipRate) + 999) / 1000) + kStrayByteSlackMs;
    const bool strayByte = send.channel->read(&stray, 1, strayWait) > 0;
    if (strayByte || send.chipFlashCrc != expected)
        return frameFailed(send, OwedReply::Frame::flashCheck, 0, nullptr);
    return true;
}

}  // namespace writer
