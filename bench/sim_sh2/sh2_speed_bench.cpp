// Simulated speed of the SH-2 interpreter on the loops the write program
// spends its time in, in the most costly access model (the simulator's
// default: a wait on every RAM data access, 4 cycles a peripheral bus
// cycle). The chip runs at 28.6 MHz; the interpreter has to stay at least 15
// times faster (times_real_time: simulated cycles per second, load-use
// stalls and access cycles included, over 28.6 MHz) before any idle skip.

#include "chip_constants.h"
#include "program_layout.h"
#include "sh2_cpu.h"
#include "sh7045_chip.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Assembled with sh-elf-as --big --isa=sh2, loaded at the start of the on-chip RAM:
//
//   start:  mov.l  data,r13        ! 0xFFFFF400, 256 bytes to sum
//           add    #-8,r15
//   outer:  mov.w  passes,r2       ! 800 passes: the flash pulse wait
//           mov.l  r2,@(4,r15)
//   1:      mov.l  @(4,r15),r2     ! the counter lives in memory
//           add    #-1,r2
//           mov.l  r2,@(4,r15)
//           mov.l  @(4,r15),r2
//           cmp/pl r2
//           bt     1b
//           mov    r13,r4
//           mov.w  bytes,r3
//           mov    #0,r0
//   2:      mov.b  @r4+,r1         ! checksum loop over RAM
//           extu.b r1,r1
//           dt     r3
//           bf/s   2b
//           add    r1,r0
//           mov.l  r0,@r15
//           bra    outer
//           nop
//   passes: .word 800
//   bytes:  .word 256
//           .align 2
//   data:   .long 0xFFFFF400
const uint16_t kProgram[] = {
    0xdd0b, 0x7ff8, 0x9211, 0x1f21, 0x52f1, 0x72ff, 0x1f21, 0x52f1, 0x4215, 0x89f9, 0x64d3, 0x9309, 0xe000,
    0x6144, 0x611c, 0x4310, 0x8ffb, 0x301c, 0x2f02, 0xafed, 0x0009, 0x0320, 0x0100, 0x0009, 0xffff, 0xf400,
};

// Answers every I/O access with 0, as a quiet chip would.
class QuietBus : public sim::Bus {
public:
    bool read(uint32_t, unsigned, uint32_t &value) override {
        value = 0;
        return true;
    }
    bool write(uint32_t, unsigned, uint32_t) override { return true; }
};

// Runs the CPU a million simulated cycles per iteration and reports its
// speed; times_real_time is how much faster than the chip's 28.6 MHz.
void runSlices(benchmark::State &state, sim::Sh2Cpu &cpu) {
    constexpr uint64_t kSlice = 1000000;  // simulated cycles per run() call
    for (auto _ : state) {
        if (!cpu.run(cpu.cycles() + kSlice)) {
            state.SkipWithError(cpu.describe().c_str());
            break;
        }
    }
    state.counters["cycles_per_second"] =
        benchmark::Counter(static_cast<double>(cpu.cycles()), benchmark::Counter::kIsRate);
    state.counters["MIPS"] =
        benchmark::Counter(static_cast<double>(cpu.instructions()) / 1e6, benchmark::Counter::kIsRate);
    state.counters["times_real_time"] =
        benchmark::Counter(static_cast<double>(cpu.cycles()) / 28.6e6, benchmark::Counter::kIsRate);
}

// Arg 0: RAM only. Arg 1: a read-only flash region is mapped before the RAM,
// as the chip model may do, so every RAM access looks past it first.
void BM_WriteProgramLoops(benchmark::State &state) {
    std::vector<uint8_t> flash(sim::sh7045::kFlashSize, 0xFF);
    std::vector<uint8_t> ram(sim::sh7045::kRamSize);
    for (size_t i = 0; i < sizeof kProgram / sizeof kProgram[0]; ++i) {
        ram[2 * i] = static_cast<uint8_t>(kProgram[i] >> 8);
        ram[2 * i + 1] = static_cast<uint8_t>(kProgram[i]);
    }
    for (size_t i = 0x400; i < 0x500; ++i) ram[i] = static_cast<uint8_t>(i * 7);

    QuietBus bus;
    sim::Sh2Cpu cpu(bus);
    const unsigned wait = sim::sh7045::kWorstAccess.memoryWait;
    if (state.range(0) == 1) cpu.mapMemory(0, static_cast<uint32_t>(flash.size()), flash.data(), false, wait);
    cpu.mapMemory(sim::sh7045::kRamBase, static_cast<uint32_t>(ram.size()), ram.data(), true, wait);
    cpu.reset(sim::sh7045::kRamBase, WRITE_PROGRAM_STACK_TOP);  // the write program's stack

    runSlices(state, cpu);
}
BENCHMARK(BM_WriteProgramLoops)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The calibrated wait with its counter in a register, as the write program
// times its flash steps:
//
//   start:  mov.w  passes,r4
//   1:      dt     r4
//           bf     1b
//           bra    start
//           nop
//   passes: .word 800
const uint16_t kCalibratedWait[] = {0x9403, 0x4410, 0x8bfd, 0xaffb, 0x0009, 0x0320};

void BM_CalibratedWait(benchmark::State &state) {
    std::vector<uint8_t> ram(sim::sh7045::kRamSize);
    for (size_t i = 0; i < sizeof kCalibratedWait / sizeof kCalibratedWait[0]; ++i) {
        ram[2 * i] = static_cast<uint8_t>(kCalibratedWait[i] >> 8);
        ram[2 * i + 1] = static_cast<uint8_t>(kCalibratedWait[i]);
    }
    QuietBus bus;
    sim::Sh2Cpu cpu(bus);
    cpu.mapMemory(sim::sh7045::kRamBase, static_cast<uint32_t>(ram.size()), ram.data(), true,
                  sim::sh7045::kWorstAccess.memoryWait);
    cpu.reset(sim::sh7045::kRamBase, WRITE_PROGRAM_STACK_TOP);  // the write program's stack
    runSlices(state, cpu);
}
BENCHMARK(BM_CalibratedWait)->Unit(benchmark::kMillisecond);

// The command loop's receive wait on the chip model: SCI1 at 446875 baud
// (BRR1 1) with the host's bytes back to back, and the compare match timer
// running beside it. Every access goes through the chip's bus at the worst
// access model's cost, and the idle skip passes over the whole rounds of
// polls between bytes, as zolvane-sim does.
//
//   start:  mov.l  ssr1,r8
//           mov.l  rdr1,r10
//           mov.l  cmcsr0,r9
//           mov.l  ring,r11
//   poll:   mov.b  @r8,r0
//           tst    #0x40,r0         ! RDRF
//           bt     timer
//           mov.b  @r10,r1
//           mov.b  r1,@r11
//           and    #0xBF,r0
//           bra    poll
//           mov.b  r0,@r8           ! clears RDRF
//   timer:  mov.w  @r9,r0
//           tst    #0x80,r0         ! CMF
//           bt     poll
//           and    #0x7F,r0
//           bra    poll
//           mov.w  r0,@r9           ! clears CMF
//   ssr1: .long 0xFFFF81B4; rdr1: .long 0xFFFF81B5; cmcsr0: .long 0xFFFF83D2; ring: .long 0xFFFFF400
const uint16_t kReceiveLoop[] = {
    0xd808, 0xda09, 0xd909, 0xdb0a, 0x6080, 0xc840, 0x8904, 0x61a0, 0x2b10, 0xc9bf, 0xaff8, 0x2800, 0x6091,
    0xc880, 0x89f4, 0xc97f, 0xaff2, 0x2901, 0xffff, 0x81b4, 0xffff, 0x81b5, 0xffff, 0x83d2, 0xffff, 0xf400,
};

class BenchClock : public sim::sh7045::ChipClock {
public:
    sim::Sh2Cpu *cpu = nullptr;
    uint64_t now() const override { return cpu->cycles(); }
    uint32_t pc() const override { return cpu->registers().pc; }
    unsigned interruptMask() const override { return 15; }
    void stopCpu() override { cpu->requestStop(); }
    // As zolvane-sim's digest: FNV-1a over the registers and the stores.
    uint64_t stateSignature() const override {
        const sim::CpuRegisters &r = cpu->registers();
        uint64_t h = 14695981039346656037ull;
        auto mix = [&h](uint32_t v) { h = (h ^ v) * 1099511628211ull; };
        for (uint32_t v : r.r) mix(v);
        for (uint32_t v : {r.sr, r.gbr, r.vbr, r.mach, r.macl, r.pr}) mix(v);
        mix(static_cast<uint32_t>(cpu->memoryWrites()));
        return h;
    }
    void addAccessCycles(uint64_t n) override { cpu->addCycles(n); }
};

void BM_ReceiveAt460800(benchmark::State &state) {
    using namespace sim::sh7045;
    BenchClock clock;
    ChipSettings settings;
    settings.bootMode = false;
    settings.programRam.stackTop = WRITE_PROGRAM_STACK_TOP;
    Sh7045Chip chip(clock, settings);
    sim::Sh2Cpu cpu(chip);
    clock.cpu = &cpu;
    uint8_t *ram = chip.ram();
    for (size_t i = 0; i < sizeof kReceiveLoop / sizeof kReceiveLoop[0]; ++i) {
        ram[2 * i] = static_cast<uint8_t>(kReceiveLoop[i] >> 8);
        ram[2 * i + 1] = static_cast<uint8_t>(kReceiveLoop[i]);
    }
    cpu.mapMemory(kRamBase, chip.plainRamSize(), ram, true, settings.access.memoryWait);
    cpu.reset(kRamBase, WRITE_PROGRAM_STACK_TOP);
    chip.write(kPacrl2, 2, kPacrl2Txd1 | kPacrl2Rxd1);
    chip.write(kBrr1, 1, 1);
    cpu.addCycles(64);
    chip.write(kScr1, 1, kScrTe | kScrRe);
    chip.write(kCmcor0, 2, 718);
    chip.write(kCmstr, 2, kCmstrStr0);

    constexpr double kBitCycles = 64;  // 446875 baud at 28.6 MHz
    constexpr int kBytesPerIteration = 1000;
    for (auto _ : state) {
        uint64_t lastEnd = 0;
        for (int i = 0; i < kBytesPerIteration; ++i)
            lastEnd = chip.sendFromHost(static_cast<uint8_t>(i), kBitCycles, cpu.cycles());
        while (cpu.cycles() < lastEnd + 1000) {
            if (!cpu.run(std::min(chip.nextEventTime(), lastEnd + 1000))) {
                state.SkipWithError(cpu.describe().c_str());
                return;
            }
            chip.advanceTo(cpu.cycles());
            if (chip.takeIdleRequest()) {
                cpu.addCycles(chip.idleRoundsBefore(std::min(chip.nextEventTime(), lastEnd + 1000)));
                chip.advanceTo(cpu.cycles());
            }
        }
    }
    if (chip.summary().overruns != 0) state.SkipWithError("the receive loop missed bytes");
    state.counters["times_real_time"] =
        benchmark::Counter(static_cast<double>(cpu.cycles()) / 28.6e6, benchmark::Counter::kIsRate);
    state.counters["MIPS"] =
        benchmark::Counter(static_cast<double>(cpu.instructions()) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiveAt460800)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
