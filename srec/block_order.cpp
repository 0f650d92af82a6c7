/*
 * Sizes the bitmap of blocks gone out to the window, and clears it when a reading restarts.
 */
#include "block_order.h"

#include <algorithm>

BlockOrder::BlockOrder(const DataWindow &window) : window_(window) {
    for (int shift = 0; shift < 32; ++shift)
        if (window.blockSize == uint32_t(1) << shift) shift_ = shift;
    if (window.first > window.last) return;
    firstBase_ = baseOf(window.first);
    blocks_ = window.blockSize == 0 ? 1 : bitOf(baseOf(window.last)) + 1;
    sent_.assign((blocks_ + 63) / 64, 0);
    // An index of blocks_ makes the first enter() mark nothing as sent.
    currentBit_ = blocks_;
}

void BlockOrder::restart() {
    std::fill(sent_.begin(), sent_.end(), 0);
    hasCurrent_ = false;
    current_ = 0;
    currentBit_ = blocks_;
}
