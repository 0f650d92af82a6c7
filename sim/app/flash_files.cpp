/*
 * Moves a flash picture between the caller's buffer and a file; the name's ending chooses raw
 * bytes or S-records both ways. The buffer must hold `size` bytes. Saved S-records leave out
 * blocks that are all 0xFF and loading leaves such gaps alone, so the picture comes back whole
 * only in a buffer filled with 0xFF.
 */
#include "flash_files.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <vector>

#include "srecord.h"

namespace sim {

namespace {

// Only `text` is lowered, so `tail` must be given in lower case: "X.MOT" then matches ".mot".
bool endsWith(const std::string &text, const std::string &tail) {
    if (text.size() < tail.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - tail.size() + i])) != tail[i])
            return false;
    return true;
}

// Any order and any overlap: the file is a picture of the flash, not a stream.
bool loadSRecords(const std::string &path, uint8_t *flash, uint32_t size, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::string line;
    SRecord record;
    // The increment runs after `continue` too, so blank lines count and an error names the file's
    // own line number.
    for (int number = 1; std::getline(in, line); ++number) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        if (line.empty()) continue;
        const std::string where = path + ":" + std::to_string(number);
        if (!parseLine(record, line)) {
            error = where + ": not an S-record, or a bad length or checksum";
            return false;
        }
        if (!isDataRecord(record)) continue;  // header, count and start records
        if (record.length < 0) {
            error = where + ": record too short";
            return false;
        }
        const uint32_t length = static_cast<uint32_t>(record.length);
        // Subtracting avoids the 32-bit wrap that address + length could suffer. With size 0x40000
        // and address 0x3FFF0, 16 bytes fit and 17 are refused.
        if (record.address > size || length > size - record.address) {
            error = where + ": data outside the flash";
            return false;
        }
        // Copied as each record is read, so a bad line further down returns false with the earlier
        // records already in the flash.
        std::copy(record.data, record.data + length, flash + record.address);
    }
    return true;
}

std::string record(int8_t type, uint32_t address, const uint8_t *data, size_t length) {
    return formatLine(type, address, data, length) + "\n";
}

}  // namespace

bool isSRecordName(const std::string &path) { return endsWith(path, ".mot") || endsWith(path, ".srec"); }

bool loadFlashFile(const std::string &path, uint8_t *flash, uint32_t size, std::string &error) {
    if (isSRecordName(path)) return loadSRecords(path, flash, size, error);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > size) {
        error = path + ": larger than the flash";
        return false;
    }
    std::copy(bytes.begin(), bytes.end(), flash);
    return true;
}

bool saveFlashFile(const std::string &path, const uint8_t *flash, uint32_t size, std::string &error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    if (!isSRecordName(path)) {
        out.write(reinterpret_cast<const char *>(flash), size);
    } else {
        const uint8_t header[] = {'f', 'l', 'a', 's', 'h'};
        out << record(0, 0, header, sizeof header);
        for (uint32_t address = 0; address < size; address += 32) {
            const uint32_t n = std::min<uint32_t>(32, size - address);
            if (std::all_of(flash + address, flash + address + n, [](uint8_t b) { return b == 0xFF; }))
                continue;
            // Type 2 has a 24-bit address, where type 1 stops at 64 KB; type 8 below is its
            // matching end record.
            out << record(2, address, flash + address, n);
        }
        out << record(8, 0, nullptr, 0);
    }
    // Closing flushes what is still buffered, so a write that fails only then, as on a full disk,
    // shows in the test below.
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace sim
