#pragma once
// What every peripheral of the chip model is to the chip: the stretches of
// the address space it answers, its registers, and when it next changes on
// its own. The chip builds its memory map from the devices' ranges and its
// event loop from their next events.

#include <cstdint>
#include <vector>

namespace sim::sh7045 {

// Access sizes, one bit per size in bytes.
constexpr uint8_t kByteAccess = 1 << 1, kWordAccess = 1 << 2, kLongAccess = 1 << 4;
constexpr uint8_t kBytesAndWords = kByteAccess | kWordAccess;
constexpr uint8_t kAnySize = kByteAccess | kWordAccess | kLongAccess;

// A stretch of addresses that one device answers, with the sizes it takes.
struct BusRange {
    uint32_t first, last;
    uint8_t readSizes, writeSizes;
};

class Device {
public:
    virtual ~Device() = default;

    virtual std::vector<BusRange> ranges() const = 0;
    // Accesses inside the device's ranges, of a size the range takes. False:
    // nothing answers at that address after all (a bus fault).
    virtual bool read(uint32_t address, unsigned size, uint32_t &value, uint64_t now) = 0;
    virtual bool write(uint32_t address, unsigned size, uint32_t value, uint64_t now) = 0;

    // When the device's state next changes without an access (UINT64_MAX:
    // never), and handling every such change up to `until`.
    virtual uint64_t nextEventTime() const { return UINT64_MAX; }
    virtual void advanceTo(uint64_t) {}

    // The width in bytes of the register at `address` on the chip's internal
    // bus, for the cost of an access (see access_cycles.h).
    virtual unsigned registerWidth(uint32_t) const { return 2; }

    // Whether what a read at `address` returns can change only at one of the
    // device's events or by a write: a status that a wait loop polls, and
    // that the idle shortcut may stop watching until the next event.
    virtual bool steadyBetweenEvents(uint32_t) const { return false; }
};

}  // namespace sim::sh7045
