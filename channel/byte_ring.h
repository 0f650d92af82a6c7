#pragma once
// First-in first-out byte queue for the channel's received bytes. The storage
// is a power of two so that positions wrap with a mask; it grows by doubling
// when a push would not fit and is never given back.

#include <cstdint>
#include <vector>

namespace quorb {

class ByteRing {
public:
    uint32_t size() const;
    // Appends n bytes, growing first when they would not fit.
    void push(const uint8_t *bytes, uint32_t n);
    // Moves up to n of the oldest bytes to destination; returns how many.
    uint32_t pop(uint8_t *destination, uint32_t n);
    // Forgets the content; storage and capacity stay.
    void clear() { readIndex_ = writeIndex_ = 0; }

    uint32_t capacity() const { return capacity_; }
    uint32_t readIndex() const { return readIndex_; }
    uint32_t writeIndex() const { return writeIndex_; }

private:
    void grow(uint32_t n);

    std::vector<uint8_t> storage_;
    uint32_t capacity_ = 0;  // 0, then a power of two; one position always stays free
    uint32_t readIndex_ = 0;
    uint32_t writeIndex_ = 0;
};

}  // namespace quorb
