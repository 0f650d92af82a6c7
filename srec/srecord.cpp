#include "srecord.h"

#include <cstddef>

namespace {

// A character that is no hex digit has this bit in its table entry.
constexpr uint16_t kNoDigit = 0x100;

// Digit values by character code, kNoDigit for every character that is no hex digit.
struct HexTable {
    uint16_t value[256];
    constexpr HexTable() : value() {
        for (int c = 0; c < 256; ++c) value[c] = kNoDigit;
        for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<uint16_t>(c - '0');
        for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<uint16_t>(c - 'A' + 10);
        for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<uint16_t>(c - 'a' + 10);
    }
};
constexpr HexTable kHexTable;

// Reads the pairs of a line whose length has been checked; a character that
// is no digit leaves kNoDigit in faults, so one test after the line suffices.
class PairReader {
public:
    explicit PairReader(const char *text) : text_(reinterpret_cast<const unsigned char *>(text)) {}
    unsigned pair(size_t position) {
        const unsigned high = kHexTable.value[text_[position]];
        const unsigned low = kHexTable.value[text_[position + 1]];
        faults_ |= high | low;
        return (high << 4 | low) & 0xFF;
    }
    bool allDigits() const { return (faults_ & kNoDigit) == 0; }

private:
    const unsigned char *text_;
    unsigned faults_ = 0;
};

}  // namespace

int hexValue(char character) {
    const uint16_t value = kHexTable.value[static_cast<unsigned char>(character)];
    return value == kNoDigit ? -1 : value;
}

int addressLength(int8_t type) {
    switch (type) {
    case 1:
    case 2:
    case 3: return type + 1;
    case 7:
    case 8:
    case 9: return 11 - type;
    default: return 2;
    }
}

bool parseLine(SRecord &record, std::string_view line) {
    if (line.size() < 4 || line[0] != 'S') return false;
    record.type = static_cast<int8_t>(static_cast<unsigned char>(line[1]) - '0');

    PairReader pairs(line.data());
    const int count = static_cast<int>(pairs.pair(2));
    if (!pairs.allDigits()) return false;
    const int addressBytes = addressLength(record.type);
    // count is at most 255, so length stays within data (252 bytes at most).
    const int length = count - addressBytes - 1;
    const size_t checksumPosition = 4 + 2 * static_cast<size_t>(addressBytes + (length > 0 ? length : 0));
    // The line must hold every pair that its count and type call for.
    if (line.size() < checksumPosition + 2) return false;

    unsigned sum = static_cast<unsigned>(count);
    uint32_t address = 0;
    size_t position = 4;
    for (int i = 0; i < addressBytes; ++i, position += 2) {
        const unsigned byte = pairs.pair(position);
        address = (address << 8) | byte;
        // Only count - 1 pairs after the count belong to the sum when the count
        // is too short for the address.
        if (i + 1 < count) sum += byte;
    }
    record.address = address;
    record.length = static_cast<int16_t>(length);
    for (int i = 0; i < length; ++i, position += 2) {
        const unsigned byte = pairs.pair(position);
        record.data[i] = static_cast<uint8_t>(byte);
        sum += byte;
    }
    const unsigned checksum = pairs.pair(position);
    if (!pairs.allDigits() || checksum != (~sum & 0xFF)) return false;

    // Only blanks may follow: anything else is a second record run into this
    // one, or a count that ends the record before its real checksum.
    for (position += 2; position < line.size(); ++position) {
        const char c = line[position];
        if (c != ' ' && c != '\t' && c != '\r') return false;
    }
    return true;
}

std::string formatLine(int8_t type, uint32_t address, const uint8_t *data, size_t length, int addressBytes) {
    if (addressBytes < 0 || addressBytes > 4 || length > size_t(254 - addressBytes)) return std::string();
    static const char kDigits[] = "0123456789ABCDEF";
    std::string line = {'S', static_cast<char>('0' + type)};
    line.reserve(4 + 2 * (static_cast<size_t>(addressBytes) + length + 1));
    unsigned sum = 0;
    auto pair = [&](unsigned byte) {
        line += kDigits[(byte >> 4) & 0xF];
        line += kDigits[byte & 0xF];
        sum += byte;
    };
    pair(static_cast<unsigned>(addressBytes + length + 1));
    for (int i = addressBytes - 1; i >= 0; --i) pair((address >> (8 * i)) & 0xFF);
    for (size_t i = 0; i < length; ++i) pair(data[i]);
    pair(~sum & 0xFF);
    return line;
}
