#include "sim_board.h"

#include <algorithm>

namespace sim {

using namespace sh7045;

// FNV-1a over every CPU register and the count of the CPU's stores into
// plain memory: a loop that comes round with the same digest has changed
// nothing that its next round could see.
uint64_t Board::CpuClock::stateSignature() const {
    const CpuRegisters &r = cpu->registers();
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](uint32_t v) { h = (h ^ v) * 1099511628211ull; };
    for (uint32_t v : r.r) mix(v);
    for (uint32_t v : {r.sr, r.gbr, r.vbr, r.mach, r.macl, r.pr}) mix(v);
    const uint64_t writes = cpu->memoryWrites();
    mix(static_cast<uint32_t>(writes));
    mix(static_cast<uint32_t>(writes >> 32));
    return h;
}

Board::Board(const ChipSettings &settings)
    : entryInterruptMask_(settings.entryInterruptMask), chip_(clock_, settings), cpu_(chip_) {
    clock_.cpu = &cpu_;
    cpu_.mapMemory(kRamBase, chip_.plainRamSize(), chip_.ram(), true, settings.access.memoryWait);
}

bool Board::catchUp() {
    chip_.advanceTo(now());
    if (!chip_.takeProgramStart()) return false;
    startProgramAt(kRamBase, kBootStack);  // the boot firmware jumps to the first byte it loaded
    return true;
}

void Board::startProgramAt(uint32_t pc, uint32_t sp) {
    const uint64_t t = now();
    cpu_.reset(pc, sp);
    CpuRegisters &regs = cpu_.registers();
    regs.sr = (regs.sr & ~0xF0u) | ((entryInterruptMask_ & 15) << 4);
    clock_.offset = t - cpu_.cycles();
    programRunning_ = true;
}

bool Board::run(uint64_t limit) {
    if (chip_.halted()) cpuDead_ = true;  // a watchdog reset while the program waited
    if (!programRunning_ || cpuDead_) return false;
    const uint64_t stopAt = std::min(chip_.nextEventTime(), limit);
    if (stopAt > now() && !cpu_.run(stopAt - clock_.offset) && cpu_.fault() != CpuFault::None)
        chip_.haltForFault(cpu_.describe());
    if (chip_.halted()) cpuDead_ = true;
    chip_.advanceTo(now());
    return !chip_.takeIdleRequest() && !cpuDead_;
}

void Board::moveTimeTo(uint64_t t) {
    if (chip_.halted()) cpuDead_ = true;
    if (programRunning_ && !cpuDead_) {
        cpu_.addCycles(chip_.idleRoundsBefore(t));
    } else if (t > now()) {
        cpu_.addCycles(t - now());
    }
    chip_.advanceTo(now());
}

void Board::runTo(uint64_t t) {
    while (now() < t) {
        catchUp();
        if (run(t)) continue;
        const uint64_t before = now();
        moveTimeTo(std::min(chip_.nextEventTime(), t));
        // A wait whose event is within a round: interpret across it.
        if (now() == before && programRunning_ && !cpuDead_) run(t);
        if (now() == before && (!programRunning_ || cpuDead_)) break;
    }
}

}  // namespace sim
