#pragma once
// Decoding and writing of one Motorola S-record line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Largest data field of a valid record: count 255 minus a two-byte address and the checksum.
constexpr int kSRecordMaxData = 252;

// One decoded S-record line.
struct SRecord {
    int8_t type = 0;     // the character after 'S' minus '0' (S1 gives 1)
    int16_t length = 0;  // data bytes; negative when the count is shorter than address + checksum
    uint32_t address = 0;
    uint8_t data[kSRecordMaxData] = {};
};

// Records of types 1, 2 and 3 carry data; the others (header, count, end) do not.
inline bool isDataRecord(const SRecord &record) { return record.type >= 1 && record.type <= 3; }

// Value of one hexadecimal digit ('0'-'9', 'A'-'F', 'a'-'f'), or -1 for any other character.
int hexValue(char character);

// Address bytes of a record type: 2, 3 or 4.
int addressLength(int8_t type);

// Decodes one line (without its line end) into record. True when the line is
// well formed, its checksum matches and nothing but spaces, tabs and carriage
// returns follows the checksum.
bool parseLine(SRecord &record, std::string_view line);

// One well-formed line without its line end: 'S', the character '0' + type,
// then count, addressBytes bytes of address, the data and the checksum, as
// upper-case pairs. Empty when the count would pass 255.
std::string formatLine(int8_t type, uint32_t address, const uint8_t *data, size_t length, int addressBytes);
// The same with the address length of the type.
inline std::string formatLine(int8_t type, uint32_t address, const uint8_t *data, size_t length) {
    return formatLine(type, address, data, length, addressLength(type));
}
