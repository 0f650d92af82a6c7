// Turning the records of the file into 32-byte blocks for the write program,
// and the progress lines of the stream.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "flash_writer_state.h"
#include "srecord.h"

namespace writer {

namespace {

constexpr uint32_t kWholeBlock = 0xFFFFFFFFu;  // every byte of the block supplied
constexpr uint32_t kBlockBytes = sizeof SendState::block;
static_assert(kBlockBytes == 8 * sizeof SendState::supplied, "one bit of `supplied` per byte of the block");

// The bits of `supplied` for size bytes from offset.
uint32_t suppliedBits(uint32_t offset, uint32_t size) {
    const uint32_t bits = size >= kBlockBytes ? kWholeBlock : (uint32_t(1) << size) - 1;
    return bits << offset;
}

// Whether a line taken now joins the last group: the same frames are out,
// and the group has not ended with its 100 %.
bool joinsLastGroup(const SendState &send) {
    return !send.progress.empty() && send.progress.back().framesBefore == send.framesSent &&
           !send.progress.back().complete;
}

// The line of the record in hand waits for the frames already out.
void holdLine(SendState &send) {
    if (joinsLastGroup(send))
        send.progress.back().endRecord = send.processed + 1;
    else
        send.progress.push_back({send.framesSent, send.processed + 1, false});
}

void holdCompleteLine(SendState &send) {
    if (joinsLastGroup(send))
        send.progress.back().complete = true;
    else
        send.progress.push_back({send.framesSent, send.processed, true});
}

// Every line whose frames are answered, now.
void printProgress(SendState &send) {
    // Few writes: standard error has no buffer.
    constexpr size_t kMostPerWrite = 16384;
    std::string text;
    char line[32];
    const auto addLine = [&](double percent) {
        std::snprintf(line, sizeof line, "\r%3.1f %% complete. ", percent);
        text += line;
        if (text.size() < kMostPerWrite) return;
        std::fputs(text.c_str(), stderr);
        text.clear();
    };
    while (!send.progress.empty() && send.progress.front().framesBefore <= send.framesAnswered) {
        const HeldProgress held = send.progress.front();
        send.progress.pop_front();
        for (; send.linesPrinted < held.endRecord; ++send.linesPrinted)
            addLine(static_cast<double>(send.linesPrinted) * 100.0 / static_cast<double>(send.total));
        if (held.complete) addLine(100.0);
    }
    if (!text.empty()) std::fputs(text.c_str(), stderr);
    send.progressPrinted = std::chrono::steady_clock::now();
}

// The same, unless lines were printed a moment ago. Called once a frame is
// on the line, while the chip works on it.
void printProgressWhenDue(SendState &send) {
    if (send.progress.empty() || send.progress.front().framesBefore > send.framesAnswered) return;
    if (std::chrono::steady_clock::now() - send.progressPrinted < send.progressInterval) return;
    printProgress(send);
}

// A frame ended the stream: the lines of the frames answered before it,
// then its notices.
bool reportFailure(SendState &send) {
    printProgress(send);
    if (send.failureNotice) std::fputs(send.failureNotice, stderr);
    if (send.failedFrame == OwedReply::Frame::data) std::fputs("sendData() faile.\n", stderr);
    return false;
}

// The boot firmware has erased the flash: a block the file gives whole as
// 0xFF is already what it should be and is not sent. A block given in part
// is sent, with 0x00 where the file has no byte.
bool isBlank(const SendState &send) {
    return send.supplied == kWholeBlock &&
           std::all_of(send.block, send.block + sizeof send.block, [](uint8_t b) { return b == 0xFF; });
}

// The frames of the stream go out through these two; the lines whose frames
// are answered are printed while the chip works on the frame.
bool sendAddressFrame(SendState &send) {
    send.addressOwed = false;
    if (!sendAddress(send)) return false;
    printProgressWhenDue(send);
    return true;
}

// The block in hand, unless it is blank. A block not sent leaves the chip's
// write address on it: the next block sent needs an address frame first.
bool sendBlock(SendState &send) {
    if (isBlank(send)) {
        send.addressOwed = true;
    } else {
        if (send.addressOwed && !sendAddressFrame(send)) return false;
        if (!sendData(send)) return false;
        printProgressWhenDue(send);
    }
    std::memset(send.block, 0x00, sizeof send.block);
    send.supplied = 0;
    send.pending = false;
    return true;
}

// Sends the block in hand, then points the chip's write address at base
// unless the data frames have already brought it there. After a block that
// was not sent, the address frame waits for a block that is.
bool moveToBlock(SendState &send, uint32_t base) {
    if (send.pending && !sendBlock(send)) return false;
    if (send.blockAddress == base && !send.addressOwed) return true;
    send.blockAddress = base;
    return send.addressOwed || sendAddressFrame(send);
}

// Every byte goes to its own address; a record may cover several blocks. The
// block in hand goes out when the record moves on to another.
bool placeData(SendState &send, uint32_t address, const uint8_t *bytes, uint32_t count) {
    static_assert(kFlashWindow.blockSize == sizeof send.block, "one block in hand");
    while (count > 0) {
        const BlockPiece piece = send.blocks.pieceAt(address, count);
        if (send.blocks.enter(piece.base) != BlockOrder::Entry::same && !moveToBlock(send, piece.base))
            return false;
        std::memcpy(send.block + piece.offset, bytes, piece.size);
        send.supplied |= suppliedBits(piece.offset, piece.size);
        send.pending = true;
        address += piece.size;
        bytes += piece.size;
        count -= piece.size;
    }
    return true;
}

bool streamRecord(SendState &send, const SRecord &record) {
    holdLine(send);
    ++send.processed;
    if (isDataRecord(record) && record.length > 0 &&
        !placeData(send, record.address, record.data, static_cast<uint32_t>(record.length)))
        return false;
    // The last record sends the last block; its line of 100 % waits, like
    // every other, until the replies are in.
    if (send.processed >= send.total) {
        if (send.pending && !sendBlock(send)) return false;
        holdCompleteLine(send);
    }
    return true;
}

}  // namespace

void startStream(SendState &send, uint32_t total) {
    send.blockAddress = 0;
    std::memset(send.block, 0x00, sizeof send.block);
    send.supplied = 0;
    send.pending = false;
    send.addressOwed = false;
    send.owed.clear();
    send.bytesOwed = 0;
    send.framesSent = 0;
    send.framesAnswered = 0;
    send.blocks.restart();
    send.processed = 0;
    send.total = total;
    send.streamError.clear();
    send.failureNotice = nullptr;
    send.progress.clear();
    send.linesPrinted = 0;
    // The upload has erased the flash: a block never sent stays blank.
    send.image.assign(FLASH_CHECK_SIZE, 0xFF);
    send.chipFlashCrc = 0;
}

bool SendDataHandler(const SRecord *record, void *user) {
    if (user == nullptr) {
        std::fputs("SendDataHandler is NULL\n", stderr);
        return false;
    }
    SendState &send = *static_cast<SendState *>(user);
    return streamRecord(send, *record) || reportFailure(send);
}

bool finishStream(SendState &send) {
    if (!send.streamError.empty()) return false;  // reported when the frame failed
    if (!takeAllReplies(send)) return reportFailure(send);
    printProgress(send);
    return true;
}

}  // namespace writer
