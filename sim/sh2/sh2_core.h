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
    bool overlaps = false;  // shares addresses with another region: never cached
    uint32_t wait = 0;      // cycles every data access here adds
};

// Where execution goes on after an instruction, and the cycles it took.
// Returned in registers, so that the run loop keeps the PC and the clock out
// of memory.
struct Step {
    uint32_t pc;
    uint32_t cycles;
};

// Registers an opcode reads, and those it loads from memory: a load whose
// register the next instruction reads costs that instruction one more cycle.
struct OpInfo {
    uint16_t reads;
    uint16_t loads;
    uint8_t handler;  // the opcode's case in the dispatch of the run loop
};
// `loads` of a delayed branch: what its slot loaded (Core::slotLoads).
constexpr uint16_t kLoadsOfSlot = 0xFFFF;

struct Core;
// pc is the address of the instruction. The Core's cycles hold its start
// time; regs.pc is set to pc on the way to the bus or to a fault.
using Handler = Step (*)(Core &c, uint32_t op, uint32_t pc);
const Handler *handlerTable();      // 65536 entries
const uint8_t *slotIllegalTable();  // 65536 entries, 1 = not allowed in a slot
const OpInfo *opInfoTable();        // 65536 entries

struct Core {
    explicit Core(Bus &b)
        : bus(b), handlers(handlerTable()), slotIllegal(slotIllegalTable()), opInfo(opInfoTable()) {}

    Bus &bus;
    const Handler *handlers;
    const uint8_t *slotIllegal;
    const OpInfo *opInfo;
    CpuRegisters regs;

    // While run() goes, the loop keeps the clock itself and stores it here
    // before every instruction; an instruction's accesses add their waits and
    // the bus's cycles here, and the loop takes the clock back after it.
    // `skipped` says that the bus added cycles, which ends the run's fast
    // path once to look at the limit again.
    uint64_t cycles = 0;
    uint64_t skipped = 0;
    // The run loop goes on while cycles < limit; a fault or a stop request
    // sets it to 0, so the loop tests a single condition per instruction.
    uint64_t limit = 0;
    uint64_t runLimit = 0;  // the limit the current run was given
    bool running = false;
    bool stopRequested = false;
    uint64_t instructions = 0;
    uint16_t slotLoads = 0;  // registers the latest delay slot loaded
    // Registers loaded by the instruction before the next one (kept across
    // runs, since a run may stop between a load and its user).
    uint16_t pendingLoads = 0;
    uint64_t loadStalls = 0;

    // The region the latest data access hit, tried before the others: an
    // access at off = address - dataBase is in it while off < dataLimit
    // (dataWriteLimit for writes; 0 for read-only memory).
    uint32_t dataBase = 0, dataLimit = 0, dataWriteLimit = 0;
    uint8_t *dataPtr = nullptr;
    uint32_t dataWait = 0;  // that region's wait
    // Writes to plain memory since reset: a loop that writes memory is no
    // idle wait, whatever its registers.
    uint64_t memoryWrites = 0;

    static constexpr unsigned kMaxRegions = 8;
    Region regions[kMaxRegions];
    unsigned regionCount = 0;

    // The region the code currently runs from: off = pc - fetchBase is
    // fetched directly while off < fetchLimit.
    uint32_t fetchBase = 0;
    uint32_t fetchLimit = 0;
    const uint8_t *fetchData = nullptr;

    uint16_t op = 0;        // opcode being executed (for fault reports)
    bool inSlot = false;    // executing a delay slot
    uint32_t slotAddr = 0;  // address of that slot
    uint32_t branchPc = 0;  // address of the delayed branch that owns it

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

// The run loop: instructions while cycles < limit, or one when `single`.
void runInstructions(Core &c, bool single);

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

// Accesses that miss the latest data region: the other regions, the bus,
// misalignment. Out of line, so that the handlers' fast path stays small.
// pc is the instruction's address: the bus and fault reports see it in regs.pc.
template <unsigned Size>
bool loadSlow(Core &c, uint32_t pc, uint32_t a, uint32_t &v);
template <unsigned Size>
bool storeSlow(Core &c, uint32_t pc, uint32_t a, uint32_t v);

// Reads size bytes at a; the value is zero-extended. False after a fault.
template <unsigned Size>
inline bool load(Core &c, uint32_t pc, uint32_t a, uint32_t &v) {
    const uint32_t off = a - c.dataBase;
    if (__builtin_expect(!(a & (Size - 1)) && off < c.dataLimit, 1)) {
        v = loadBig(c.dataPtr + off, Size);
        c.cycles += c.dataWait;
        return true;
    }
    return loadSlow<Size>(c, pc, a, v);
}

template <unsigned Size>
inline bool store(Core &c, uint32_t pc, uint32_t a, uint32_t v) {
    const uint32_t off = a - c.dataBase;
    if (__builtin_expect(!(a & (Size - 1)) && off < c.dataWriteLimit, 1)) {
        storeBig(c.dataPtr + off, Size, v);
        c.cycles += c.dataWait;
        ++c.memoryWrites;
        return true;
    }
    return storeSlow<Size>(c, pc, a, v);
}

}  // namespace sh2
}  // namespace sim
