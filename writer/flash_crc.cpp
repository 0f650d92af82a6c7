/*
 * Computes the CRC eight bytes per step from tables built at compile time, then takes the last
 * zero to seven bytes singly.
 */
#include "flash_crc.h"

#include <array>

namespace writer {

namespace {

// Eight tables, so that eight bytes go through the CRC per step: the whole
// flash takes a fraction of a millisecond.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables makeTables() {
    Tables tables = {};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables[0][n] = c;
    }
    // Entry n of table k is what byte n contributes once k zero bytes have followed it.
    for (size_t k = 1; k < tables.size(); ++k)
        for (uint32_t n = 0; n < 256; ++n)
            tables[k][n] = (tables[k - 1][n] >> 8) ^ tables[0][tables[k - 1][n] & 0xFF];
    return tables;
}

constexpr Tables kTables = makeTables();

uint32_t littleEndian(const uint8_t *bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

}  // namespace

uint32_t flashCrc(const uint8_t *bytes, size_t count, uint32_t crc) {
    const auto &t = kTables;
    // Undoes the final complement of an earlier call, so chained calls match one pass; 0 becomes
    // the all-ones start.
    crc = ~crc;
    for (; count >= 8; bytes += 8, count -= 8) {
        const uint32_t low = littleEndian(bytes) ^ crc;
        const uint32_t high = littleEndian(bytes + 4);
        // The first byte has seven more behind it in the step, hence table 7; the last has none,
        // hence table 0.
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
              t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
    for (; count > 0; ++bytes, --count) crc = t[0][(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace writer
