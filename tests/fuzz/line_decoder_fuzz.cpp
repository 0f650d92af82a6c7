// The line decoder against a reference decoder written from the rules of one
// line: both must agree on every input, and the decoder must read no
// character past the line and write no byte past the record's data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "srecord.h"

namespace {

// Only spaces, tabs and CRs may follow the checksum pair of an accepted line.
bool trailerAccepted(std::string_view rest) {
    return rest.find_first_not_of(" \t\r") == std::string_view::npos;
}

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

struct Expected {
    int8_t type = 0;
    int length = 0;
    uint32_t address = 0;
    std::vector<uint8_t> data;
};

// The pairs after "S" and the type: count, address, data, checksum, in that
// order. The checksum is the complement of the sum of the first `count` pairs.
bool referenceDecode(std::string_view line, Expected &out) {
    if (line.size() < 2 || line[0] != 'S') return false;
    out.type = static_cast<int8_t>(static_cast<unsigned char>(line[1]) - '0');
    const int type = out.type;
    const int addressBytes = (type >= 1 && type <= 3) ? type + 1 : (type >= 7 && type <= 9) ? 11 - type : 2;

    std::vector<int> pairs;
    auto pairAt = [&](size_t index) {
        const size_t position = 2 + 2 * index;
        if (position + 1 >= line.size()) return -1;
        const int high = digit(line[position]);
        const int low = digit(line[position + 1]);
        return high < 0 || low < 0 ? -1 : high * 16 + low;
    };
    const int count = pairAt(0);
    if (count < 0) return false;
    out.length = count - addressBytes - 1;
    const size_t needed = 1 + addressBytes + (out.length > 0 ? out.length : 0) + 1;
    for (size_t i = 0; i < needed; ++i) {
        const int value = pairAt(i);
        if (value < 0) return false;
        pairs.push_back(value);
    }
    out.address = 0;
    for (int i = 0; i < addressBytes; ++i)
        out.address = (out.address << 8) | static_cast<uint32_t>(pairs[1 + i]);
    out.data.clear();
    for (int i = 0; i < out.length; ++i)
        out.data.push_back(static_cast<uint8_t>(pairs[1 + addressBytes + i]));
    int sum = 0;
    for (int i = 0; i < count && i < static_cast<int>(needed) - 1; ++i) sum += pairs[i];
    const int checksum = pairs[needed - 1];
    if (checksum != (~sum & 0xFF)) return false;
    return trailerAccepted(line.substr(2 + 2 * needed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    // The fuzzer's copy of the input is exactly `size` bytes long, so a read
    // past the line's end is caught.
    const std::string_view line(reinterpret_cast<const char *>(bytes), size);

    // A record whose every byte is a mark, so that fields the decoder must
    // leave alone can be told apart.
    SRecord record;
    const uint8_t mark = size > 0 ? static_cast<uint8_t>(bytes[size - 1] ^ 0x5A) : 0xA5;
    record.type = static_cast<int8_t>(mark);
    record.length = static_cast<int16_t>(mark);
    record.address = 0x5A5A5A5Au ^ mark;
    std::memset(record.data, mark, sizeof record.data);
    const SRecord before = record;

    Expected expected;
    const bool accepted = parseLine(record, line);
    FUZZ_CHECK(accepted == referenceDecode(line, expected));

    if (line.empty() || line[0] != 'S') {
        // Not a record: nothing of the caller's record is touched.
        FUZZ_CHECK(record.type == before.type && record.length == before.length &&
                   record.address == before.address &&
                   std::memcmp(record.data, before.data, sizeof record.data) == 0);
        return 0;
    }
    if (!accepted) return 0;
    FUZZ_CHECK(record.type == expected.type);
    FUZZ_CHECK(record.length == expected.length);
    FUZZ_CHECK(record.address == expected.address);
    FUZZ_CHECK(record.length <= kSRecordMaxData);
    const int written = record.length > 0 ? record.length : 0;
    for (int i = 0; i < written; ++i) FUZZ_CHECK(record.data[i] == expected.data[i]);
    for (int i = written; i < kSRecordMaxData; ++i) FUZZ_CHECK(record.data[i] == mark);
    return 0;
}
