// Runs the built zolvane in a scratch directory, with HOME pointing at another
// one, and compares standard output, standard error and exit status exactly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifndef ZOLVANE_BINARY
#error "ZOLVANE_BINARY must name the built zolvane"
#endif

namespace {

struct RunResult {
    std::string out;
    std::string err;
    // Stays -1 if the fork fails or a signal ends the child, a value no exit status can have, so
    // such a run fails the comparison.
    int status = -1;
};

std::string readFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string makeTempDir() {
    char pattern[] = "/tmp/driver_test.XXXXXX";
    return mkdtemp(pattern) ? pattern : "";
}

void writeFile(const std::string &path, const std::string &content) {
    std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str());
    std::ofstream(path, std::ios::binary) << content;
}

// Runs the binary as "zolvane" with args in workDir and HOME=homeDir.
RunResult run(const std::vector<std::string> &args, const std::string &workDir, const std::string &homeDir) {
    // Both files lie beside the home directory, so they are in neither of the two directories that
    // runCase wipes, and the program does not find them in its working directory. The paths must
    // be absolute, because the child changes directory before it opens them.
    const std::string outPath = homeDir + "/../" + "stdout.txt";
    const std::string errPath = homeDir + "/../" + "stderr.txt";
    pid_t child = fork();
    if (child == 0) {
        // Status 127 marks a failure of the set-up itself, so it cannot be mistaken for the 0 or 1
        // that the cases expect.
        if (chdir(workDir.c_str()) != 0) _exit(127);
        setenv("HOME", homeDir.c_str(), 1);
        int in = open("/dev/null", O_RDONLY);
        // O_TRUNC matters because the runs within a test share the same two files; without it the
        // tail of a longer earlier output would remain.
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> argv;
        // Becomes argv[0], which the usage text shows, so the output does not depend on where the
        // binary lies.
        std::string name = "zolvane";
        argv.push_back(name.data());
        // execv takes pointers to non-const char. They point into this copy, which is complete
        // before the first pointer is taken, as a vector that grew afterwards could move its
        // strings.
        std::vector<std::string> copies = args;
        for (std::string &a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(ZOLVANE_BINARY, argv.data());
        // Reached only if execv fails. _exit ends the child without running the exit handlers or
        // flushing the stream buffers it inherited from the test process.
        _exit(127);
    }
    RunResult result;
    int status = 0;
    // waitpid blocks with no time limit, so a zolvane that hangs makes the test hang too.
    // WEXITSTATUS has a meaning only if WIFEXITED holds.
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

// The program name is a parameter because a -h taken from quorbconf prints an empty one. Port and
// baud rate are those in force when -h is met, not the final ones.
std::string usage(const std::string &program, const std::string &port, const std::string &baudrate) {
    return "usage:\n\t" + program +
           " [options] <S-Fromat file>\n\noptions:\n"
           "-h, --help\t\tprint this message.\n-v, --version\t\tprint version message.\n"
           "--port=<PORT>\t\tspecify serial device. (default " +
           port +
           ")\n"
           "--baudrate=<BAUDRATE>\tspecify write baudrate. (default " +
           baudrate + " bps)\n\n";
}

const std::string kVersion = "zolvane " ZOLVANE_VERSION "\n\n";
const std::string kNoDataFile = "no data file.\nTrye 'zolvane --help' for more information.\n";
// Three records: a header, 16 data bytes at address 0000 and an end record. In the second, 13
// (hex) counts 2 address bytes, 16 data bytes and the checksum, 19 in all. The checksum is the
// complement of the low byte of the sum: 13 plus 00 to 0F gives 8B, whose complement is 74.
const std::string kGood = "S00600004844521B\nS1130000000102030405060708090A0B0C0D0E0F74\nS9030000FC\n";
// The line that comes before the open failure's text for ./no-such-port.
const std::string kNoPortReason =
    "zolvane: ./no-such-port: No such file or directory (ls /dev/ttyUSB* /dev/ttyACM* lists the adapters)\n";

using Files = std::vector<std::pair<std::string, std::string>>;  // path relative to its directory, content

struct DriverCase {
    const char *name;
    std::vector<std::string> args;
    Files workFiles;  // in the working directory
    Files homeFiles;  // below HOME
    std::string out;
    std::string err;
    int status;
};

// Each test owns a root directory with work and home below it. run relies on this layout, as it
// puts the captured output into the parent of home.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = makeTempDir();
        // With an empty root_ the two directories would become /work and /home, which runCase
        // deletes, so the test has to stop here.
        ASSERT_FALSE(root_.empty());
        work_ = root_ + "/work";
        home_ = root_ + "/home";
        ASSERT_EQ(std::system(("mkdir -p '" + work_ + "' '" + home_ + "'").c_str()), 0);
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

    // Empties both directories before it writes the case's files, so that a quorbconf left by the
    // previous case cannot affect this one. out, err and status are not looked at here; the caller
    // compares them, which is why some callers leave them blank.
    RunResult runCase(const DriverCase &c) {
        std::system(
            ("rm -rf '" + work_ + "' '" + home_ + "' && mkdir -p '" + work_ + "' '" + home_ + "'").c_str());
        for (const auto &f : c.workFiles) writeFile(work_ + "/" + f.first, f.second);
        for (const auto &f : c.homeFiles) writeFile(home_ + "/" + f.first, f.second);
        return run(c.args, work_, home_);
    }

    std::string root_, work_, home_;
};

// In S10510000102E8 the bytes 05, 10, 00, 01 and 02 add up to 18 (hex), which calls for the
// checksum E7, so E8 is refused as a syntax error. In the decrease case address 0FF0 follows 1000.
// The record at FFFFF000 has a correct checksum but lies outside the flash. A header between
// records does not reset the address check: the return to 0000 after 0020 still fails.
TEST_F(DriverTest, SettingsAndCheckStages) {
    const DriverCase cases[] = {
        {"no arguments, no configuration", {}, {}, {}, kNoDataFile, "", 1},
        {"only options", {"--port=COM2", "-s"}, {}, {}, kNoDataFile, "", 1},
        {"help", {"-h"}, {}, {}, usage("zolvane", "COM1", "115200"), "", 0},
        {"help shows the settings before it",
         {"--port=ttyS1", "--baudrate=9600", "--help"},
         {},
         {},
         usage("zolvane", "ttyS1", "9600"),
         "",
         0},
        {"help before a port option",
         {"-h", "--port=ttyS1"},
         {},
         {},
         usage("zolvane", "COM1", "115200"),
         "",
         0},
        {"version", {"--version"}, {}, {}, kVersion, "", 0},
        {"version before help", {"-v", "-h"}, {}, {}, kVersion, "", 0},
        {"help before version", {"-h", "-v"}, {}, {}, usage("zolvane", "COM1", "115200"), "", 0},
        {"help ends the run before the file is checked",
         {"none.mot", "-h"},
         {},
         {},
         usage("zolvane", "COM1", "115200"),
         "",
         0},
        {"missing data file",
         {"none.mot"},
         {},
         {},
         "fail!\nnone.mot: No such file or directory\n",
         "check none.mot format ... ",
         1},
        {"empty data file name",
         {""},
         {},
         {},
         "fail!\n: No such file or directory\n",
         "check  format ... ",
         1},
        {"syntax error",
         {"bad.mot"},
         {{"bad.mot", "S00600004844521B\nS10510000102E8\n"}},
         {},
         "fail!\nbad.mot: S-format syntax error.\n",
         "check bad.mot format ... ",
         1},
        {"a letter beyond F where a digit is due",
         {"bad.mot"},
         {{"bad.mot", "S1050000010GE8\n"}},
         {},
         "fail!\nbad.mot: S-format syntax error.\n",
         "check bad.mot format ... ",
         1},
        {"address decrease",
         {"dec.mot"},
         {{"dec.mot", "S10510000102E7\nS1050FF00102F8\n"}},
         {},
         "fail!\ndec.mot: S-format address decrease.\n",
         "check dec.mot format ... ",
         1},
        {"data beyond the flash",
         {"ram.mot"},
         {{"ram.mot", "S309FFFFF00001020304FE\n"}},
         {},
         "fail!\nram.mot: S-format address out of flash.\n",
         "check ram.mot format ... ",
         1},
        {"back into a written block after a header",
         {"twice.mot"},
         {{"twice.mot", "S10500000102F7\nS10500200102D7\nS00600004844521B\nS10500000102F7\n"}},
         {},
         "fail!\ntwice.mot: S-format address decrease.\n",
         "check twice.mot format ... ",
         1},
        // Configuration file.
        {"configuration in the working directory",
         {"-h"},
         {{"quorbconf", "--port=ttyUSB0\n--baudrate=57600\n"}},
         {},
         usage("zolvane", "ttyUSB0", "57600"),
         "",
         0},
        {"configuration below HOME",
         {"-h"},
         {},
         {{".quorb/quorbconf", "--port=ttyHOME\n"}},
         usage("zolvane", "ttyHOME", "115200"),
         "",
         0},
        {"the working directory's file wins",
         {"-h"},
         {{"quorbconf", "--port=ttyWORK\n"}},
         {{".quorb/quorbconf", "--port=ttyHOME\n"}},
         usage("zolvane", "ttyWORK", "115200"),
         "",
         0},
        {"command line overrides the file",
         {"--port=ttyCLI", "-h"},
         {{"quorbconf", "--port=ttyWORK\n--baudrate=9600\n"}},
         {},
         usage("zolvane", "ttyCLI", "9600"),
         "",
         0},
        {"help in the file shows an empty program name",
         {"-v"},
         {{"quorbconf", "--port=P\n-h\n"}},
         {},
         usage("", "P", "115200"),
         "",
         0},
        {"version in the file", {"-h"}, {{"quorbconf", "-v\n"}}, {}, kVersion, "", 0},
        {"data file from the file",
         {},
         {{"quorbconf", "conf.mot\n"}},
         {},
         "fail!\nconf.mot: No such file or directory\n",
         "check conf.mot format ... ",
         1},
        {"data file on the command line replaces it",
         {"cli.mot"},
         {{"quorbconf", "conf.mot\n"}},
         {},
         "fail!\ncli.mot: No such file or directory\n",
         "check cli.mot format ... ",
         1},
        {"filters",
         {"-h"},
         {{"quorbconf", "x+ --port=DROPPED\n^$ --port=KEPT\n--baudrate=1 # a comment\n"}},
         {},
         usage("zolvane", "KEPT", "115200"),
         "",
         0},
        {"invalid filter",
         {"-h"},
         {{"quorbconf", "--port=P\n(win --port=Q\n"}},
         {},
         ".//quorbconf: filter '(win' is not a valid regular expression.\n",
         "",
         1},
        {"invalid filter after a help line",
         {"x.mot"},
         {{"quorbconf", "-h\n[ x\n"}},
         {},
         ".//quorbconf: filter '[' is not a valid regular expression.\n",
         "",
         1},
        {"invalid filter below HOME",
         {},
         {},
         {{".quorb/quorbconf", "*x data.mot\n"}},
         "HOME/.quorb//quorbconf: filter '*x' is not a valid regular expression.\n",
         "",
         1},
        {"a line past the length limit",
         {"-h"},
         {{"quorbconf", "--port=P\n" + std::string(4097, 'x') + "\n"}},
         {},
         ".//quorbconf: line 2 is longer than 4096 characters.\n",
         "",
         1},
        {"a NUL byte",
         {"-h"},
         {{"quorbconf", std::string("--port=P\0Q\n", 11)}},
         {},
         ".//quorbconf: line 1 holds a NUL byte.\n",
         "",
         1},
        // Data files the check refuses at once, before anything is opened.
        {"endless input",
         {"/dev/zero"},
         {},
         {},
         "fail!\n/dev/zero: S-format syntax error.\n",
         "check /dev/zero format ... ",
         1},
        {"records run together",
         {"joined.mot"},
         {{"joined.mot", "S10510000102E7S10510020304E1\n"}},
         {},
         "fail!\njoined.mot: S-format syntax error.\n",
         "check joined.mot format ... ",
         1},
    };
    for (const DriverCase &c : cases) {
        RunResult r = runCase(c);
        std::string expectedOut = c.out;
        size_t home = expectedOut.find("HOME/");
        // The table writes HOME for a directory whose name is made at run time. Just the four
        // letters at the very start are replaced, so "HOME/.quorb//quorbconf" becomes the home
        // path followed by "/.quorb//quorbconf".
        if (home == 0) expectedOut.replace(0, 4, home_);
        EXPECT_EQ(r.out, expectedOut) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
    }
}

// A quorbconf that is no regular file is passed over like an unreadable one.
TEST_F(DriverTest, SpecialFilesNamedQuorbconf) {
    // The FIFO has no writer, so a blocking open for reading would not return, and /dev/zero has
    // no end. A usage text with ttyHOME proves that the search went on to the file below HOME.
    const char *makers[] = {"mkfifo quorbconf", "ln -s /dev/zero quorbconf", "mkdir quorbconf"};
    for (const char *maker : makers) {
        const DriverCase c = {maker,
                              {"-h"},
                              {},
                              {{".quorb/quorbconf", "--port=ttyHOME\n"}},
                              usage("zolvane", "ttyHOME", "115200"),
                              "",
                              0};
        // runCase cannot be used, as it wipes the directories and writes just regular files. Its
        // steps are repeated here so that the special file can be made in between.
        std::system(
            ("rm -rf '" + work_ + "' '" + home_ + "' && mkdir -p '" + work_ + "' '" + home_ + "'").c_str());
        ASSERT_EQ(std::system(("cd '" + work_ + "' && " + maker).c_str()), 0);
        for (const auto &f : c.homeFiles) writeFile(home_ + "/" + f.first, f.second);
        const RunResult r = run(c.args, work_, home_);
        EXPECT_EQ(r.out, c.out) << maker;
        EXPECT_EQ(r.err, c.err) << maker;
        EXPECT_EQ(r.status, c.status) << maker;
    }
}

TEST_F(DriverTest, ConnectStage) {
    // Ports that cannot exist: a test must never open a real serial device,
    // so none of these uses the default port.
    const char *kNoPort = "./no-such-port";
    const struct {
        const char *name;
        std::vector<std::string> args;
        Files files;
    } cases[] = {
        {"port on the command line", {"--port=./no-such-port", "good.mot"}, {{"good.mot", kGood}}},
        {"port and file from the configuration",
         {},
         {{"good.mot", kGood}, {"quorbconf", "good.mot\n--port=./no-such-port\n--baudrate=9600\n"}}},
        {"command line port replaces the configuration's",
         {"--port=./no-such-port"},
         {{"good.mot", kGood}, {"quorbconf", "good.mot\n--port=COM1\n"}}},
    };
    for (const auto &c : cases) {
        RunResult r = runCase({c.name, c.args, c.files, {}, "", "", 1});
        EXPECT_EQ(r.out, std::string("port(") + kNoPort + ") open failed\n : device is " + kNoPort + ".\n")
            << c.name;
        EXPECT_EQ(r.err, "check good.mot format ... O.K.\n" + kNoPortReason) << c.name;
        EXPECT_EQ(r.status, 1) << c.name;
    }

    // A directory named as the port.
    const RunResult r = runCase({"", {"--port=./", "good.mot"}, {{"good.mot", kGood}}, {}, "", "", 1});
    EXPECT_EQ(r.out, "port(./) open failed\n : device is ./.\n");
    EXPECT_EQ(r.err, "check good.mot format ... O.K.\nzolvane: ./: Is a directory (not a serial port)\n");
}

// Warnings go to standard error only and change no status: the runs end at
// the port that cannot be opened, as they would without them.
TEST_F(DriverTest, WarningsOfMistakesThatWouldPassInSilence) {
    const std::string kConnectFailed = "port(./no-such-port) open failed\n : device is ./no-such-port.\n";
    const std::string kChecked = "check good.mot format ... O.K.\n";
    const std::string kNoEnd = "warning: no end record; the file may be cut short.\n";
    const std::string kNoData = "warning: no data records; the chip will only be erased.\n";
    const std::string kCutShort = "S1130000000102030405060708090A0B0C0D0E0F74\n";
    const std::string kPort = "--port=./no-such-port";
    const std::string kNoOption =
        "\" is no option of zolvane (the options are --port=, --baudrate=, -h, -v, -s); it is taken as a "
        "file "
        "name.\n";
    const DriverCase cases[] = {
        {"two data files",
         {kPort, "a.mot", "good.mot"},
         {{"good.mot", kGood}},
         {},
         kConnectFailed,
         "warning: \"a.mot\" and \"good.mot\" both name the data file; writing good.mot.\n" + kChecked +
             kNoPortReason,
         1},
        {"an option's value after a space",
         {kPort, "--baudrate", "9600", "good.mot"},
         {{"good.mot", kGood}},
         {},
         kConnectFailed,
         "warning: \"--baudrate" + kNoOption +
             "warning: \"--baudrate\", \"9600\" and \"good.mot\" all name the data file; writing good.mot. "
             "Options take their value after \"=\", as in --baudrate=9600.\n" +
             kChecked + kNoPortReason,
         1},
        {"an option last, without its value",
         {kPort, "good.mot", "--port"},
         {},
         {},
         "fail!\n--port: No such file or directory\n",
         "warning: \"--port" + kNoOption +
             "warning: \"good.mot\" and \"--port\" both name the data file; writing --port. Options take "
             "their "
             "value after \"=\", as in --port=<value>.\ncheck --port format ... ",
         1},
        {"the warning comes before a check that fails",
         {kPort, "good.mot", "bad.mot"},
         {{"good.mot", kGood}, {"bad.mot", "S10510000102E8\n"}},
         {},
         "fail!\nbad.mot: S-format syntax error.\n",
         "warning: \"good.mot\" and \"bad.mot\" both name the data file; writing bad.mot.\n"
         "check bad.mot format ... ",
         1},
        {"a name in the configuration file and one on the command line",
         {"good.mot"},
         {{"good.mot", kGood}, {"quorbconf", "conf.mot\n" + kPort + "\n"}},
         {},
         kConnectFailed,
         kChecked + kNoPortReason,
         1},
        {"a misspelt option in the configuration file, and a file on the command line",
         {"good.mot"},
         {{"good.mot", kGood}, {"quorbconf", kPort + "\n--prot=/dev/ttyUSB0\n"}},
         {},
         kConnectFailed,
         "warning: quorbconf line 2: \"--prot=/dev/ttyUSB0" + kNoOption +
             "warning: \"--prot=/dev/ttyUSB0\" (quorbconf line 2) and \"good.mot\" both name the data file; "
             "writing good.mot.\n" +
             kChecked + kNoPortReason,
         1},
        {"a count record at the end, as srec_cat writes without an execution address",
         {kPort, "good.mot"},
         {{"good.mot", kCutShort + "S5030001FB\n"}},
         {},
         kConnectFailed,
         kChecked + kNoPortReason,
         1},
        {"no end record",
         {kPort, "good.mot"},
         {{"good.mot", kCutShort}},
         {},
         kConnectFailed,
         kChecked + kNoEnd + kNoPortReason,
         1},
        {"no data records",
         {kPort, "good.mot"},
         {{"good.mot", "S00600004844521B\nS9030000FC\n"}},
         {},
         kConnectFailed,
         kChecked + kNoData + kNoPortReason,
         1},
        {"only an empty data record",
         {kPort, "good.mot"},
         {{"good.mot", "S1030000FC\n"}},
         {},
         kConnectFailed,
         kChecked + kNoData + kNoPortReason,
         1},
        {"an empty file",
         {kPort, "good.mot"},
         {{"good.mot", ""}},
         {},
         kConnectFailed,
         kChecked + kNoData + kNoPortReason,
         1},
    };
    for (const DriverCase &c : cases) {
        const RunResult r = runCase(c);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
    }
}

// "zolvane fw.mot --port /dev/ttyUSB0" names the port as the data file: the
// check fails at once instead of reading the port for ever.
TEST_F(DriverTest, ATerminalAsTheDataFileFailsTheCheckAtOnce) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string tty = ptsname(master);
    const RunResult r = runCase({"", {"good.mot", "--port", tty}, {{"good.mot", kGood}}, {}, "", "", 1});
    close(master);
    EXPECT_EQ(r.out, "fail!\n" + tty + ": S-format file is a terminal device.\n");
    EXPECT_EQ(r.err,
              "warning: \"--port\" is no option of zolvane (the options are --port=, --baudrate=, -h, -v, "
              "-s); it is taken as a file name.\nwarning: \"good.mot\", \"--port\" and \"" +
                  tty + "\" all name the data file; writing " + tty +
                  ". Options take their value after \"=\", as in --port=" + tty + ".\ncheck " + tty +
                  " format ... ");
    EXPECT_EQ(r.status, 1);
}

}  // namespace
