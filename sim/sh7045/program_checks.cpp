/*
 * Watches a running program for three habits: its interrupt mask at the first SCI1 access, RAM
 * accesses at or above the stack top, and a stack that grows into the program. Counters and flags
 * limit the repeated messages.
 */
#include "program_checks.h"

#include "chip_constants.h"
#include "strprintf.h"

namespace sim::sh7045 {

namespace {
constexpr uint64_t kReportedStackAccesses = 3;  // of each kind; the rest are only counted
}  // namespace

void ProgramChecks::sciAccess(uint32_t address, unsigned interruptMask) {
    if (sciTouched_) return;
    sciTouched_ = true;
    firstSciMask_ = static_cast<int>(interruptMask);
    if (firstSciMask_ < 15)
        problem_(address, "first SCI1 access with the interrupt mask at " + std::to_string(firstSciMask_) +
                              ": an interrupt would leave the program (set SR.I to 15 first)");
}

void ProgramChecks::ramAccess(uint32_t address, bool isWrite) {
    // The base test comes first, since the unsigned subtraction would wrap for lower addresses.
    if (address < kRamBase || address - kRamBase < ram_.belowStackTop()) return;
    for (const AddressRange &own : ram_.aboveStackTop)
        if (address >= own.first && address <= own.last) return;
    uint64_t &count = isWrite ? stackWrites_ : stackReads_;
    if (++count <= kReportedStackAccesses)
        remark_(strprintf("0x%08X: %s at or above the stack top", address, isWrite ? "write" : "read"));
}

void ProgramChecks::lowestStack(uint32_t sp, uint32_t imageEnd) {
    // A pointer equal to imageEnd does not overlap yet. One more than 0x100 bytes below RAM is not
    // taken for an overrun.
    if (!stackOverlapReported_ && sp < imageEnd && sp >= kRamBase - 0x100) {
        stackOverlapReported_ = true;
        problem_(sp, strprintf("the stack reached into the program (which ends at 0x%08X)", imageEnd));
    }
}

}  // namespace sim::sh7045
