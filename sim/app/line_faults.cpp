/*
 * Decides the fate of each byte on the line. Each direction's pass() gives the byte a position and
 * has judge() apply the cut, loss or damage set for it, then adds its own effects: a swallowed
 * data frame towards the chip, rate mismatch and latency towards the host. The counters live in
 * the objects, so every byte must go through pass() once, in line order.
 */
#include "line_faults.h"

#include "uart_frame.h"
#include "wire_protocol.h"

namespace sim {

LineByte LineFaults::judge(uint8_t value, int64_t position, uint64_t blocksStarted) const {
    LineByte byte;
    byte.value = value;
    // The cut outranks loss and damage, and takes uncounted bytes too. With cutAfterBlocks 2 it
    // begins once the third block has started.
    if (settings_.cutAfterBlocks >= 0 && blocksStarted > static_cast<uint64_t>(settings_.cutAfterBlocks)) {
        byte.arrives = false;
        byte.note = " (line cut)";
    } else if (position >= 0 && position == settings_.loseAt) {
        byte.arrives = false;
        byte.note = " (lost)";
    } else if (position >= 0 && position == settings_.damageAt) {
        byte.value ^= 0x01;
        byte.note = " (damaged)";
    }
    return byte;
}

LineByte HostToChipLine::pass(uint8_t value, uint64_t blocksStarted) {
    // For 00 00 00 55 the positions are 0, -1, -1 and 1.
    const bool extraMatchingZero = value == 0x00 && bytes_ > 0 && !pastMatching_;
    if (value != 0x00) pastMatching_ = true;
    const int64_t position = extraMatchingZero ? -1 : static_cast<int64_t>(bytes_++);
    LineByte byte = judge(value, position, blocksStarted);
    bool lastOfFrame = false;
    // swallows() comes first in the test because it must see every byte, even a lost one, to keep
    // its place in the host's frames.
    if (swallows(value, lastOfFrame) && byte.arrives) {
        byte.arrives = false;
        byte.note = " (swallowed with its frame)";
        byte.answerInPlace = lastOfFrame;
    }
    return byte;
}

// Frames are told apart by their command letter; a letter the program
// does not know counts as a frame of its own.
bool HostToChipLine::swallows(uint8_t value, bool &lastOfFrame) {
    if (!framesStarted_ || swallowDataFrame_ < 0) return false;
    // Only a byte at a frame's start is read as a command letter, so a 0x44 inside a block starts
    // nothing.
    if (frameLeft_ == 0) {
        switch (value) {
        case COMMAND_DATA: frameLeft_ = DATA_FRAME_SIZE; break;
        case COMMAND_ADDRESS:
        case COMMAND_BAUD: frameLeft_ = VALUE_FRAME_SIZE; break;
        case COMMAND_FLASH_CHECK: frameLeft_ = FLASH_CHECK_FRAME_SIZE; break;
        default: frameLeft_ = 1; break;
        }
        // The short circuit counts data frames alone; with swallowDataFrame_ 2 the third one is
        // swallowed.
        swallowing_ = value == COMMAND_DATA && dataFrames_++ == swallowDataFrame_;
    }
    --frameLeft_;
    lastOfFrame = frameLeft_ == 0;
    return swallowing_;
}

ChipToHostLine::ChipToHostLine(const LineFaultSettings &settings, double latencyMs)
    : LineFaults(settings),
      latency_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double, std::milli>(latencyMs))) {}

LineByte ChipToHostLine::pass(uint8_t sent, double chipBitCycles, double hostBitCycles,
                              uint64_t blocksStarted) {
    const int64_t position = static_cast<int64_t>(bytes_++);
    if (sh7045::marginal(chipBitCycles, hostBitCycles)) ++marginal_;
    const uint8_t received = sh7045::receiveFrame(sent, chipBitCycles, hostBitCycles).value;
    LineByte byte = judge(received, position, blocksStarted);
    // A byte changed by judge() keeps the note it got there.
    if (byte.arrives && byte.value == received && received != sent) byte.note = " (garbled: rates differ)";
    byte.delay = latency_;
    return byte;
}

}  // namespace sim
