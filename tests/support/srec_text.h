#pragma once
// Text of well-formed S-record lines for the tests: count and checksum filled in.

#include <cstdint>
#include <string>
#include <vector>

#include "srecord.h"

// One line without its line end, with addressBytes bytes of address.
inline std::string srecLine(char type, uint32_t address, const std::vector<uint8_t> &data, int addressBytes) {
    return formatLine(static_cast<int8_t>(type - '0'), address, data.data(), data.size(), addressBytes);
}

// One line with the address length that its type calls for.
inline std::string srecLine(char type, uint32_t address, const std::vector<uint8_t> &data) {
    return formatLine(static_cast<int8_t>(type - '0'), address, data.data(), data.size());
}
