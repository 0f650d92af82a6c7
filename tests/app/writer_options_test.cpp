/*
 * Checks how parseOptions turns an argument list into port, baud rate and data file. A table feeds
 * single command lines to fresh WriterOptions objects; two more tests call the function repeatedly
 * on one object, where a later call overrides what it names and keeps the rest. The data file and
 * the rate as written are pointers into the arguments, so these have to outlive the options.
 */
#include "writer_options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct OptionsCase {
    std::vector<const char *> args;  // element 0 is the program name
    const char *dataFile;            // null: none
    std::string port;
    int32_t baudrate;
};

TEST(ParseOptions, AppliesEachElement) {
    // The rate is read as strtol does it: leading blanks are skipped, reading stops at the first
    // character that does not fit, and no digits give 0. Values beyond 32 bits stick at the
    // nearest limit, as 4294976896 cut to 32 bits would pass for 9600. A word that is no known
    // option, even "--port" without "=", becomes the data file, and the last one wins.
    const OptionsCase cases[] = {
        {{"zolvane"}, nullptr, "COM1", 115200},
        {{"zolvane", "a.mot"}, "a.mot", "COM1", 115200},
        {{"zolvane", "a.mot", "b.mot"}, "b.mot", "COM1", 115200},
        {{"zolvane", "--port=COM7", "--baudrate=9600", "x"}, "x", "COM7", 9600},
        {{"zolvane", "--port="}, nullptr, "", 115200},
        {{"zolvane", "--port", "COM3"}, "COM3", "COM1", 115200},  // no "=": both become the data file
        {{"zolvane", "--port=A", "--port=B"}, nullptr, "B", 115200},
        {{"zolvane", "--baudrate=38400bps"}, nullptr, "COM1", 38400},
        {{"zolvane", "--baudrate= \t57600"}, nullptr, "COM1", 57600},
        {{"zolvane", "--baudrate=fast"}, nullptr, "COM1", 0},
        {{"zolvane", "--baudrate="}, nullptr, "COM1", 0},
        {{"zolvane", "--baudrate=-9600"}, nullptr, "COM1", -9600},
        {{"zolvane", "--baudrate=+19200"}, nullptr, "COM1", 19200},
        // Beyond 32 bits the value stays out of reach of every rate instead of wrapping.
        {{"zolvane", "--baudrate=99999999999999999999"}, nullptr, "COM1", INT32_MAX},
        {{"zolvane", "--baudrate=4294976896"}, nullptr, "COM1", INT32_MAX},  // 2^32 + 9600
        {{"zolvane", "--baudrate=-4294967296"}, nullptr, "COM1", INT32_MIN},
        {{"zolvane", "-s", "--simulator", "f"}, "f", "COM1", 115200},
        {{"zolvane", "f", "-s"}, "f", "COM1", 115200},
        {{"zolvane", "-sx"}, "-sx", "COM1", 115200},
        {{"zolvane", "-H"}, "-H", "COM1", 115200},
        {{"zolvane", "--helpme"}, "--helpme", "COM1", 115200},
        {{"zolvane", "-V"}, "-V", "COM1", 115200},
        {{"zolvane", "--PORT=X"}, "--PORT=X", "COM1", 115200},
        {{"zolvane", ""}, "", "COM1", 115200},
    };
    for (const OptionsCase &c : cases) {
        WriterOptions options;
        parseOptions(static_cast<int>(c.args.size()), c.args.data(), options);
        std::string name = c.args.size() > 1 ? c.args[1] : "(none)";
        if (c.dataFile) {
            ASSERT_NE(options.dataFile, nullptr) << name;
            EXPECT_STREQ(options.dataFile, c.dataFile) << name;
            bool pointsIntoArgs = false;  // refers to the argument itself, not to a copy
            for (const char *a : c.args) pointsIntoArgs = pointsIntoArgs || a == options.dataFile;
            EXPECT_TRUE(pointsIntoArgs) << name;
        } else {
            EXPECT_EQ(options.dataFile, nullptr) << name;
        }
        EXPECT_EQ(options.port, c.port) << name;
        EXPECT_EQ(options.baudrate, c.baudrate) << name;
    }
}

TEST(ParseOptions, KeepsTheRateAsWritten) {
    const char *args[] = {"zolvane", "--baudrate=-1", "--port=P", "--baudrate= 99999999999999999999x"};
    WriterOptions options;
    EXPECT_EQ(options.baudrateText, nullptr);
    parseOptions(2, args, options);
    // "--baudrate=" has 11 characters, so this is the address right behind the "=", not a copy.
    EXPECT_EQ(options.baudrateText, args[1] + 11);
    parseOptions(4, args, options);
    EXPECT_STREQ(options.baudrateText, " 99999999999999999999x");
    EXPECT_EQ(options.baudrate, INT32_MAX);
}

TEST(ParseOptions, ReadsNothingBeyondArgc) {
    // The first call passes an argc of 2, so -h lies past the end and must have no effect.
    const char *args[] = {"zolvane", "a.mot", "-h"};
    WriterOptions options;
    parseOptions(2, args, options);
    EXPECT_STREQ(options.dataFile, "a.mot");
    // An empty list, even with a null array, and a lone program name both leave the earlier data
    // file in place.
    parseOptions(0, nullptr, options);
    parseOptions(1, args, options);
    EXPECT_STREQ(options.dataFile, "a.mot");
}

}  // namespace
