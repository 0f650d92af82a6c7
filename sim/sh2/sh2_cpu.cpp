// The public face of the interpreter: set-up, the run loop, fault reports.

#include "sh2_cpu.h"

#include "sh2_core.h"
#include "strprintf.h"

#include <cstdio>

namespace sim {

using sh2::Core;

// Keeps the interpreter's state and drives it: memory is mapped as regions, reset sets the
// registers, and run or step sets a cycle limit and enters the instruction loop. Data accesses and
// fetches that miss the loop's cached region come to the slow paths here, which search the regions
// in mapping order, cache the one they hit and otherwise ask the bus. Faults, stop requests and
// added cycles all reach the loop by zeroing the limit it tests. A fault stays recorded, and
// blocks further runs, until reset.
struct Sh2Cpu::State : Core {
    explicit State(Bus &b) : Core(b) {}
};

namespace sh2 {

void raiseFault(Core &c, CpuFault fault, uint32_t address) {
    if (c.fault != CpuFault::None) return;  // the first fault is the one to report
    c.fault = fault;
    // In a delay slot regs.pc still holds the branch's address, so the slot's own address comes
    // from slotAddr.
    c.faultPc = c.inSlot ? c.slotAddr : c.regs.pc;
    c.faultOpcode = c.op;
    c.faultAddress = address;
    c.faultInSlot = c.inSlot;
    c.faultBranchPc = c.inSlot ? c.branchPc : 0;
    c.limit = 0;
}

namespace {

// Finds the region that holds [a, a + size); makes it the data region when
// it overlaps no other.
const Region *regionOf(Core &c, uint32_t a, unsigned size) {
    for (unsigned i = 0; i < c.regionCount; ++i) {
        const Region &r = c.regions[i];
        // Unsigned subtraction turns an address below the base into a huge offset, which fails the
        // size test. Comparing the bytes left avoids an overflowing sum: in a region of 0x100
        // bytes, a 4-byte access at offset 0xFE finds only 2 left and does not match.
        const uint32_t off = a - r.base;
        if (off < r.size && r.size - off >= size) {
            // Where regions overlap, the one mapped first answers. Caching another would let it
            // take addresses that belong to the first. The size test keeps the subtraction below
            // from wrapping.
            if (!r.overlaps && r.size >= 4) {
                c.dataBase = r.base;
                // One limit serves all access sizes: for 0x100 bytes it is 0xFD, so an aligned
                // 4-byte access at 0xFC is the last to pass. Bytes from 0xFD up and the word at
                // 0xFE come through the slow path and still succeed.
                c.dataLimit = r.size - 3;
                c.dataWriteLimit = r.writable ? c.dataLimit : 0;
                c.dataPtr = r.data;
                c.dataWait = r.wait;
            }
            return &r;
        }
    }
    return nullptr;
}

}  // namespace

template <unsigned Size>
bool loadSlow(Core &c, uint32_t pc, uint32_t a, uint32_t &v) {
    if (!c.inSlot) c.regs.pc = pc;  // a slot keeps its branch's address
    if (Size > 1 && (a & (Size - 1))) {
        raiseFault(c, CpuFault::AddressError, a);
        return false;
    }
    if (const Region *r = regionOf(c, a, Size)) {
        v = loadBig(r->data + (a - r->base), Size);
        c.cycles += r->wait;
        return true;
    }
    if (!c.bus.read(a, Size, v)) {
        raiseFault(c, CpuFault::BusError, a);
        return false;
    }
    return true;
}

template <unsigned Size>
bool storeSlow(Core &c, uint32_t pc, uint32_t a, uint32_t v) {
    if (!c.inSlot) c.regs.pc = pc;
    if (Size > 1 && (a & (Size - 1))) {
        raiseFault(c, CpuFault::AddressError, a);
        return false;
    }
    // The bus gets only the bits being stored: a byte store of 0xFFFFFF80 passes 0x80. A 4-byte
    // store skips this, since shifting by 32 is undefined.
    if (Size < 4) v &= (1u << (8 * Size)) - 1;
    // Writes to read-only memory (the flash) go to the bus, which decides.
    const Region *r = regionOf(c, a, Size);
    if (r && r->writable) {
        storeBig(r->data + (a - r->base), Size, v);
        c.cycles += r->wait;
        ++c.memoryWrites;
        return true;
    }
    // Bus writes do not count in memoryWrites, which covers plain memory only.
    if (!c.bus.write(a, Size, v)) {
        raiseFault(c, CpuFault::BusError, a);
        return false;
    }
    return true;
}

// The templates are defined in this file but called from inline code in the header, so each access
// size has to be instantiated here to link.
template bool loadSlow<1>(Core &, uint32_t, uint32_t, uint32_t &);
template bool loadSlow<2>(Core &, uint32_t, uint32_t, uint32_t &);
template bool loadSlow<4>(Core &, uint32_t, uint32_t, uint32_t &);
template bool storeSlow<1>(Core &, uint32_t, uint32_t, uint32_t);
template bool storeSlow<2>(Core &, uint32_t, uint32_t, uint32_t);
template bool storeSlow<4>(Core &, uint32_t, uint32_t, uint32_t);

// Fetch outside the current code region: finds the region (and makes it
// current) or asks the bus.
bool slowFetch(Core &c, uint32_t pc, uint16_t &op) {
    if (pc & 1) {
        // No opcode was fetched, so the fault report shows 0000 instead of the previous
        // instruction.
        c.op = 0;
        raiseFault(c, CpuFault::AddressError, pc);
        return false;
    }
    for (unsigned i = 0; i < c.regionCount; ++i) {
        const Region &r = c.regions[i];
        uint32_t off = pc - r.base;
        if (off < r.size && r.size - off >= 2) {
            c.fetchBase = r.base;
            // A fetch takes two bytes, so the last valid offset is size - 2: 0xFE in a region of
            // 0x100 bytes.
            c.fetchLimit = r.size - 1;
            c.fetchData = r.data;
            op = static_cast<uint16_t>(loadBig(r.data + off, 2));
            return true;
        }
    }
    uint32_t v = 0;
    if (!c.bus.read(pc, 2, v)) {
        c.op = 0;
        raiseFault(c, CpuFault::BusError, pc);
        return false;
    }
    op = static_cast<uint16_t>(v);
    return true;
}

}  // namespace sh2

const char *cpuFaultName(CpuFault fault) {
    switch (fault) {
    case CpuFault::None: return "no fault";
    case CpuFault::IllegalInstruction: return "illegal instruction";
    case CpuFault::SlotIllegal: return "slot illegal instruction";
    case CpuFault::AddressError: return "address error";
    case CpuFault::Trap: return "trap (TRAPA)";
    case CpuFault::Sleep: return "sleep";
    case CpuFault::BusError: return "bus error";
    }
    return "unknown fault";
}

// The state is owned here and freed in the destructor; the bus is held by reference and must
// outlive the CPU.
Sh2Cpu::Sh2Cpu(Bus &bus) : state_(new State(bus)) {}

Sh2Cpu::~Sh2Cpu() { delete state_; }

// Keeps the data pointer without owning it. A full table, a zero size or a null pointer leaves the
// map unchanged.
void Sh2Cpu::mapMemory(uint32_t base, uint32_t size, uint8_t *data, bool writable, unsigned accessWait) {
    Core &c = *state_;
    if (c.regionCount == Core::kMaxRegions || size == 0 || data == nullptr) return;
    sh2::Region added{base, size, data, writable, false, accessWait};
    for (unsigned i = 0; i < c.regionCount; ++i) {
        sh2::Region &r = c.regions[i];
        // The sums are 64-bit so that a region ending at the top of the address space does not
        // wrap to 0. Regions that merely touch do not overlap.
        if (uint64_t(base) < uint64_t(r.base) + r.size && uint64_t(r.base) < uint64_t(base) + size)
            r.overlaps = added.overlaps = true;
    }
    c.regions[c.regionCount++] = added;
    c.fetchLimit = 0;  // look the code and data regions up again
    c.dataLimit = c.dataWriteLimit = 0;
}

// Clears the fault and restarts the clock at 0; mapped regions and the trace hook stay.
void Sh2Cpu::reset(uint32_t pc, uint32_t sp) {
    Core &c = *state_;
    c.regs = CpuRegisters{};
    c.regs.pc = pc;
    c.regs.r[15] = sp;
    c.regs.sr = 0x000000F0;
    c.cycles = 0;
    c.skipped = 0;
    c.instructions = 0;
    c.loadStalls = 0;
    c.pendingLoads = 0;
    c.slotLoads = 0;
    c.limit = 0;
    c.fault = CpuFault::None;
    c.faultPc = c.faultAddress = c.faultBranchPc = 0;
    c.faultOpcode = 0;
    c.faultInSlot = false;
    c.inSlot = false;
    c.lowestSp = sp;
    c.memoryWrites = 0;
}

namespace {

template <bool Single>
void runFrom(Core &c) {
    c.stopRequested = false;
    c.running = true;
    // An odd PC never enters the loop: slowFetch raises the address error and leaves op unset.
    if (c.regs.pc & 1) {
        uint16_t op;
        sh2::slowFetch(c, c.regs.pc, op);
    } else {
        sh2::runInstructions(c, Single);
    }
    c.running = false;
    c.limit = 0;
}

}  // namespace

// stopAt is an absolute cycle count, not a duration. True means the limit or a stop request ended
// the run, false that a fault did, now or earlier.
bool Sh2Cpu::run(uint64_t stopAt) {
    Core &c = *state_;
    if (c.fault != CpuFault::None) return false;
    c.limit = c.runLimit = stopAt;
    runFrom<false>(c);
    return c.fault == CpuFault::None;
}

bool Sh2Cpu::step() {
    Core &c = *state_;
    if (c.fault != CpuFault::None) return false;
    // The highest possible limit, so that the single-step mode ends the loop and not the clock.
    c.limit = c.runLimit = ~uint64_t(0);
    runFrom<true>(c);
    return c.fault == CpuFault::None;
}

void Sh2Cpu::requestStop() {
    // Outside a run there is nothing to stop, and a request is not kept for the next one.
    if (!state_->running) return;
    state_->stopRequested = true;
    state_->limit = 0;
}

uint64_t Sh2Cpu::cycles() const { return state_->cycles; }
void Sh2Cpu::addCycles(uint64_t n) {
    Core &c = *state_;
    // Between runs this just advances the clock. During a run the limit is zeroed too, while
    // runLimit keeps the real one for the loop to compare with.
    c.cycles += n;
    if (!c.running) return;
    c.skipped += n;  // the run loop has to look at its limit again
    c.limit = 0;
}
uint64_t Sh2Cpu::loadStalls() const { return state_->loadStalls; }
uint64_t Sh2Cpu::memoryWrites() const { return state_->memoryWrites; }
uint64_t Sh2Cpu::instructions() const { return state_->instructions; }

CpuRegisters &Sh2Cpu::registers() { return state_->regs; }
const CpuRegisters &Sh2Cpu::registers() const { return state_->regs; }

CpuFault Sh2Cpu::fault() const { return state_->fault; }
uint32_t Sh2Cpu::faultPc() const { return state_->faultPc; }
uint16_t Sh2Cpu::faultOpcode() const { return state_->faultOpcode; }
uint32_t Sh2Cpu::faultAddress() const { return state_->faultAddress; }

std::string Sh2Cpu::describe() const {
    const Core &c = *state_;
    std::string out;
    if (c.fault == CpuFault::None) {
        out += strprintf("CPU running at PC %08X after %llu cycles\n", c.regs.pc,
                         static_cast<unsigned long long>(c.cycles));
    } else {
        out += strprintf("CPU fault: %s at PC %08X, opcode %04X", cpuFaultName(c.fault), c.faultPc,
                         c.faultOpcode);
        // Only these two faults concern a memory address worth printing.
        if (c.fault == CpuFault::AddressError || c.fault == CpuFault::BusError)
            out += strprintf(", address %08X", c.faultAddress);
        if (c.faultInSlot) out += strprintf(", in the delay slot of the branch at %08X", c.faultBranchPc);
        out += strprintf(", after %llu cycles\n", static_cast<unsigned long long>(c.cycles));
    }
    for (int i = 0; i < 16; ++i) out += strprintf("R%-2d %08X%s", i, c.regs.r[i], (i % 4 == 3) ? "\n" : "  ");
    out += strprintf("SR  %08X  GBR %08X  VBR %08X  PR  %08X\nMACH %08X MACL %08X PC  %08X\n", c.regs.sr,
                     c.regs.gbr, c.regs.vbr, c.regs.pr, c.regs.mach, c.regs.macl, c.regs.pc);
    return out;
}

uint32_t Sh2Cpu::lowestStackPointer() const { return state_->lowestSp; }

void Sh2Cpu::setTraceHook(void (*hook)(void *user, uint32_t pc, uint16_t opcode), void *user) {
    state_->hook = hook;
    state_->hookUser = user;
}

}  // namespace sim
