#pragma once
// Internal state of the interpreter and the memory paths shared by the
// instruction handlers and the run loop. Not part of the library's interface.

#include "sh2_cpu.h"

#include <cstdint>
#include <cstring>

namespace sim {
namespace sh2 {

constexpr uint32_t kSrT = 0x001;
constexpr uint32_t kSrS = 0x002;
constexpr uint32_t kSrQ = 0x100;
constexpr uint32_t kSrM = 0x200;
constexpr uint32_t kSrWritable = 0x3F3;

struct Region {
    uint32_t base = 0;
    uint32_t size = 0;
    uint8_t *data = nullptr;
    bool writable = false;
};

struct Core;
using Handler = void (*)(Core &c, uint32_t op);
const Handler *handlerTable();      // 65536 entries
const uint8_t *slotIllegalTable();  // 65536 entries, 1 = not allowed in a slot

struct Core {
    explicit Core(Bus &b) : bus(b), handlers(handlerTable()), slotIllegal(slotIllegalTable()) {}

    Bus &bus;
    const Handler *handlers;
    const uint8_t *slotIllegal;
    CpuRegisters regs;

    uint64_t cycles = 0;
    // The run loop goes on while cycles < limit; a fault or a stop request
    // sets it to 0, so the loop tests a single condition per instruction.
    uint64_t limit = 0;
    uint64_t instructions = 0;

    static constexpr unsigned kMaxRegions = 8;
    Region regions[kMaxRegions];
    unsigned regionCount = 0;

    // The region the code currently runs from: off = pc - fetchBase is
    // fetched directly while off < fetchLimit.
    uint32_t fetchBase = 0;
    uint32_t fetchLimit = 0;
    const uint8_t *fetchData = nullptr;

    uint16_t op = 0;          // opcode being executed (for fault reports)
    bool inSlot = false;      // executing a delay slot
    uint32_t slotAddr = 0;    // address of that slot
    uint32_t branchPc = 0;    // address of the delayed branch that owns it

    CpuFault fault = CpuFault::None;
    uint32_t faultPc = 0;
    uint16_t faultOpcode = 0;
    uint32_t faultAddress = 0;
    bool faultInSlot = false;
    uint32_t faultBranchPc = 0;

    uint32_t lowestSp = 0;

    void (*hook)(void *user, uint32_t pc, uint16_t opcode) = nullptr;
    void *hookUser = nullptr;
};

bool isLegalOpcode(uint16_t op);

void raiseFault(Core &c, CpuFault fault, uint32_t address);
bool slowFetch(Core &c, uint32_t pc, uint16_t &op);

inline uint32_t loadBig(const uint8_t *p, unsigned size) {
    if (size == 1) return p[0];
    if (size == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        v = __builtin_bswap16(v);
#endif
        return v;
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline void storeBig(uint8_t *p, unsigned size, uint32_t v) {
    if (size == 1) {
        p[0] = static_cast<uint8_t>(v);
    } else if (size == 2) {
        uint16_t w = static_cast<uint16_t>(v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        w = __builtin_bswap16(w);
#endif
        std::memcpy(p, &w, 2);
    } else {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        v = __builtin_bswap32(v);
#endif
        std::memcpy(p, &v, 4);
    }
}

// Reads size bytes at a; the value is zero-extended. False after a fault.
template <unsigned Size>
inline bool load(Core &c, uint32_t a, uint32_t &v) {
    if (Size > 1 && (a & (Size - 1))) {
        raiseFault(c, CpuFault::AddressError, a);
        return false;
    }
    for (unsigned i = 0; i < c.regionCount; ++i) {
        const Region &r = c.regions[i];
        uint32_t off = a - r.base;
        if (off < r.size && r.size - off >= Size) {
            v = loadBig(r.data + off, Size);
            return true;
        }
    }
    if (!c.bus.read(a, Size, v)) {
        raiseFault(c, CpuFault::BusError, a);
        return false;
    }
    return true;
}

template <unsigned Size>
inline bool store(Core &c, uint32_t a, uint32_t v) {
    if (Size > 1 && (a & (Size - 1))) {
        raiseFault(c, CpuFault::AddressError, a);
        return false;
    }
    if (Size < 4) v &= (1u << (8 * Size)) - 1;
    for (unsigned i = 0; i < c.regionCount; ++i) {
        const Region &r = c.regions[i];
        uint32_t off = a - r.base;
        if (off < r.size && r.size - off >= Size) {
            if (!r.writable) break;  // read-only memory: the bus decides
            storeBig(r.data + off, Size, v);
            return true;
        }
    }
    if (!c.bus.write(a, Size, v)) {
        raiseFault(c, CpuFault::BusError, a);
        return false;
    }
    return true;
}

// One instruction at regs.pc (a delayed branch runs its slot too).
inline void executeOne(Core &c) {
    uint32_t pc = c.regs.pc;
    uint16_t op;
    uint32_t off = pc - c.fetchBase;
    if (off < c.fetchLimit) {
        op = static_cast<uint16_t>(loadBig(c.fetchData + off, 2));
    } else if (!slowFetch(c, pc, op)) {
        return;
    }
    c.op = op;
    if (c.hook) c.hook(c.hookUser, pc, op);
    ++c.instructions;
    c.handlers[op](c, op);
    if (c.regs.r[15] < c.lowestSp) c.lowestSp = c.regs.r[15];
}

}  // namespace sh2
}  // namespace sim
