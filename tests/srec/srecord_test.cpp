#include "srecord.h"
#include "srec_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A well-formed line with its count and checksum.
std::string makeLine(char type, uint32_t address, int addressBytes, const std::vector<uint8_t> &data) {
    return srecLine(type, address, data, addressBytes);
}

TEST(HexValue, DigitsOfBothCasesAndNothingElse) {
    const struct {
        char character;
        int value;
    } cases[] = {
        {'0', 0},  {'9', 9},  {'A', 10}, {'F', 15}, {'a', 10},  {'f', 15},    {'G', -1},    {'g', -1},
        {'/', -1}, {':', -1}, {'@', -1}, {' ', -1}, {'\0', -1}, {'\x80', -1}, {'\xC1', -1},
    };
    for (const auto &c : cases) EXPECT_EQ(hexValue(c.character), c.value) << "character " << int(c.character);
}

TEST(AddressLength, ByType) {
    const int expected[] = {2, 2, 3, 4, 2, 2, 2, 4, 3, 2};
    for (int type = 0; type <= 9; ++type)
        EXPECT_EQ(addressLength(static_cast<int8_t>(type)), expected[type]) << type;
    EXPECT_EQ(addressLength(40), 2);  // 'X' - '0'
    EXPECT_EQ(addressLength(-1), 2);
}

struct GoodLine {
    std::string line;
    int type;
    uint32_t address;
    int length;
    std::vector<uint8_t> data;
};

TEST(ParseLine, AcceptsWellFormedLines) {
    std::vector<uint8_t> longData(252), longData3(250), data200(200);
    for (size_t i = 0; i < longData.size(); ++i) longData[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < longData3.size(); ++i) longData3[i] = static_cast<uint8_t>(i + 3);
    for (size_t i = 0; i < data200.size(); ++i) data200[i] = static_cast<uint8_t>(255 - i);
    const GoodLine cases[] = {
        {"S10510000102E7", 1, 0x1000, 2, {0x01, 0x02}},
        {"S00600004844521B", 0, 0, 3, {'H', 'D', 'R'}},
        {"S30700000400AA55F5", 3, 0x400, 2, {0xAA, 0x55}},
        {"S70500000400F6", 7, 0x400, 0, {}},
        {"S9030000FC", 9, 0, 0, {}},
        {"S30700000400aa55f5", 3, 0x400, 2, {0xAA, 0x55}},  // lower case digits
        {"S10510000102E7\r", 1, 0x1000, 2, {0x01, 0x02}},   // blanks may follow the checksum
        {"S10510000102E7 \t \r", 1, 0x1000, 2, {0x01, 0x02}},
        {makeLine('X', 0x1234, 2, {0x55}), 40, 0x1234, 1, {0x55}},  // non-digit type: a non-data record
        {makeLine('5', 0x0003, 2, {}), 5, 3, 0, {}},
        {makeLine('2', 0x123456, 3, {0x10, 0x20}), 2, 0x123456, 2, {0x10, 0x20}},
        {makeLine('1', 0x1000, 2, longData), 1, 0x1000, 252, longData},        // count 255
        {makeLine('3', 0x00001000, 4, longData3), 3, 0x1000, 250, longData3},  // count 255
        {makeLine('1', 0x0000, 2, data200), 1, 0, 200, data200},
        {"S1021234EB",
         1,
         0x1234,
         -1,
         {}},  // count too short for the address: the sum is the count and one address byte
        {"S1000000FF", 1, 0, -3, {}},  // count 0: empty sum
    };
    std::vector<GoodLine> all(std::begin(cases), std::end(cases));
    // Eight lower-case low digits: counted as 42 to 47 they would shift the sum by
    // exactly 256 and pass the checksum with every byte 0x20 too high.
    std::string lower = makeLine('1', 0x0100, 2, std::vector<uint8_t>(8, 0x0A));
    for (char &ch : lower)
        ch = static_cast<char>(ch == 'S' ? ch : std::tolower(static_cast<unsigned char>(ch)));
    all.push_back({lower, 1, 0x0100, 8, std::vector<uint8_t>(8, 0x0A)});
    for (const GoodLine &c : all) {
        SRecord record;
        ASSERT_TRUE(parseLine(record, c.line)) << c.line;
        EXPECT_EQ(record.type, c.type) << c.line;
        EXPECT_EQ(record.address, c.address) << c.line;
        EXPECT_EQ(record.length, c.length) << c.line;
        EXPECT_EQ(std::vector<uint8_t>(record.data, record.data + c.data.size()), c.data) << c.line;
    }
}

TEST(ParseLine, RejectsMalformedLines) {
    const char *cases[] = {
        "",                 // empty
        " S10510000102E7",  // leading space
        "\tS10510000102E7",
        "s10510000102E7",  // lower-case S
        "S",               // ends before the type
        "S1",              // ends before the count
        "S105",            // ends in the address
        "S1051000",        // ends before the data
        "S10510000102",    // ends before the checksum
        "S10510000102E",   // half a checksum
        "S10510000102E8",  // wrong checksum
        "S1051000010GE7",  // 'G' where a digit is due
        "S105100001 2E7",  // space inside the data
        "S1G510000102E7",  // non-hex count
        "S10510X00102E7",  // non-hex address
        "S10510000102e8",  // lower-case checksum, still wrong
        "S1000000FE",      // count 0 needs checksum 0xFF
        // Read with the letters as the digits 16 and beyond, these would pass the checksum.
        "S1050000010GE8",
        "S10510000102\xE7\x37",
        // Only blanks may follow the checksum pair.
        "S10510000102E7 junk",
        "S10510000102E7S10510020304E1",  // two records run together
        "S1041000AA41FF",                // count one short: a data pair passes as the checksum
        "S10510000102E7\n",
        "S10510000102E7\v",
    };
    for (const char *line : cases) {
        SRecord record;
        EXPECT_FALSE(parseLine(record, line)) << line;
    }
    SRecord record;
    EXPECT_FALSE(parseLine(record, "S10510000102E7" + std::string(1100, ' ') + "S10510020304E1"));
}

TEST(ParseLine, ReadsNoFurtherThanTheLineItself) {
    // The view ends before the checksum although the characters follow in memory.
    const std::string text = "S10510000102E7";
    SRecord record;
    EXPECT_FALSE(parseLine(record, std::string_view(text.data(), text.size() - 2)));
    EXPECT_TRUE(parseLine(record, std::string_view(text.data(), text.size())));
}

TEST(ParseLine, WritesOnlyTheDataBytesOfTheLine) {
    SRecord record;
    std::vector<uint8_t> sixteen(16, 0xEE), four = {1, 2, 3, 4};
    ASSERT_TRUE(parseLine(record, makeLine('1', 0x0000, 2, sixteen)));
    ASSERT_TRUE(parseLine(record, makeLine('1', 0x0010, 2, four)));
    EXPECT_EQ(record.length, 4);
    EXPECT_EQ(record.data[3], 4);
    for (int i = 4; i < 16; ++i) EXPECT_EQ(record.data[i], 0xEE) << i;
    EXPECT_EQ(record.data[16], 0);

    SRecord untouched;
    untouched.type = 5;
    untouched.address = 0x77;
    EXPECT_FALSE(parseLine(untouched, "X10510000102E7"));
    EXPECT_EQ(untouched.type, 5);
    EXPECT_EQ(untouched.address, 0x77u);
}

TEST(FormatLine, WritesWhatParseLineReads) {
    const uint8_t twoBytes[] = {0x01, 0x02}, header[] = {'H', 'D', 'R'}, pair[] = {0xAA, 0x55};
    EXPECT_EQ(formatLine(1, 0x1000, twoBytes, 2), "S10510000102E7");
    EXPECT_EQ(formatLine(0, 0, header, 3), "S00600004844521B");
    EXPECT_EQ(formatLine(3, 0x400, pair, 2), "S30700000400AA55F5");
    EXPECT_EQ(formatLine(9, 0, nullptr, 0), "S9030000FC");
    EXPECT_EQ(formatLine(6, 0x123456, nullptr, 0, 3), "S6041234565F");

    // Every length up to the count's limit, with each address length.
    std::vector<uint8_t> data(252);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 1);
    for (int8_t type : {1, 2, 3}) {
        const size_t longest = 254 - static_cast<size_t>(addressLength(type));
        for (size_t length = 0; length <= longest; ++length) {
            SRecord record;
            const uint32_t address = 0x89ABCDEFu >> (8 * (4 - addressLength(type)));
            ASSERT_TRUE(parseLine(record, formatLine(type, address, data.data(), length)))
                << int(type) << " " << length;
            EXPECT_EQ(record.type, type);
            EXPECT_EQ(record.address, address);
            ASSERT_EQ(record.length, static_cast<int16_t>(length));
            EXPECT_TRUE(std::equal(data.begin(), data.begin() + length, record.data))
                << int(type) << " " << length;
        }
        // One byte more would need a count of 256.
        EXPECT_EQ(formatLine(type, 0, data.data(), longest + 1), "") << int(type);
    }
}

}  // namespace
