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

// What the driver prints for the names that became the data file: a word
// that looks like an option but is none, and several names; only real
// options appear in the advice.
TEST(DataFileWarnings, NameMistakesAndNothingElse) {
    const std::string kNoOption =
        "\" is no option of zolvane (the options are --port=, --baudrate=, -h, -v, -s); it is taken as a "
        "file name.";
    struct WarningCase {
        const char *name;
        std::vector<DataFileName> names;
        std::vector<std::string> warnings;
    };
    const WarningCase cases[] = {
        {"none", {}, {}},
        {"one file", {{"fw.mot", 0}}, {}},
        {"one file from the configuration", {{"fw.mot", 3}}, {}},
        {"the command line overrides the configuration's file", {{"conf.mot", 1}, {"fw.mot", 0}}, {}},
        {"two files",
         {{"a.mot", 0}, {"b.mot", 0}},
         {"warning: \"a.mot\" and \"b.mot\" both name the data file; writing b.mot."}},
        {"a misspelt option with its value",
         {{"--prot=/dev/ttyUSB0", 0}, {"fw.mot", 0}},
         {"warning: \"--prot=/dev/ttyUSB0" + kNoOption,
          "warning: \"--prot=/dev/ttyUSB0\" and \"fw.mot\" both name the data file; writing fw.mot."}},
        {"a short option that does not exist",
         {{"-p", 0}, {"/dev/ttyUSB0", 0}, {"fw.mot", 0}},
         {"warning: \"-p" + kNoOption,
          "warning: \"-p\", \"/dev/ttyUSB0\" and \"fw.mot\" all name the data file; writing fw.mot. Options "
          "take "
          "their value after \"=\", as in --port=/dev/ttyUSB0."}},
        {"the rate after a space",
         {{"--baudrate", 0}, {"9600", 0}, {"fw.mot", 0}},
         {"warning: \"--baudrate" + kNoOption,
          "warning: \"--baudrate\", \"9600\" and \"fw.mot\" all name the data file; writing fw.mot. Options "
          "take "
          "their value after \"=\", as in --baudrate=9600."}},
        {"the port last, without a value",
         {{"fw.mot", 0}, {"--port", 0}},
         {"warning: \"--port" + kNoOption,
          "warning: \"fw.mot\" and \"--port\" both name the data file; writing --port. Options take their "
          "value "
          "after \"=\", as in --port=<value>."}},
        {"a lone file name with an equals sign", {{"port=X", 0}}, {"warning: \"port=X" + kNoOption}},
        {"the configuration's mistakes are named with their lines",
         {{"port=X", 2}, {"fw.mot", 0}},
         {"warning: quorbconf line 2: \"port=X" + kNoOption,
          "warning: \"port=X\" (quorbconf line 2) and \"fw.mot\" both name the data file; writing fw.mot."}},
        {"the configuration's port without \"=\", its value on the next line",
         {{"--port", 1}, {"/dev/ttyUSB0", 2}},
         {"warning: quorbconf line 1: \"--port" + kNoOption,
          "warning: \"--port\" (quorbconf line 1) and \"/dev/ttyUSB0\" (quorbconf line 2) both name the data "
          "file; writing /dev/ttyUSB0. Options take their value after \"=\", as in --port=/dev/ttyUSB0."}},
        {"a value is not taken from the other source",
         {{"--port", 4}, {"fw.mot", 0}},
         {"warning: quorbconf line 4: \"--port" + kNoOption,
          "warning: \"--port\" (quorbconf line 4) and \"fw.mot\" both name the data file; writing fw.mot. "
          "Options "
          "take their value after \"=\", as in --port=<value>."}},
    };
    for (const WarningCase &c : cases) EXPECT_EQ(dataFileWarnings(c.names), c.warnings) << c.name;
}

// The configuration's names and the command line's are told apart by the
// argument that gave them.
TEST(ParseOptions, CountsTheNamesOfEachParse) {
    const char *args[] = {"zolvane", "a.mot", "--port=P", "b.mot"};
    WriterOptions options;
    parseOptions(4, args, options);
    EXPECT_EQ(options.dataFileArguments, (std::vector<int>{1, 3}));
}

}  // namespace
