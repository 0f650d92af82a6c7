/*
 * Keeps the bytes between two indices into a power-of-two array, where equal indices mean empty. A
 * push makes room first, so its copies need no further check, and both push and pop split a copy
 * in two when it crosses the array's end.
 */
#include "byte_ring.h"

#include <algorithm>
#include <cstring>

namespace quorb {

uint32_t ByteRing::size() const {
    if (writeIndex_ >= readIndex_) return writeIndex_ - readIndex_;
    // Wrapped: with capacity 8, read index 6 and write index 2, the content is 8 - 6 + 2 = 4
    // bytes.
    return capacity_ - readIndex_ + writeIndex_;
}

void ByteRing::grow(uint32_t n) {
    // One position stays free so that a full ring never looks empty.
    int64_t deficit = static_cast<int64_t>(size()) + n + 1 - capacity_;
    if (deficit <= 0) return;

    // Capacity 8 holding 5 bytes, with 10 to add, lacks 5 + 10 + 1 - 8 = 8 positions, so one
    // doubling to 16 is enough.
    uint64_t step = capacity_ ? capacity_ : 1;
    do {
        deficit -= static_cast<int64_t>(step);
        step *= 2;
    } while (deficit > 0);

    const uint32_t oldCapacity = capacity_;
    storage_.resize(step, 0);
    if (readIndex_ > writeIndex_) {
        // Unwrap: the front piece goes right after the old end.
        std::memmove(storage_.data() + oldCapacity, storage_.data(), writeIndex_);
        writeIndex_ += oldCapacity;
    }
    capacity_ = static_cast<uint32_t>(step);
}

void ByteRing::push(const uint8_t *bytes, uint32_t n) {
    grow(n);
    if (n == 0) return;
    uint8_t *base = storage_.data();
    if (readIndex_ > writeIndex_) {
        // Wrapped: the free space is one piece between the indices.
        std::memcpy(base + writeIndex_, bytes, n);
        writeIndex_ += n;
        return;
    }
    const uint32_t first = std::min(n, capacity_ - writeIndex_);
    std::memcpy(base + writeIndex_, bytes, first);
    // The mask turns an index equal to the capacity into 0. With capacity 8, write index 6 and 5
    // bytes, 2 go to the end, 3 to the front, and the index ends at 3.
    writeIndex_ = (writeIndex_ + first) & (capacity_ - 1);
    if (first < n) {
        std::memcpy(base, bytes + first, n - first);
        writeIndex_ = n - first;
    }
}

uint32_t ByteRing::pop(uint8_t *destination, uint32_t n) {
    const uint32_t count = std::min(n, size());
    if (count == 0) return 0;
    const uint8_t *base = storage_.data();
    // count never exceeds size(), so the read index can reach the write index but not pass it.
    if (readIndex_ <= writeIndex_) {
        std::memcpy(destination, base + readIndex_, count);
        readIndex_ += count;
        return count;
    }
    const uint32_t first = std::min(count, capacity_ - readIndex_);
    std::memcpy(destination, base + readIndex_, first);
    readIndex_ = (readIndex_ + first) & (capacity_ - 1);
    if (first < count) {
        std::memcpy(destination + first, base, count - first);
        readIndex_ = count - first;
    }
    return count;
}

}  // namespace quorb
