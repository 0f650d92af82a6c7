#pragma once
// The bit rates the write program runs SCI1 at. Its divisors are whole
// numbers, so the chip's rate is off the nominal one (-3 % at 57600 and
// 115200); the host sets its own line to the chip's rate to keep the receive
// margin of both ends wide.

#include <cstdint>

namespace writer {

// The chip's peripheral clock that the write program's divisor table is made for.
constexpr double kChipPeripheralClockHz = 28.6e6;

// The BRR1 value the write program sets for a write baud rate (clock select 0);
// -1 for a rate it does not switch to.
int chipRateDivisor(uint32_t baudrate);

// The rate SCI1 really runs at for that divisor, Pphi / (32 x (BRR1 + 1)), to
// the nearest bit/s; the baud rate itself for a rate the write program refuses.
uint32_t chipBitRate(uint32_t baudrate);

}  // namespace writer
