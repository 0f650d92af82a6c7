#pragma once
// The chip on its board: the SH-2 interpreter on the chip model's bus, one
// clock for both, the jump into the uploaded program, and the idle skip. It
// knows nothing of the host's line or the wall clock; a session (or a test)
// moves it on in simulated time.

#include <cstdint>

#include "sh2_cpu.h"
#include "sh7045_chip.h"

namespace sim {

class Board {
public:
    explicit Board(const sh7045::ChipSettings &settings);
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    sh7045::Sh7045Chip &chip() { return chip_; }
    const sh7045::Sh7045Chip &chip() const { return chip_; }
    Sh2Cpu &cpu() { return cpu_; }
    const Sh2Cpu &cpu() const { return cpu_; }
    uint64_t now() const { return clock_.now(); }

    // Handles the chip's events due now; true when the boot firmware has
    // just started the program (the CPU then runs from its first byte).
    bool catchUp();
    bool programRunning() const { return programRunning_; }
    // Starts the CPU at `pc` with SP at `sp` now, as the boot firmware's jump
    // would (for a chip set up out of boot mode).
    void startProgramAt(uint32_t pc, uint32_t sp);
    // The program faulted or the watchdog reset the chip: the CPU is done.
    bool cpuDead() const { return cpuDead_; }

    // Runs the CPU up to the chip's next event or `limit`. False when the
    // program waits in a poll loop that only an event can end, or does not run.
    bool run(uint64_t limit);
    // Moves time on to t. While the program waits in a poll loop, only by
    // the whole rounds of it that end before t (Sh7045Chip::idleRoundsBefore),
    // so that interpreting on lands where the loop would have.
    void moveTimeTo(uint64_t t);
    // Runs program and chip up to t (a test's host, which has nothing else to do).
    void runTo(uint64_t t);

    // Where the boot firmware leaves SP (unknown on the chip).
    static constexpr uint32_t kBootStack = 0xFFFFFFF0;

private:
    // Simulated time is the CPU's cycle count plus an offset that survives
    // the CPU's reset to zero when the program starts.
    class CpuClock : public sh7045::ChipClock {
    public:
        Sh2Cpu *cpu = nullptr;
        uint64_t offset = 0;
        uint64_t now() const override { return offset + cpu->cycles(); }
        uint32_t pc() const override { return cpu->registers().pc; }
        unsigned interruptMask() const override { return (cpu->registers().sr >> 4) & 15; }
        void stopCpu() override { cpu->requestStop(); }
        uint64_t stateSignature() const override;
        void addAccessCycles(uint64_t n) override { cpu->addCycles(n); }
    };

    const unsigned entryInterruptMask_;
    CpuClock clock_;
    sh7045::Sh7045Chip chip_;
    Sh2Cpu cpu_;
    bool programRunning_ = false, cpuDead_ = false;
};

}  // namespace sim
