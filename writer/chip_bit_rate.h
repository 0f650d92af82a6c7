#pragma once
// The bit rates the write program runs SCI1 at. Its divisors are whole
// numbers, so the chip's rate is off the nominal one (-3 % at 57600 and
// above); the host sets its own line to the chip's rate to keep the receive
// margin of both ends wide.

#include <cstdint>
#include <string>

#include "wire_protocol.h"

namespace writer {

// The chip's peripheral clock that the write program's divisor table is made for.
constexpr double kChipPeripheralClockHz = PERIPHERAL_CLOCK_HZ;

// Up to this rate a port that cannot make the chip's rate runs at the nominal
// one without a word, as it always has; above it the 3 % leave too little
// margin to pass over in silence, and the host warns.
constexpr uint32_t kFastestQuietRate = 115200;

// The BRR1 value the write program sets for a write baud rate (clock select 0);
// -1 for a rate it does not switch to.
int chipRateDivisor(uint32_t baudrate);

// The rate SCI1 really runs at for that divisor, Pphi / (32 x (BRR1 + 1)), to
// the nearest bit/s; the baud rate itself for a rate the write program refuses.
uint32_t chipBitRate(uint32_t baudrate);

// Microseconds that count bytes take on a line at bitRate bit/s, ten bits a
// byte (start, eight data bits, stop), rounded up.
int64_t lineMicros(int64_t count, uint32_t bitRate);

// The write rates as a user reads them: "9600, 19200, ... or 460800".
std::string writeRatesText();

}  // namespace writer
