#pragma once
// Rules the write program must keep that are not any one peripheral's: the
// interrupt mask when it starts to drive SCI1, nothing at or above the stack
// top, and the stack staying clear of the program.

#include <cstdint>
#include <functional>
#include <string>

namespace sim::sh7045 {

class ProgramChecks {
public:
    // A breach (counted by the chip) and a remark (only logged).
    using Problem = std::function<void(uint32_t address, const std::string &what)>;
    using Remark = std::function<void(const std::string &text)>;

    ProgramChecks(Problem problem, Remark remark)
        : problem_(std::move(problem)), remark_(std::move(remark)) {}

    // Interrupts are not modelled and the program has no vector table, so
    // any interrupt it lets through would jump into erased flash. The mask
    // is checked where the program starts to drive SCI1, whose interrupts
    // are the first a program could enable.
    void sciAccess(uint32_t address, unsigned interruptMask);
    // Every access the bus sees in the RAM: the top of it is not the program's.
    void ramAccess(uint32_t address, bool isWrite);
    // The lowest SP, against the end of the program in RAM.
    void lowestStack(uint32_t sp, uint32_t imageEnd);

    int firstSciMask() const { return firstSciMask_; }  // -1: no SCI1 access yet
    uint64_t stackWrites() const { return stackWrites_; }
    uint64_t stackReads() const { return stackReads_; }

private:
    Problem problem_;
    Remark remark_;
    bool sciTouched_ = false;
    int firstSciMask_ = -1;
    uint64_t stackWrites_ = 0, stackReads_ = 0;
    bool stackOverlapReported_ = false;
};

}  // namespace sim::sh7045
