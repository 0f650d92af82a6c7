/*
 * Every lookup here walks one table expanded from WRITE_BIT_RATES, so the test for a supported
 * rate, the chip's real rate and the list shown to the user stay in step.
 */
#include "chip_bit_rate.h"

#include <cmath>
#include <iterator>

namespace writer {

namespace {

struct RateDivisor {
    uint32_t baudrate;
    int divisor;
};

#define ZOLVANE_RATE_ENTRY(rate, divisor) {rate, divisor},
constexpr RateDivisor kDivisors[] = {WRITE_BIT_RATES(ZOLVANE_RATE_ENTRY)};
#undef ZOLVANE_RATE_ENTRY

}  // namespace

int chipRateDivisor(uint32_t baudrate) {
    for (const auto &entry : kDivisors)
        if (entry.baudrate == baudrate) return entry.divisor;
    return -1;
}

int64_t lineMicros(int64_t count, uint32_t bitRate) {
    // A rate of 0 counts as 1, so the division below is defined.
    const int64_t rate = bitRate > 0 ? bitRate : 1;
    // Adding rate - 1 rounds up: 2 bytes at 19200 give 20019199 / 19200 = 1042, not 1041.
    return (count * 10 * 1000000 + rate - 1) / rate;
}

uint32_t chipBitRate(uint32_t baudrate) {
    const int divisor = chipRateDivisor(baudrate);
    if (divisor < 0) return baudrate;
    return static_cast<uint32_t>(std::lround(kChipPeripheralClockHz / (32.0 * (divisor + 1))));
}

std::string writeRatesText() {
    std::string text;
    const size_t count = std::size(kDivisors);
    for (size_t i = 0; i < count; ++i) {
        // Only the last entry is joined with "or".
        if (i > 0) text += i + 1 < count ? ", " : " or ";
        text += std::to_string(kDivisors[i].baudrate);
    }
    return text;
}

}  // namespace writer
