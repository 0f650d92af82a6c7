// Turning the records of the file into 32-byte blocks for the write program.
#include <cstdio>
#include <cstring>
#include <string>

#include "flash_writer_state.h"
#include "srecord.h"

namespace writer {

namespace {

// Enough to keep a file of records that make no frames from holding its progress back for long.
constexpr size_t kMostHeldProgress = 256;

bool holdProgress(SendState &send, double percent) {
    send.progress.push_back({percent, send.framesSent});
    // Records that make no frame: take replies until the lines can go out.
    while (send.progress.size() >= kMostHeldProgress) {
        printProgress(send);
        if (send.progress.size() < kMostHeldProgress || send.owed.empty()) break;
        if (!takeReply(send)) return false;
    }
    return true;
}

bool sendBlock(SendState &send) {
    if (!sendData(send)) return false;
    std::memset(send.block, 0x00, sizeof send.block);
    send.pending = false;
    return true;
}

// Sends the block in hand, then points the chip's write address at base
// unless the data frames have already brought it there.
bool moveToBlock(SendState &send, uint32_t base) {
    if (send.pending && !sendBlock(send)) return false;
    if (send.blockAddress == base) return true;
    send.blockAddress = base;
    return sendAddress(send);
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
        send.pending = true;
        address += piece.size;
        bytes += piece.size;
        count -= piece.size;
    }
    return true;
}

}  // namespace

void startStream(SendState &send, uint32_t total) {
    send.blockAddress = 0;
    std::memset(send.block, 0x00, sizeof send.block);
    send.pending = false;
    send.owed.clear();
    send.bytesOwed = 0;
    send.framesSent = 0;
    send.framesAnswered = 0;
    send.blocks.restart();
    send.processed = 0;
    send.total = total;
    send.streamError.clear();
    send.progress.clear();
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
    if (!holdProgress(send, static_cast<double>(send.processed) * 100.0 / static_cast<double>(send.total)))
        return false;
    ++send.processed;

    if (isDataRecord(*record) && record->length > 0 &&
        !placeData(send, record->address, record->data, static_cast<uint32_t>(record->length)))
        return false;

    // The last record sends the last block; its line of 100 % waits, like
    // every other, until the replies are in.
    if (send.processed >= send.total) {
        if (send.pending && !sendBlock(send)) return false;
        send.progress.push_back({100.0, send.framesSent});
    }
    return true;
}

void printProgress(SendState &send) {
    // One write for all of them: standard error has no buffer.
    std::string text;
    char line[32];
    auto held = send.progress.begin();
    for (; held != send.progress.end() && held->framesBefore <= send.framesAnswered; ++held) {
        std::snprintf(line, sizeof line, "\r%3.1f %% complete. ", held->percent);
        text += line;
    }
    send.progress.erase(send.progress.begin(), held);
    if (!text.empty()) std::fputs(text.c_str(), stderr);
    send.progressPrinted = std::chrono::steady_clock::now();
}

void printProgressWhenDue(SendState &send) {
    if (send.progress.empty() || send.progress.front().framesBefore > send.framesAnswered) return;
    if (std::chrono::steady_clock::now() - send.progressPrinted < send.progressInterval) return;
    printProgress(send);
}

}  // namespace writer
