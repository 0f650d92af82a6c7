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
// Prints more often than this would cost the host more than the user gains.
constexpr std::chrono::milliseconds kProgressInterval(40);

bool holdProgress(SendState &send, double percent) {
    send.progress.push_back(percent);
    if (send.progress.size() < kMostHeldProgress) return true;
    if (!settleDataReply(send)) return false;
    printProgress(send);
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
    send.replyOwed = false;
    send.owedProgress = 0;
    send.blocks.restart();
    send.processed = 0;
    send.total = total;
    send.streamError.clear();
    send.progress.clear();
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

    if (send.processed >= send.total) {
        if (send.pending && !sendBlock(send)) return false;
        if (!settleDataReply(send)) return false;
        send.progress.push_back(100.0);
        printProgress(send);
    }
    return true;
}

void printProgress(SendState &send) {
    // One write for all of them: standard error has no buffer.
    std::string text;
    char line[32];
    for (double percent : send.progress) {
        std::snprintf(line, sizeof line, "\r%3.1f %% complete. ", percent);
        text += line;
    }
    if (!text.empty()) std::fputs(text.c_str(), stderr);
    send.progress.clear();
    send.progressPrinted = std::chrono::steady_clock::now();
}

void printProgressWhenDue(SendState &send) {
    if (send.progress.empty()) return;
    if (std::chrono::steady_clock::now() - send.progressPrinted < kProgressInterval) return;
    printProgress(send);
}

}  // namespace writer
