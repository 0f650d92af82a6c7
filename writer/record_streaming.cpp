// Turning the records of the file into 32-byte blocks for the write program.
#include <cstdio>
#include <cstring>

#include "flash_writer_state.h"
#include "srecord.h"

namespace writer {

namespace {

void printProgress(double percent) { std::fprintf(stderr, "\r%3.1f %% complete. ", percent); }

bool sendBlock(SendState &send) {
    if (!sendData(send)) {
        std::fputs("sendData() faile.\n", stderr);
        return false;
    }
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
        if (send.blocks.enter(piece.base) != BlockOrder::Entry::same && !moveToBlock(send, piece.base)) return false;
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
    send.blocks.restart();
    send.processed = 0;
    send.total = total;
    send.streamError.clear();
}

bool SendDataHandler(const SRecord *record, void *user) {
    if (user == nullptr) {
        std::fputs("SendDataHandler is NULL\n", stderr);
        return false;
    }
    SendState &send = *static_cast<SendState *>(user);
    printProgress(static_cast<double>(send.processed) * 100.0 / static_cast<double>(send.total));
    ++send.processed;

    if (isDataRecord(*record) && record->length > 0 &&
        !placeData(send, record->address, record->data, static_cast<uint32_t>(record->length)))
        return false;

    if (send.processed >= send.total) {
        if (send.pending && !sendBlock(send)) return false;
        printProgress(100.0);
    }
    return true;
}

}  // namespace writer
