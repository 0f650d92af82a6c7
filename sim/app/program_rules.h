#pragma once
// The settings the chip model starts from in zolvane-sim: what the write
// program declares of itself that the chip checks it against (its stack top,
// the RAM above it that it uses), taken from the program's own layout. The
// chip model knows none of it by itself.

#include "sh7045_chip.h"

namespace sim {

sh7045::ProgramRam writeProgramRam();
// Default chip settings with writeProgramRam() and the board's nominal clock.
sh7045::ChipSettings boardChipSettings();

}  // namespace sim
