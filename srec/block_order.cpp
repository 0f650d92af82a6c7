#include "block_order.h"

#include <algorithm>

BlockOrder::BlockOrder(const DataWindow &window) : window_(window) {
    for (int shift = 0; shift < 32; ++shift)
        if (window.blockSize == uint32_t(1) << shift) shift_ = shift;
    if (window.first > window.last) return;
    firstBase_ = baseOf(window.first);
    const uint64_t blocks = window.blockSize == 0 ? 1 : uint64_t(bitOf(baseOf(window.last))) + 1;
    sent_.assign(static_cast<size_t>((blocks + 63) / 64), 0);
}

void BlockOrder::restart() {
    std::fill(sent_.begin(), sent_.end(), 0);
    hasCurrent_ = false;
    current_ = 0;
}
