#pragma once
// An interpreter of the SH-2 CPU core on a big-endian bus.

#include <cstdint>
#include <string>

#include "bus.h"

namespace sim {

// Why the CPU stopped on its own.
enum class CpuFault {
    None,
    IllegalInstruction,  // general illegal instruction (vector 4)
    SlotIllegal,         // illegal or branch instruction in a delay slot (vector 6)
    AddressError,        // misaligned access, or a fetch from an odd address (vector 9)
    Trap,                // TRAPA
    Sleep,               // SLEEP: nothing can wake the write program
    BusError,            // the bus refused an access
};

const char *cpuFaultName(CpuFault fault);

struct CpuRegisters {
    uint32_t r[16] = {};
    uint32_t sr = 0x000000F0;
    uint32_t gbr = 0, vbr = 0, mach = 0, macl = 0, pr = 0, pc = 0;
};

class Sh2Cpu {
public:
    explicit Sh2Cpu(Bus &bus);
    ~Sh2Cpu();
    Sh2Cpu(const Sh2Cpu &) = delete;
    Sh2Cpu &operator=(const Sh2Cpu &) = delete;

    // Plain memory that the CPU reads and writes directly, without the bus
    // (the code runs from here). data must stay valid while the CPU lives.
    // Accesses outside every mapped region go to the bus, and so do writes
    // to a region mapped read-only (flash: fast reads, the bus sees writes).
    // Up to 8 regions; where they overlap, the one mapped first wins.
    // Every data access to the region (not a fetch) costs accessWait cycles
    // beyond the instruction's count: the chip's memory contention.
    void mapMemory(uint32_t base, uint32_t size, uint8_t *data, bool writable, unsigned accessWait = 0);

    // Start state: PC and R15 as given, SR.I = 1111, VBR = 0, other registers 0.
    void reset(uint32_t pc, uint32_t sp);

    // Runs until cycles() reaches stopAt, a fault, or requestStop() (which
    // the bus may call from inside an access). Returns false on a fault.
    // The CPU takes no exceptions: a fault stops it with registers().pc at
    // the faulting instruction, and run() and step() return false until the
    // next reset().
    bool run(uint64_t stopAt);
    // Executes one instruction (a delayed branch together with its slot).
    bool step();
    // Ends the current run() after the current instruction; a request made
    // outside run() has no effect. Same thread as run() only.
    void requestStop();

    // Simulated time in CPU cycles: the manual's minimum count per
    // instruction, plus one when an instruction reads a register that the
    // instruction just before it loaded from memory.
    uint64_t cycles() const;
    // The cycles of that second kind since reset.
    uint64_t loadStalls() const;
    // Lets the chip skip idle time (an empty receiver polled in a loop), and
    // the bus charge an access's cycles from inside it.
    void addCycles(uint64_t n);
    // Stores into plain memory since reset.
    uint64_t memoryWrites() const;
    uint64_t instructions() const;

    CpuRegisters &registers();
    const CpuRegisters &registers() const;

    CpuFault fault() const;
    uint32_t faultPc() const;  // address of the instruction that faulted
    uint16_t faultOpcode() const;
    uint32_t faultAddress() const;  // data address of an address or bus fault
    // One-paragraph report: fault, PC, opcode, registers.
    std::string describe() const;

    // Lowest value R15 held since reset.
    uint32_t lowestStackPointer() const;

    // Called before every instruction when set (instruction trace).
    void setTraceHook(void (*hook)(void *user, uint32_t pc, uint16_t opcode), void *user);

private:
    struct State;
    State *state_;
};

}  // namespace sim
