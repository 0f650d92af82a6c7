#include "srecord.h"

#include <cstddef>

namespace {

// Digit values by character code, -1 for every character that is no hex digit.
struct HexTable {
    int8_t value[256];
    constexpr HexTable() : value() {
        for (int c = 0; c < 256; ++c) value[c] = -1;
        for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<int8_t>(c - '0');
        for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<int8_t>(c - 'A' + 10);
        for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<int8_t>(c - 'a' + 10);
    }
};
constexpr HexTable kHexTable;

}  // namespace

int hexValue(char character) { return kHexTable.value[static_cast<unsigned char>(character)]; }

int addressLength(int8_t type) {
    switch (type) {
    case 1: case 2: case 3: return type + 1;
    case 7: case 8: case 9: return 11 - type;
    default: return 2;
    }
}

namespace {

// Byte value of the pair at position, or -1 when the line ends first or a
// character of the pair is no hex digit.
int pairValue(std::string_view line, size_t position) {
    if (position + 2 > line.size()) return -1;
    int high = hexValue(line[position]);
    int low = hexValue(line[position + 1]);
    if (high < 0 || low < 0) return -1;
    return high * 16 + low;
}

}  // namespace

bool parseLine(SRecord &record, std::string_view line) {
    if (line.empty() || line[0] != 'S') return false;
    if (line.size() < 2) return false;
    record.type = static_cast<int8_t>(static_cast<unsigned char>(line[1]) - '0');

    int count = pairValue(line, 2);
    if (count < 0) return false;
    int sum = count;

    const int addressBytes = addressLength(record.type);
    uint32_t address = 0;
    size_t position = 4;
    for (int i = 0; i < addressBytes; ++i, position += 2) {
        int byte = pairValue(line, position);
        if (byte < 0) return false;
        address = (address << 8) | static_cast<uint32_t>(byte);
        // Only count - 1 pairs after the count belong to the sum when the count
        // is too short for the address.
        if (i + 1 < count) sum += byte;
    }
    record.address = address;

    // count is at most 255, so length stays within data (252 bytes at most).
    const int length = count - addressBytes - 1;
    record.length = static_cast<int16_t>(length);
    for (int i = 0; i < length; ++i, position += 2) {
        int byte = pairValue(line, position);
        if (byte < 0) return false;
        record.data[i] = static_cast<uint8_t>(byte);
        sum += byte;
    }

    int checksum = pairValue(line, position);
    if (checksum < 0 || checksum != (~sum & 0xFF)) return false;
    // Only blanks may follow: anything else is a second record run into this
    // one, or a count that ends the record before its real checksum.
    for (position += 2; position < line.size(); ++position) {
        const char c = line[position];
        if (c != ' ' && c != '\t' && c != '\r') return false;
    }
    return true;
}
