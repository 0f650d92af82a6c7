#include "uart_frame.h"

#include <cmath>

#include "chip_constants.h"

namespace sim::sh7045 {

bool ratesMatch(double bitTimeA, double bitTimeB) {
    if (bitTimeA <= 0 || bitTimeB <= 0) return false;
    return std::fabs(bitTimeA / bitTimeB - 1.0) <= kUartTolerance;
}

ReceivedFrame receiveFrame(uint8_t sent, double senderBitTime, double receiverBitTime) {
    if (ratesMatch(senderBitTime, receiverBitTime)) return {sent, false};
    // Line level at time t after the falling edge of the start bit; after the
    // stop bit the line idles high.
    auto level = [&](double t) -> int {
        int bit = static_cast<int>(t / senderBitTime);
        if (bit <= 0) return 0;
        if (bit <= 8) return (sent >> (bit - 1)) & 1;
        return 1;
    };
    const double edgeDelay = receiverBitTime / 16;
    auto sample = [&](int bit) { return level(edgeDelay + (bit + 0.5) * receiverBitTime); };
    uint8_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<uint8_t>(sample(1 + i) << i);
    return {value, sample(9) == 0};
}

}  // namespace sim::sh7045
