#pragma once
// Rules the program in RAM must keep that are not any one peripheral's: the
// interrupt mask when it starts to drive SCI1, nothing at or above its stack
// top but the RAM it has declared its own, and the stack staying clear of the
// program.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chip_constants.h"

namespace sim::sh7045 {

// A stretch of addresses, both ends included.
struct AddressRange {
    uint32_t first, last;
};

// What the program says of its own use of the RAM: where its stack starts,
// and the stretches above that it uses all the same (RAM the boot firmware
// used and leaves behind once it has jumped). These are the program's rules,
// not the chip's: the simulator takes them from the program's layout. The
// default guards nothing.
struct ProgramRam {
    uint32_t stackTop = kRamBase + kRamSize;  // the RAM's end: wraps to 0
    std::vector<AddressRange> aboveStackTop;

    // The bytes from kRamBase below the stack top. Counted from kRamBase so
    // that the default's top, which wraps to 0, still covers the whole RAM.
    uint32_t belowStackTop() const {
        const uint32_t below = stackTop - kRamBase;
        return below > kRamSize ? 0 : below;
    }
};

class ProgramChecks {
public:
    // A breach (counted by the chip) and a remark (only logged).
    using Problem = std::function<void(uint32_t address, const std::string &what)>;
    using Remark = std::function<void(const std::string &text)>;

    ProgramChecks(const ProgramRam &ram, Problem problem, Remark remark)
        : ram_(ram), problem_(std::move(problem)), remark_(std::move(remark)) {}

    // Interrupts are not modelled and the program has no vector table, so
    // any interrupt it lets through would jump into erased flash. The mask
    // is checked where the program starts to drive SCI1, whose interrupts
    // are the first a program could enable.
    void sciAccess(uint32_t address, unsigned interruptMask);
    // Every access the bus sees in the RAM: above the stack top only the
    // program's declared stretches are its own.
    void ramAccess(uint32_t address, bool isWrite);
    // The lowest SP, against the end of the program in RAM.
    void lowestStack(uint32_t sp, uint32_t imageEnd);

    int firstSciMask() const { return firstSciMask_; }  // -1: no SCI1 access yet
    uint64_t stackWrites() const { return stackWrites_; }
    uint64_t stackReads() const { return stackReads_; }

private:
    ProgramRam ram_;
    Problem problem_;
    Remark remark_;
    bool sciTouched_ = false;
    int firstSciMask_ = -1;
    uint64_t stackWrites_ = 0, stackReads_ = 0;
    bool stackOverlapReported_ = false;
};

}  // namespace sim::sh7045
