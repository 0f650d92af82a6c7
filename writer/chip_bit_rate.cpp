#include "chip_bit_rate.h"

#include <cmath>

namespace writer {

namespace {
// The write program's table (target/serial.c); a test holds the two together.
const struct {
    uint32_t baudrate;
    int divisor;
} kDivisors[] = {{9600, 92}, {19200, 46}, {38400, 22}, {57600, 15}, {115200, 7}};
}  // namespace

int chipRateDivisor(uint32_t baudrate) {
    for (const auto &entry : kDivisors)
        if (entry.baudrate == baudrate) return entry.divisor;
    return -1;
}

uint32_t chipBitRate(uint32_t baudrate) {
    const int divisor = chipRateDivisor(baudrate);
    if (divisor < 0) return baudrate;
    return static_cast<uint32_t>(std::lround(kChipPeripheralClockHz / (32.0 * (divisor + 1))));
}

}  // namespace writer
