#include "config_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct FilterCase {
    std::string line;
    bool accepted;
    std::string argument;       // when accepted
    std::string invalidFilter;  // when the filter is no valid expression
};

TEST(FilterConfigLine, DecidesLineByLine) {
    const FilterCase cases[] = {
        {"", false, "", ""},
        {"# comment", false, "", ""},
        {"#--port=COM2", false, "", ""},
        {"   ", false, "", ""},
        {"\t\r", false, "", ""},
        {"--port=COM2", true, "--port=COM2", ""},
        {"  --port=COM2 \r", true, "--port=COM2", ""},
        {"  #word", true, "#word", ""},             // indented comment of one word
        {"--port=COM2 # the port", false, "", ""},  // the option becomes a filter that needs a character
        {".* --port=COM2", true, "--port=COM2", ""},
        {"^$\t--baudrate=9600 ignored words", true, "--baudrate=9600", ""},
        {"a? data.mot", true, "data.mot", ""},
        {"(x|) -h", true, "-h", ""},
        {"^ x", true, "x", ""},
        {"\\b x", false, "", ""},
        {"a -v", false, "", ""},
        {"a+ -v", false, "", ""},
        {"A* x", true, "x", ""},
        {"( x", false, "", "("},
        {"[a-  x", false, "", "[a-"},
        {"*a x", false, "", "*a"},
        {"a{2,1} x", false, "", "a{2,1}"},
    };
    for (const FilterCase &c : cases) {
        std::string line = c.line;
        std::string invalid;
        EXPECT_EQ(filterConfigLine(line, &invalid), c.accepted) << '"' << c.line << '"';
        if (c.accepted) {
            EXPECT_EQ(line, c.argument) << '"' << c.line << '"';
        }
        EXPECT_EQ(invalid, c.invalidFilter) << '"' << c.line << '"';
        // Without a place for the filter's text, nothing else changes.
        line = c.line;
        EXPECT_EQ(filterConfigLine(line), c.accepted) << '"' << c.line << '"';
    }
}

// Faults of the line itself, and filters whose verdict must stay what it is.
TEST(FilterConfigLine, NamesFaultsOfTheLine) {
    std::string aQuestion;
    for (int i = 0; i < 150000; ++i) aQuestion += "a?";
    const std::string deepNesting = std::string(2000, '(') + std::string(2000, ')');
    const struct {
        std::string line;
        bool accepted;
        ConfigLineFault::Kind kind;
        std::string filter, reason;
    } cases[] = {
        {std::string("--port=CO\0M", 11), false, ConfigLineFault::NulByte, "", ""},
        {std::string("a\0 --port=X", 11), false, ConfigLineFault::NulByte, "", ""},
        {std::string("# a comment \0", 14), false, ConfigLineFault::NulByte, "", ""},
        {"(win x", false, ConfigLineFault::InvalidFilter, "(win", ""},
        // Valid, but the matcher runs out of room for it.
        {aQuestion + " x", false, ConfigLineFault::MatchFailed, aQuestion,
         "Ran out of stack space trying to match the regular expression."},
        {"(a*)*b x", false, ConfigLineFault::None, "", ""},
        {"(a*)* x", true, ConfigLineFault::None, "", ""},
        {deepNesting + " x", false, ConfigLineFault::InvalidFilter, deepNesting, ""},
        {"(?R) x", false, ConfigLineFault::InvalidFilter, "(?R)", ""},
        {"(a|(?1)b) x", false, ConfigLineFault::None, "", ""},
        {"(a?(?1)?) x", true, ConfigLineFault::None, "", ""},
    };
    for (const auto &c : cases) {
        const std::string shown = c.line.substr(0, 40);
        std::string line = c.line;
        ConfigLineFault fault;
        fault.kind = ConfigLineFault::MatchFailed;  // every call starts afresh
        EXPECT_EQ(filterConfigLine(line, fault), c.accepted) << shown;
        EXPECT_EQ(fault.kind, c.kind) << shown;
        EXPECT_EQ(fault.filter, c.filter) << shown;
        EXPECT_EQ(fault.reason, c.reason) << shown;
        if (c.accepted) {
            EXPECT_EQ(line, "x") << shown;
        }
    }
}

class ConfigDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/config_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const char *home = std::getenv("HOME");
        hadHome_ = home != nullptr;
        if (home) oldHome_ = home;
    }
    void TearDown() override {
        if (hadHome_)
            setenv("HOME", oldHome_.c_str(), 1);
        else
            unsetenv("HOME");
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string write(const std::string &relative, const std::string &content) {
        std::string path = dir_ + "/" + relative;
        std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::vector<std::string> load(const std::string &content, bool expectedResult = true) {
        ConfigArgs args;
        EXPECT_EQ(args.load(write("quorbconf", content)), expectedResult);
        return std::vector<std::string>(args.argv, args.argv + args.argc);
    }
    std::string dir_;
    bool hadHome_ = false;
    std::string oldHome_;
};

TEST_F(ConfigDirTest, LoadKeepsOrderAndMergesKeys) {
    using Entries = std::vector<std::string>;
    const struct {
        std::string content;
        Entries entries;
    } cases[] = {
        {"", {""}},
        {"# only\n#comments\n\n", {""}},
        {"--port=COM2\ndata.mot\n--port=COM3\n", {"", "--port=COM3", "data.mot"}},
        {"a.mot\nb.mot\n", {"", "a.mot", "b.mot"}},
        {"--port=COM2\n--PORT=COM3\n", {"", "--port=COM2", "--PORT=COM3"}},
        {"--baudrate=9600\r\n--port=x\r\n--baudrate=38400\r\nlast",
         {"", "--baudrate=38400", "--port=x", "last"}},
        {"k=1\nk=\nk=2=3\n", {"", "k=2=3"}},
        {"a+ --port=COM5\n.* --port=COM6\n", {"", "--port=COM6"}},
    };
    for (const auto &c : cases) EXPECT_EQ(load(c.content), c.entries) << c.content;
}

TEST_F(ConfigDirTest, LoadFailures) {
    ConfigArgs missing;
    EXPECT_FALSE(missing.load(dir_ + "/none"));
    EXPECT_EQ(missing.argc, 0);
    EXPECT_EQ(missing.invalidFilter(), nullptr);

    ConfigArgs broken;
    EXPECT_FALSE(broken.load(write("quorbconf", "--port=COM2\n(unclosed --port=COM3\n[also x\n")));
    EXPECT_EQ(broken.argc, 0);
    ASSERT_NE(broken.invalidFilter(), nullptr);
    EXPECT_STREQ(broken.invalidFilter(), "(unclosed");

    ConfigArgs good;
    EXPECT_TRUE(good.load(write("quorbconf", "x\n")));
    EXPECT_EQ(good.invalidFilter(), nullptr);
    EXPECT_EQ(good.fault(), nullptr);
}

// A line that cannot be used stops the reading with one line naming the file.
TEST_F(ConfigDirTest, LoadStopsAtFaultsAndLimits) {
    const std::string longFilter = "(" + std::string(99, 'x');
    const std::string atLimit(kConfigLineMaxLength, 'x');
    std::string fileAtLimit;  // lines of 1023 characters and a line feed
    while (fileAtLimit.size() < kConfigFileMaxSize) fileAtLimit += std::string(1023, 'y') + "\n";
    ASSERT_EQ(fileAtLimit.size(), kConfigFileMaxSize);
    const struct {
        const char *name;
        std::string content;
        const char *fault;
        size_t entries;
    } cases[] = {
        {"a line at the length limit", "a\n" + atLimit + "\n", nullptr, 3},
        {"a line past it", "a\n" + atLimit + "x\n", "line 2 is longer than 4096 characters.", 0},
        {"the last line past it, without line end", "a\n" + atLimit + "x",
         "line 2 is longer than 4096 characters.", 0},
        {"a file at the size limit", fileAtLimit, nullptr, 1025},
        {"one byte more", fileAtLimit + "z", "the file is larger than 1 MiB (at line 1025).", 0},
        {"one byte more in its last line", fileAtLimit.substr(0, kConfigFileMaxSize - 1) + "zz",
         "the file is larger than 1 MiB (at line 1024).", 0},
        {"a NUL byte", std::string("a\nb\n--port=CO\0M1\n", 17), "line 3 holds a NUL byte.", 0},
        {"a long invalid filter is quoted in part", longFilter + " x\n",
         "filter '(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...' is not a valid regular "
         "expression.",
         0},
    };
    for (const auto &c : cases) {
        ConfigArgs args;
        const std::string path = write("quorbconf", c.content);
        EXPECT_EQ(args.load(path), c.fault == nullptr) << c.name;
        if (c.fault) {
            ASSERT_NE(args.fault(), nullptr) << c.name;
            EXPECT_EQ(std::string(args.fault()), path + ": " + c.fault) << c.name;
        } else {
            EXPECT_EQ(args.fault(), nullptr) << c.name;
        }
        EXPECT_EQ(static_cast<size_t>(args.argc), c.entries) << c.name;
    }
}

// Only a regular file is read: a FIFO would block, a device never ends.
TEST_F(ConfigDirTest, OnlyARegularFileIsTaken) {
    const std::string home = dir_ + "/home";
    setenv("HOME", home.c_str(), 1);
    write("home/.quorb/quorbconf", "--port=HOME\n");
    const std::string fifoDir = dir_ + "/fifo", linkDir = dir_ + "/link", dirDir = dir_ + "/dir";
    ASSERT_EQ(
        std::system(("mkdir -p '" + fifoDir + "' '" + linkDir + "' '" + dirDir + "/quorbconf'").c_str()), 0);
    ASSERT_EQ(mkfifo((fifoDir + "/quorbconf").c_str(), 0666), 0);
    ASSERT_EQ(symlink("/dev/zero", (linkDir + "/quorbconf").c_str()), 0);
    for (const std::string &dir : {fifoDir, linkDir, dirDir}) {
        std::string found;
        EXPECT_TRUE(findConfigFile({dir + "/", "~/.quorb/"}, found)) << dir;
        EXPECT_EQ(found, home + "/.quorb//quorbconf") << dir;
        ConfigArgs args;
        EXPECT_FALSE(args.load(dir + "/quorbconf")) << dir;
        EXPECT_EQ(args.argc, 0) << dir;
        EXPECT_EQ(args.fault(), nullptr) << dir;
    }
}

TEST_F(ConfigDirTest, FindConfigFileSearchesInOrder) {
    std::string home = dir_ + "/home";
    setenv("HOME", home.c_str(), 1);
    std::string found = "unchanged";
    EXPECT_FALSE(findConfigFile({dir_ + "/a/", "~/.quorb/"}, found));
    EXPECT_EQ(found, "unchanged");

    write("home/.quorb/quorbconf", "");
    EXPECT_TRUE(findConfigFile({dir_ + "/a/", "~/.quorb/"}, found));
    EXPECT_EQ(found, home + "/.quorb//quorbconf");

    write("a/quorbconf", "");
    EXPECT_TRUE(findConfigFile({dir_ + "/a/", "~/.quorb/"}, found));
    EXPECT_EQ(found, dir_ + "/a//quorbconf");

    // Only the first "~/" is expanded, and only with HOME set.
    write("home/x~/quorbconf", "");
    EXPECT_TRUE(findConfigFile({"~/x~/"}, found));
    EXPECT_EQ(found, home + "/x~//quorbconf");
    unsetenv("HOME");
    EXPECT_FALSE(findConfigFile({"~/.quorb/"}, found));
}

TEST_F(ConfigDirTest, FindConfigFileRelativeToTheWorkingDirectory) {
    char *old = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    unsetenv("HOME");
    std::string found;
    EXPECT_FALSE(findConfigFile({}, found));
    write("~/.quorb/quorbconf", "");  // taken literally without HOME
    EXPECT_TRUE(findConfigFile({"./", "~/.quorb/"}, found));
    EXPECT_EQ(found, "~/.quorb//quorbconf");
    write("quorbconf", "");
    EXPECT_TRUE(findConfigFile({}, found));
    EXPECT_EQ(found, "./quorbconf");
    EXPECT_TRUE(findConfigFile({"./", "~/.quorb/"}, found));
    EXPECT_EQ(found, ".//quorbconf");
    ASSERT_EQ(chdir(old), 0);
    free(old);
}

TEST_F(ConfigDirTest, ReadOnlyFileIsPassedOver) {
    std::string home = dir_ + "/home";
    std::string readOnly = write("a/quorbconf", "");
    std::string writable = write("home/.quorb/quorbconf", "");
    chmod(readOnly.c_str(), 0444);
    chmod(writable.c_str(), 0666);
    std::system(("chmod -R a+rwX '" + dir_ + "/a' '" + home + "'; chmod a+rx '" + dir_ + "'").c_str());
    chmod(readOnly.c_str(), 0444);
    // Root passes every access test: the search then runs as an unprivileged user.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        setenv("HOME", home.c_str(), 1);
        std::string found;
        bool ok = findConfigFile({dir_ + "/a/", "~/.quorb/"}, found);
        _exit(ok && found == home + "/.quorb//quorbconf" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
