#pragma once
// The SH-2's external bus, as the CPU sees it: what answers at an address
// that is not plain memory.

#include <cstdint>

namespace sim {

// Everything the CPU reaches that is not plain memory (I/O registers, flash).
// Values are big-endian numbers of 1, 2 or 4 bytes; the CPU has checked the
// alignment before it calls. A false result means nothing answers at that
// address: the CPU stops with a bus fault.
class Bus {
public:
    virtual ~Bus() = default;
    virtual bool read(uint32_t address, unsigned size, uint32_t &value) = 0;
    virtual bool write(uint32_t address, unsigned size, uint32_t value) = 0;
};

}  // namespace sim
