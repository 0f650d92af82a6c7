#pragma once
// The CRC-32 the write program gives for its flash: the common one
// (reflected polynomial 0xEDB88320, start and final complement), so that a
// value can be checked with any zlib-based tool.

#include <cstddef>
#include <cstdint>

namespace writer {

// The CRC of count bytes; crc carries on from an earlier call (0 to start).
uint32_t flashCrc(const uint8_t *bytes, size_t count, uint32_t crc = 0);

}  // namespace writer
