#pragma once
// Test programs for the SH-2 interpreter: snippets assembled with the cross
// assembler, a small bus with I/O registers, and a runner that checks a
// table of cases (start state, expected registers, T, memory, cycles, fault).

#include "sh2_cpu.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sh2test {

constexpr uint32_t kRamBase = 0xFFFFF000;
constexpr uint32_t kRamSize = 4096;
constexpr uint32_t kStackTop = 0xFFFFF800;
constexpr uint32_t kIoBase = 0xFFFF8000;  // bus registers, 256 bytes
constexpr uint32_t kIoSize = 256;
constexpr uint32_t kIoStop = 0xFFFF80F0;  // a write calls requestStop()
constexpr uint32_t kIoSkip = 0xFFFF80F4;  // a long write calls addCycles(value)

// True when the cross tools were found at configure time.
bool haveCrossTools();

// The snippets assembled into one image (loaded at address 0); start and end
// address of each snippet.
struct Assembled {
    bool ok = false;
    std::string error;
    std::vector<uint8_t> image;
    std::vector<uint32_t> starts;
    std::vector<uint32_t> ends;
};
Assembled assembleSnippets(const std::vector<std::string> &snippets);

// Runs a shell command; false (with its output in error) when it fails.
bool runTool(const std::string &command, std::string &error);
std::string makeTempDir();

// I/O registers at kIoBase as plain big-endian bytes; anything else unmapped.
class TestBus : public sim::Bus {
public:
    bool read(uint32_t address, unsigned size, uint32_t &value) override;
    bool write(uint32_t address, unsigned size, uint32_t value) override;
    sim::Sh2Cpu *cpu = nullptr;
    uint8_t io[kIoSize] = {};
    unsigned accesses = 0;
};

enum Reg {
    R0,
    R1,
    R2,
    R3,
    R4,
    R5,
    R6,
    R7,
    R8,
    R9,
    R10,
    R11,
    R12,
    R13,
    R14,
    R15,
    SR,
    GBR,
    VBR,
    MACH,
    MACL,
    PR
};

enum class Kind { Reg, RegFromStart, T, Mem8, Mem16, Mem32, Cycles, Fault, FaultPcFromStart, FaultAddress };
struct Val {
    Kind kind;
    uint32_t where;  // register number or memory address
    uint32_t value;
};
inline Val reg(Reg r, uint32_t v) { return Val{Kind::Reg, uint32_t(r), v}; }
// Register holds the snippet's start address + offset (PC-relative results).
inline Val regFromStart(Reg r, uint32_t offset) { return Val{Kind::RegFromStart, uint32_t(r), offset}; }
inline Val tbit(bool t) { return Val{Kind::T, 0, t ? 1u : 0u}; }
inline Val mem8(uint32_t a, uint32_t v) { return Val{Kind::Mem8, a, v}; }
inline Val mem16(uint32_t a, uint32_t v) { return Val{Kind::Mem16, a, v}; }
inline Val mem32(uint32_t a, uint32_t v) { return Val{Kind::Mem32, a, v}; }
inline Val cycles(uint32_t n) { return Val{Kind::Cycles, 0, n}; }
inline Val fault(sim::CpuFault f) { return Val{Kind::Fault, 0, uint32_t(f)}; }
inline Val faultPcFromStart(uint32_t offset) { return Val{Kind::FaultPcFromStart, 0, offset}; }
inline Val faultAddress(uint32_t a) { return Val{Kind::FaultAddress, 0, a}; }

struct Case {
    const char *name;
    const char *code;      // runs from its first line to its end
    std::vector<Val> in;   // start state (registers, T, memory)
    std::vector<Val> out;  // expected state; no Fault entry means no fault
};

// Assembles the table in one go and checks every case.
void runCases(const std::vector<Case> &cases);

}  // namespace sh2test
