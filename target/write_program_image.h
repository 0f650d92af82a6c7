#pragma once
// The linked write program, uploaded into the chip's on-chip RAM at 0xFFFFF000.

#include <cstdint>

extern const uint8_t WriteProgramImage[];
extern const uint32_t WriteProgramImageSize;
