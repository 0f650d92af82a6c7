#pragma once
// Where an S-record file may put data: the on-chip flash of the
// SH7044F/SH7045F, in the blocks that the write program programs. The check
// pass holds a file to it, and the stream follows the same blocks.

#include <cstdint>

#include "block_order.h"
#include "wire_protocol.h"

constexpr uint32_t kFlashFirstAddress = 0x00000000;
constexpr uint32_t kFlashLastAddress = 0x0003FFFF;
constexpr uint32_t kFlashBlockSize = FLASH_BLOCK_SIZE;
// The window for SRecordFile::setDataWindow.
constexpr DataWindow kFlashWindow = {kFlashFirstAddress, kFlashLastAddress, kFlashBlockSize};
