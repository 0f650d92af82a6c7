#pragma once
// The programs the host uploads into the chip's on-chip RAM: the write
// program, and the loader that takes it at the faster write rates
// (protocol/program_layout.h has where each goes).

#include <cstdint>

extern const uint8_t WriteProgramImage[];
extern const uint32_t WriteProgramImageSize;

extern const uint8_t LoaderImage[];
extern const uint32_t LoaderImageSize;
