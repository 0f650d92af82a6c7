#pragma once
// The order in which data reach the flash. The stream gathers the data bytes
// into blocks in file order; a block goes out when a data byte of another
// block arrives, and a block that has gone out can never be written again.
// The check pass holds a file to that rule with a BlockOrder, and the stream
// follows its blocks with one.

#include <cstddef>
#include <cstdint>
#include <vector>

// Where data may go: bytes in [first, last], sent in blocks of blockSize bytes
// that start at multiples of blockSize (0: no blocks, only the bounds).
struct DataWindow {
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t blockSize = 0;
};

// The part of a run of data bytes that falls into one block.
struct BlockPiece {
    uint32_t base;    // first address of the block
    uint32_t offset;  // of the piece's first byte in the block
    uint32_t size;    // bytes of the piece
};

class BlockOrder {
public:
    enum class Entry {
        same,   // the block was already in hand
        moved,  // a new block; the one in hand, if any, has gone out
        back,   // the block went out before: its bytes can no longer change
    };

    // An empty window (first > last) holds no byte.
    explicit BlockOrder(const DataWindow &window);

    // A new reading: no block in hand and none gone out.
    void restart();

    // True when every byte of [address, address + length) lies in the window.
    bool holds(uint32_t address, uint32_t length) const {
        const uint64_t last = uint64_t(address) + length - 1;
        return length > 0 && address >= window_.first && last <= window_.last;
    }

    // The first piece of the run of length (> 0) bytes from address: the bytes
    // up to the end of address's block. Without blocks, the whole run.
    BlockPiece pieceAt(uint32_t address, uint32_t length) const {
        const uint32_t base = baseOf(address);
        const uint32_t offset = address - base;
        const uint32_t room = window_.blockSize - offset;  // wraps to 2^32 - offset without blocks
        return {base, offset, length < room || window_.blockSize == 0 ? length : room};
    }

    // Takes the block at base (a base from pieceAt) in hand. Blocks outside the
    // window are never counted as gone out.
    Entry enter(uint32_t base) {
        if (hasCurrent_ && base == current_) return Entry::same;
        if (currentBit_ < blocks_) sent_[currentBit_ / 64] |= uint64_t(1) << (currentBit_ % 64);
        hasCurrent_ = true;
        current_ = base;
        currentBit_ = bitOf(base);
        return currentBit_ < blocks_ && ((sent_[currentBit_ / 64] >> (currentBit_ % 64)) & 1) ? Entry::back
                                                                                              : Entry::moved;
    }

    // Enters every block of the run of length (> 0) bytes from address in
    // turn; back as soon as one of them is back.
    Entry enterRun(uint32_t address, uint32_t length) {
        uint32_t base = baseOf(address);
        const uint32_t lastBase = baseOf(address + (length - 1));
        Entry entry = enter(base);
        while (entry != Entry::back && base != lastBase) {
            base += window_.blockSize;
            entry = enter(base);
        }
        return entry;
    }

private:
    uint32_t baseOf(uint32_t address) const {
        if (shift_ >= 0) return address & ~(window_.blockSize - 1);
        return window_.blockSize == 0 ? 0 : address - address % window_.blockSize;
    }
    // The block's bit in sent_; blocks_ or more outside the window.
    size_t bitOf(uint32_t base) const {
        if (base < firstBase_) return blocks_;
        const uint32_t distance = base - firstBase_;
        if (shift_ >= 0) return distance >> shift_;
        return window_.blockSize == 0 ? 0 : distance / window_.blockSize;
    }

    DataWindow window_;
    int shift_ = -1;              // log2 of blockSize when it is a power of two
    uint32_t firstBase_ = 0;      // base of the window's first block
    size_t blocks_ = 0;           // blocks of the window
    std::vector<uint64_t> sent_;  // one bit per block of the window: gone out
    bool hasCurrent_ = false;
    uint32_t current_ = 0;   // base of the block in hand
    size_t currentBit_ = 0;  // its bit; blocks_ or more when it has none
};
