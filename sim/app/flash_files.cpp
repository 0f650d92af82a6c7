#include "flash_files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace sim {

namespace {

bool endsWith(const std::string &text, const std::string &tail) {
    if (text.size() < tail.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - tail.size() + i])) != tail[i]) return false;
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool loadSRecords(const std::string &path, uint8_t *flash, uint32_t size, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        if (line.empty()) continue;
        const std::string where = path + ":" + std::to_string(number);
        if (line.size() < 4 || line[0] != 'S' || line.size() % 2) {
            error = where + ": not an S-record";
            return false;
        }
        std::vector<uint8_t> bytes;
        for (size_t i = 2; i < line.size(); i += 2) {
            int hi = hexValue(line[i]), lo = hexValue(line[i + 1]);
            if (hi < 0 || lo < 0) {
                error = where + ": not an S-record";
                return false;
            }
            bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
        }
        unsigned sum = 0;
        for (uint8_t b : bytes) sum += b;
        if (bytes[0] + 1u != bytes.size() || (sum & 0xFF) != 0xFF) {
            error = where + ": bad length or checksum";
            return false;
        }
        const char type = line[1];
        const unsigned addressBytes = type == '1' ? 2 : type == '2' ? 3 : type == '3' ? 4 : 0;
        if (addressBytes == 0) continue;   // header, count and start records
        if (bytes.size() < 2 + addressBytes) {
            error = where + ": record too short";
            return false;
        }
        uint32_t address = 0;
        for (unsigned i = 0; i < addressBytes; ++i) address = (address << 8) | bytes[1 + i];
        const size_t dataBegin = 1 + addressBytes, dataEnd = bytes.size() - 1;
        if (address > size || dataEnd - dataBegin > size - address) {
            error = where + ": data outside the flash";
            return false;
        }
        std::copy(bytes.begin() + dataBegin, bytes.begin() + dataEnd, flash + address);
    }
    return true;
}

std::string record(char type, uint32_t address, unsigned addressBytes, const uint8_t *data, size_t n) {
    std::vector<uint8_t> bytes;
    bytes.push_back(static_cast<uint8_t>(addressBytes + n + 1));
    for (unsigned i = addressBytes; i-- > 0;) bytes.push_back(static_cast<uint8_t>(address >> (8 * i)));
    bytes.insert(bytes.end(), data, data + n);
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    bytes.push_back(static_cast<uint8_t>(~sum));
    std::string text = std::string("S") + type;
    char hex[3];
    for (uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        text += hex;
    }
    return text + "\n";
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
        out << record('0', 0, 2, header, sizeof header);
        for (uint32_t address = 0; address < size; address += 32) {
            const uint32_t n = std::min<uint32_t>(32, size - address);
            if (std::all_of(flash + address, flash + address + n, [](uint8_t b) { return b == 0xFF; })) continue;
            out << record('2', address, 3, flash + address, n);
        }
        out << record('8', 0, 3, nullptr, 0);
    }
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace sim
