#pragma once
// The flash contents as a file: raw binary from address 0, or S-records when
// the name ends in .mot or .srec.

#include <cstdint>
#include <string>

namespace sim {

bool isSRecordName(const std::string &path);
// Sets flash bytes from the file; bytes the file does not give keep their value.
bool loadFlashFile(const std::string &path, uint8_t *flash, uint32_t size, std::string &error);
// Raw: all bytes. S-records: every 32-byte block that holds a programmed (non-0xFF) byte.
bool saveFlashFile(const std::string &path, const uint8_t *flash, uint32_t size, std::string &error);

}  // namespace sim
