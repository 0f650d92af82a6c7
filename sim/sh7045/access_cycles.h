#pragma once
// What an access to the chip's memory or registers costs beyond the CPU's
// count for the instruction. No document at hand gives these costs, so the
// model offers a few plausible ones, and the most costly is the default: the
// simulated chip has to be at least as hard as any real one may be.

#include <cstdint>
#include <string>

namespace sim::sh7045 {

struct AccessCycles {
    const char *name;
    // Cycles one bus cycle to an on-chip peripheral register takes; 0: what
    // the instruction's count already holds. An access wider than the
    // register's bus (a word to an 8-bit register) takes one bus cycle for
    // each part.
    unsigned peripheralCycles;
    // Cycles every data access to the RAM or the flash adds (contention with
    // the instruction fetch).
    unsigned memoryWait;

    // Cycles beyond the instruction's count for an access of `size` bytes to
    // a peripheral register of `registerWidth` bytes.
    unsigned peripheralExtra(unsigned size, unsigned registerWidth) const {
        if (peripheralCycles == 0) return 0;
        const unsigned busCycles = size > registerWidth ? size / registerWidth : 1;
        return busCycles * peripheralCycles - 1;
    }
};

// The models by name: "sheet" (the instruction sheet's counts as they
// stand), "io3" (3 cycles a peripheral bus cycle), "io3-mem1" (and 1 more for
// every RAM or flash data access), "io4-mem1" (4 cycles a peripheral bus
// cycle), and "worst", the most costly of them.
constexpr AccessCycles kAccessModels[] = {
    {"sheet", 0, 0}, {"io3", 3, 0}, {"io3-mem1", 3, 1}, {"io4-mem1", 4, 1}, {"worst", 4, 1},
};
constexpr AccessCycles kWorstAccess = kAccessModels[4];

// False for an unknown name.
inline bool accessModelByName(const std::string &name, AccessCycles &model) {
    for (const AccessCycles &m : kAccessModels)
        if (name == m.name) {
            model = m;
            return true;
        }
    return false;
}

}  // namespace sim::sh7045
