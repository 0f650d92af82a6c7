#pragma once
// Text of well-formed S-record lines for the tests: count and checksum filled in.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "srecord.h"

// One line without its line end, with addressBytes bytes of address.
inline std::string srecLine(char type, uint32_t address, const std::vector<uint8_t> &data, int addressBytes) {
    std::vector<uint8_t> bytes;
    bytes.push_back(static_cast<uint8_t>(addressBytes + data.size() + 1));
    for (int i = addressBytes - 1; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(address >> (8 * i)));
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    bytes.push_back(static_cast<uint8_t>(~sum));
    std::string line = {'S', type};
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        line += pair;
    }
    return line;
}

// One line with the address length that its type calls for.
inline std::string srecLine(char type, uint32_t address, const std::vector<uint8_t> &data) {
    return srecLine(type, address, data, addressLength(static_cast<int8_t>(type - '0')));
}
