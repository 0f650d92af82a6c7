/*
 * Runs SH-2 assembly snippets on the simulated CPU and compares the end state with each case's
 * expected values. runCases assembles all snippets in one tool run, then gives every case its own
 * copy of the image, RAM, bus and CPU, so no case sees another's changes. The image is mapped at
 * address 0, and start and end labels read from the symbol table bound each run. TestBus backs the
 * I/O range and turns stores to two of its addresses into calls on the CPU.
 */
#include "sh2_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace sh2test {

namespace {
// CMake leaves a tool's path empty when it was not found.
bool found(const char *toolPath) { return toolPath[0] != '\0'; }
}  // namespace

bool haveCrossTools() {
    return found(SH_ELF_AS) && found(SH_ELF_OBJCOPY) && found(SH_ELF_OBJDUMP) && found(SH_ELF_NM);
}

std::string makeTempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/sim_sh2_XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy. Failure
    // gives an empty string, which assembleSnippets checks for.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return std::string();
    return std::string(buf.data());
}

bool runTool(const std::string &command, std::string &error) {
    std::string full = command + " 2>&1";
    FILE *pipe = popen(full.c_str(), "r");
    if (!pipe) {
        error = "cannot run: " + command;
        return false;
    }
    // The pipe is read to its end before pclose; closing it early could kill a tool that is still
    // writing and turn success into a failed status.
    std::string output;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    int status = pclose(pipe);
    if (status != 0) {
        error = command + " failed:\n" + output;
        return false;
    }
    return true;
}

Assembled assembleSnippets(const std::vector<std::string> &snippets) {
    Assembled result;
    std::string dir = makeTempDir();
    if (dir.empty()) {
        result.error = "no temporary directory";
        return result;
    }
    {
        // The stream lives only in this block: its destructor flushes and closes cases.s before
        // the assembler opens it.
        std::ofstream src(dir + "/cases.s");
        src << "    .text\n";
        for (size_t i = 0; i < snippets.size(); ++i) {
            // 16-byte alignment keeps every snippet's PC-relative layout
            // independent of the snippets before it.
            src << "    .balign 16\ncase_start_" << i << ":\n" << snippets[i] << "\ncase_end_" << i << ":\n";
        }
    }
    std::string obj = dir + "/cases.o", bin = dir + "/cases.bin", syms = dir + "/cases.sym";
    // Each tool reads what an earlier one wrote, so the chain stops at the first failure and error
    // describes that one.
    if (!runTool(std::string(SH_ELF_AS) + " --big --isa=sh2 -o " + obj + " " + dir + "/cases.s",
                 result.error) ||
        !runTool(std::string(SH_ELF_OBJCOPY) + " -O binary " + obj + " " + bin, result.error) ||
        !runTool(std::string(SH_ELF_NM) + " " + obj + " > " + syms, result.error)) {
        return result;
    }
    std::ifstream binFile(bin, std::ios::binary);
    result.image.assign(std::istreambuf_iterator<char>(binFile), std::istreambuf_iterator<char>());
    std::map<std::string, uint32_t> symbols;
    std::ifstream symFile(syms);
    std::string line;
    while (std::getline(symFile, line)) {
        std::istringstream in(line);
        std::string address, type, name;
        // Symbols without an address yield fewer than three fields and are skipped. The object is
        // not linked, so .text starts at 0 and the addresses kept here are also offsets into the
        // image.
        if (in >> address >> type >> name)
            symbols[name] = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
    }
    for (size_t i = 0; i < snippets.size(); ++i) {
        auto s = symbols.find("case_start_" + std::to_string(i));
        auto e = symbols.find("case_end_" + std::to_string(i));
        if (s == symbols.end() || e == symbols.end()) {
            result.error = "labels of snippet " + std::to_string(i) + " missing";
            return result;
        }
        result.starts.push_back(s->second);
        result.ends.push_back(e->second);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    result.ok = true;
    return result;
}

namespace {

// Target memory is big-endian whatever the host is: bytes 12 34 with size 2 give 0x1234.
uint32_t getBig(const uint8_t *p, unsigned size) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v = (v << 8) | p[i];
    return v;
}
// Stores the low size bytes of v, highest first: 0x12345678 with size 2 writes 56 78.
void putBig(uint8_t *p, unsigned size, uint32_t v) {
    for (unsigned i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (size - 1 - i)));
}

// Returns a reference so that the same lookup serves to set start values and to check results.
uint32_t &regRef(sim::CpuRegisters &r, uint32_t which) {
    switch (which) {
    case SR: return r.sr;
    case GBR: return r.gbr;
    case VBR: return r.vbr;
    case MACH: return r.mach;
    case MACL: return r.macl;
    case PR: return r.pr;
    default: return r.r[which & 15];
    }
}

const char *regName(uint32_t which) {
    // Indexed by register number, so the order must follow the values of the constants SR to PR
    // that regRef switches on.
    static const char *const names[] = {"R0", "R1",  "R2",  "R3",   "R4",   "R5",  "R6",  "R7",
                                        "R8", "R9",  "R10", "R11",  "R12",  "R13", "R14", "R15",
                                        "SR", "GBR", "VBR", "MACH", "MACL", "PR"};
    return which < sizeof names / sizeof names[0] ? names[which] : "?";
}

unsigned memSize(Kind k) { return k == Kind::Mem8 ? 1 : k == Kind::Mem16 ? 2 : 4; }

// Memory at address a: the RAM, the I/O bytes or the code image.
uint8_t *memAt(uint32_t a, unsigned size, std::vector<uint8_t> &ram, TestBus &bus,
               std::vector<uint8_t> &code) {
    // An address below the base wraps to a huge offset and fails the first test. The second
    // compares the bytes left instead of forming a + size, which would wrap near the top of
    // memory: 0xFFFFFFFE + 4 is 2.
    if (a - kRamBase < kRamSize && kRamSize - (a - kRamBase) >= size) return &ram[a - kRamBase];
    if (a - kIoBase < kIoSize && kIoSize - (a - kIoBase) >= size) return &bus.io[a - kIoBase];
    if (a < code.size() && code.size() - a >= size) return &code[a];
    return nullptr;
}

}  // namespace

bool TestBus::read(uint32_t address, unsigned size, uint32_t &value) {
    ++accesses;
    // A refused access still counts in accesses, and value stays untouched.
    if (address - kIoBase >= kIoSize || kIoSize - (address - kIoBase) < size) return false;
    value = getBig(&io[address - kIoBase], size);
    return true;
}

bool TestBus::write(uint32_t address, unsigned size, uint32_t value) {
    ++accesses;
    if (address - kIoBase >= kIoSize || kIoSize - (address - kIoBase) < size) return false;
    putBig(&io[address - kIoBase], size, value);
    // The bytes are stored first, so the stop and skip registers also read back what was written.
    // Without a CPU attached they are plain memory.
    if (cpu && address == kIoStop) cpu->requestStop();
    if (cpu && address == kIoSkip) cpu->addCycles(value);
    return true;
}

// The skip, ASSERT and FAIL macros return from this function, so it must stay void, and a fatal
// failure in one case also ends the cases after it.
void runCases(const std::vector<Case> &cases) {
    if (!haveCrossTools()) GTEST_SKIP() << "sh-elf-as/objcopy/nm not found: SH-2 program tests skipped";
    std::vector<std::string> snippets;
    for (const Case &c : cases) snippets.push_back(c.code);
    Assembled as = assembleSnippets(snippets);
    ASSERT_TRUE(as.ok) << as.error;

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &tc = cases[i];
        SCOPED_TRACE(tc.name);
        std::vector<uint8_t> code = as.image;
        // Rounds up to whole longs, for example 10 bytes to 12. This has to precede mapMemory,
        // because growing the vector may move the bytes that code.data() points to.
        code.resize((code.size() + 3) & ~size_t(3), 0);
        std::vector<uint8_t> ram(kRamSize, 0);
        TestBus bus;
        sim::Sh2Cpu cpu(bus);
        bus.cpu = &cpu;
        cpu.mapMemory(0, static_cast<uint32_t>(code.size()), code.data(), true);
        cpu.mapMemory(kRamBase, kRamSize, ram.data(), true);
        uint32_t start = as.starts[i], end = as.ends[i];
        // Start values are applied after the reset, which sets PC and R15, so a case can replace
        // the initial stack pointer.
        cpu.reset(start, kStackTop);
        sim::CpuRegisters &regs = cpu.registers();
        for (const Val &v : tc.in) {
            switch (v.kind) {
            case Kind::Reg: regRef(regs, v.where) = v.value; break;
            // T is bit 0 of SR. The value is ORed in unmasked, so it must be 0 or 1.
            case Kind::T: regs.sr = (regs.sr & ~1u) | v.value; break;
            case Kind::Mem8:
            case Kind::Mem16:
            case Kind::Mem32: {
                uint8_t *p = memAt(v.where, memSize(v.kind), ram, bus, code);
                ASSERT_NE(p, nullptr) << "start memory outside the test's memory";
                putBig(p, memSize(v.kind), v.value);
                break;
            }
            default: FAIL() << "not a start value";
            }
        }

        // The end is tested before each step, so nothing past the snippet is executed. The step
        // limit stops a snippet that loops forever; the PC check below then reports it.
        for (int steps = 0; steps < 100000 && regs.pc != end && cpu.step(); ++steps) {
        }

        bool faultExpected = false;
        for (const Val &v : tc.out) {
            switch (v.kind) {
            case Kind::Reg: EXPECT_EQ(regRef(regs, v.where), v.value) << regName(v.where); break;
            case Kind::RegFromStart:
                // For results that depend on where the snippet was placed: with start 0x20, an
                // expected value of 8 means 0x28.
                EXPECT_EQ(regRef(regs, v.where), start + v.value) << regName(v.where);
                break;
            case Kind::T: EXPECT_EQ(regs.sr & 1, v.value) << "T"; break;
            case Kind::Mem8:
            case Kind::Mem16:
            case Kind::Mem32: {
                uint8_t *p = memAt(v.where, memSize(v.kind), ram, bus, code);
                ASSERT_NE(p, nullptr);
                EXPECT_EQ(getBig(p, memSize(v.kind)), v.value) << "memory at " << std::hex << v.where;
                break;
            }
            case Kind::Cycles: EXPECT_EQ(cpu.cycles(), v.value) << "cycles"; break;
            case Kind::Fault:
                faultExpected = true;
                EXPECT_EQ(cpu.fault(), static_cast<sim::CpuFault>(v.value))
                    << sim::cpuFaultName(cpu.fault()) << "\n"
                    << cpu.describe();
                break;
            case Kind::FaultPcFromStart: EXPECT_EQ(cpu.faultPc(), start + v.value) << "fault PC"; break;
            case Kind::FaultAddress: EXPECT_EQ(cpu.faultAddress(), v.value) << "fault address"; break;
            }
        }
        // A case that expects a fault may stop anywhere; any other must reach its end label
        // without one.
        if (!faultExpected) {
            EXPECT_EQ(cpu.fault(), sim::CpuFault::None) << cpu.describe();
            EXPECT_EQ(regs.pc, end) << "did not reach the end of the snippet";
        }
    }
}

}  // namespace sh2test
