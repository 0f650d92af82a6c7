#include "program_rules.h"

#include "board.h"
#include "program_layout.h"
#include "write_program.h"

namespace sim {

sh7045::ProgramRam writeProgramRam() {
    sh7045::ProgramRam ram;
    ram.stackTop = WRITE_PROGRAM_STACK_TOP;
    // The receive ring lives in RAM the boot firmware used.
    ram.aboveStackTop.push_back({RECEIVE_RING_ADDRESS, RECEIVE_RING_ADDRESS + sizeof(ReceiveRing) - 1});
    return ram;
}

sh7045::ChipSettings boardChipSettings() {
    sh7045::ChipSettings settings;
    settings.programRam = writeProgramRam();
    settings.clockHz = PERIPHERAL_CLOCK_HZ;
    return settings;
}

}  // namespace sim
