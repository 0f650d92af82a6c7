#pragma once
// The settings the chip model starts from in zolvane-sim: what the write
// program and its loader declare of themselves that the chip checks them
// against (the stack top, the RAM above it that they use), taken from the
// programs' own layout. The
// chip model knows none of it by itself.

#include "sh7045_chip.h"

namespace sim {

sh7045::ProgramRam writeProgramRam();
// Default chip settings with writeProgramRam() and the board's nominal clock.
sh7045::ChipSettings boardChipSettings();

}  // namespace sim
