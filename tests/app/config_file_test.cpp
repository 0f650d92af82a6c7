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

class ConfigDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X in place, so the pattern has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/config_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const char *home = std::getenv("HOME");
        // Kept apart from the value because TearDown must unset a HOME that was not there, but set
        // one that was empty.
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
    // Copies the arguments into strings because args, which holds argv, is gone on return. Element
    // 0 stays in the result, so a file that gives nothing yields {""}.
    std::vector<std::string> load(const std::string &content, bool expectedResult = true) {
        ConfigArgs args;
        EXPECT_EQ(args.load(write("quorbconf", content)), expectedResult);
        return std::vector<std::string>(args.argv, args.argv + args.argc);
    }
    // The arguments of a file, or its fault without the file's name.
    struct Loaded {
        std::vector<std::string> arguments;  // without element 0
        std::string fault;
    };
    // Cuts the leading "<path>: " off the fault, the 2 standing for the colon and the space, so
    // the tables need not know the scratch directory's name.
    Loaded loadWithFault(const std::string &content) {
        ConfigArgs args;
        const std::string path = write("quorbconf", content);
        const bool loaded = args.load(path);
        Loaded result;
        if (args.argc > 0) result.arguments.assign(args.argv + 1, args.argv + args.argc);
        if (args.fault()) result.fault = std::string(args.fault()).substr(path.size() + 2);
        // For a file that can be read, load returns false exactly when there is a fault. A missing
        // file breaks this pairing, as LoadFailures shows.
        EXPECT_EQ(loaded, args.fault() == nullptr) << content.substr(0, 40);
        return result;
    }
    std::string dir_;
    bool hadHome_ = false;
    std::string oldHome_;
};

// One line each: what it gives, or the fault that stops the reading.
TEST_F(ConfigDirTest, EachLineIsDecidedByItsFilter) {
    // The 4000 parentheses plus " x" make 4002 characters, still under the limit of 4096 for a
    // line, so the refusal comes from the expression and not from the line length.
    const std::string deepNesting = std::string(2000, '(') + std::string(2000, ')');
    const std::string invalid = "' is not a valid regular expression.";
    // Unless # is its first character, a line of one word is the argument itself. With more words
    // the first is a regular expression and the second the argument, taken only if the expression
    // matches the empty string: "a? data.mot" gives data.mot because a? can match nothing, while
    // "a+ -v" gives none because a+ needs an a. Further words are ignored. Strings with a NUL pass
    // their length explicitly, as the constructor would otherwise stop at the NUL.
    const struct {
        std::string line;
        std::string argument;  // empty: the line gives none
        std::string fault;
    } cases[] = {
        {"# comment", "", ""},
        {"#--port=COM2", "", ""},
        {"   ", "", ""},
        {"\t", "", ""},
        {"--port=COM2", "--port=COM2", ""},
        {"  --port=COM2 ", "--port=COM2", ""},
        {"  #word", "#word", ""},            // indented comment of one word
        {"--port=COM2 # the port", "", ""},  // the option becomes a filter that needs a character
        {".* --port=COM2", "--port=COM2", ""},
        {"^$\t--baudrate=9600 ignored words", "--baudrate=9600", ""},
        {"a? data.mot", "data.mot", ""},
        {"(x|) -h", "-h", ""},
        {"^ x", "x", ""},
        {"\\b x", "", ""},
        {"a -v", "", ""},
        {"a+ -v", "", ""},
        {"A* x", "x", ""},
        {"(a*)*b x", "", ""},
        {"(a*)* x", "x", ""},
        {"(a|(?1)b) x", "", ""},
        {"(a?(?1)?) x", "x", ""},
        {"( x", "", "filter '(" + invalid},
        {"[a-  x", "", "filter '[a-" + invalid},
        {"*a x", "", "filter '*a" + invalid},
        {"a{2,1} x", "", "filter 'a{2,1}" + invalid},
        {"(?R) x", "", "filter '(?R)" + invalid},
        {deepNesting + " x", "", "filter '" + deepNesting.substr(0, 60) + "..." + invalid},
        {std::string("--port=CO\0M", 11), "", "line 1 holds a NUL byte."},
        {std::string("a\0 --port=X", 11), "", "line 1 holds a NUL byte."},
        {std::string("# a comment \0", 14), "", "line 1 holds a NUL byte."},
    };
    for (const auto &c : cases) {
        const std::string shown = c.line.substr(0, 40);
        const Loaded loaded = loadWithFault(c.line + "\n");
        EXPECT_EQ(loaded.fault, c.fault) << shown;
        const std::vector<std::string> expected =
            c.argument.empty() ? std::vector<std::string>() : std::vector<std::string>{c.argument};
        EXPECT_EQ(loaded.arguments, expected) << shown;
    }
}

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
        // Lines end as in an S-record file: LF, CR LF or a CR alone.
        {"--port=COM2\r--baudrate=9600\rdata.mot", {"", "--port=COM2", "--baudrate=9600", "data.mot"}},
        {"a.mot\r\r\nb.mot\n\rc.mot\r", {"", "a.mot", "b.mot", "c.mot"}},
        {"x+ --port=DROPPED\r.* --port=KEPT\r", {"", "--port=KEPT"}},
    };
    for (const auto &c : cases) EXPECT_EQ(load(c.content), c.entries) << c.content;

    // Each entry knows its line, a merged key the line of its last text.
    ConfigArgs args;
    ASSERT_TRUE(args.load(write("quorbconf", "--port=A\n# note\r\nb.mot\n\n--port=C\rd.mot\n")));
    ASSERT_EQ(args.argc, 4);
    std::vector<int> lines;
    for (int i = -1; i <= args.argc; ++i) lines.push_back(args.lineOf(i));
    EXPECT_EQ(lines, (std::vector<int>{0, 0, 5, 3, 6, 0}));
}

TEST_F(ConfigDirTest, LoadFailures) {
    ConfigArgs missing;
    // A file that cannot be opened gives false but no fault text, which lets a caller tell it from
    // a file with a bad line.
    EXPECT_FALSE(missing.load(dir_ + "/none"));
    EXPECT_EQ(missing.argc, 0);
    EXPECT_EQ(missing.fault(), nullptr);

    // The first bad filter stops the reading; nothing before it is kept.
    const std::string path = write("quorbconf", "--port=COM2\n(unclosed --port=COM3\n[also x\n");
    ConfigArgs broken;
    EXPECT_FALSE(broken.load(path));
    EXPECT_EQ(broken.argc, 0);
    ASSERT_NE(broken.fault(), nullptr);
    EXPECT_EQ(std::string(broken.fault()), path + ": filter '(unclosed' is not a valid regular expression.");

    // The same object read again starts afresh.
    EXPECT_TRUE(broken.load(write("quorbconf", "x\n")));
    EXPECT_EQ(broken.fault(), nullptr);
    EXPECT_EQ(broken.argc, 2);
}

// A line that cannot be used stops the reading with one line naming the file.
TEST_F(ConfigDirTest, LoadStopsAtFaultsAndLimits) {
    // A fault quotes at most 60 characters of a filter and then adds "...". Cut to 60 and 61
    // characters, this unclosed group tests both sides of that limit.
    const std::string longFilter = "(" + std::string(99, 'x');
    const std::string atLimit(kConfigLineMaxLength, 'x');
    // The 1024 lines are all equal yet give 1025 entries with element 0, so equal words without
    // "=" are not merged.
    std::string fileAtLimit;  // lines of 1023 characters and a line feed
    while (fileAtLimit.size() < kConfigFileMaxSize) fileAtLimit += std::string(1023, 'y') + "\n";
    ASSERT_EQ(fileAtLimit.size(), kConfigFileMaxSize);
    const struct {
        const char *name;
        std::string content;
        std::string fault;  // empty: the file is taken
        size_t entries;
    } cases[] = {
        {"a line at the length limit", "a\n" + atLimit + "\n", "", 3},
        {"a line past it", "a\n" + atLimit + "x\n", "line 2 is longer than 4096 characters.", 0},
        {"the last line past it, without line end", "a\n" + atLimit + "x",
         "line 2 is longer than 4096 characters.", 0},
        {"a file at the size limit", fileAtLimit, "", 1025},
        {"one byte more", fileAtLimit + "z", "the file is larger than 1 MiB (at line 1025).", 0},
        {"one byte more in its last line", fileAtLimit.substr(0, kConfigFileMaxSize - 1) + "zz",
         "the file is larger than 1 MiB (at line 1024).", 0},
        {"a NUL byte", std::string("a\nb\n--port=CO\0M1\n", 17), "line 3 holds a NUL byte.", 0},
        {"a long invalid filter is quoted in part", longFilter + " x\n",
         "filter '(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...' is not a valid regular "
         "expression.",
         0},
        {"a filter of 60 characters is quoted whole", longFilter.substr(0, 60) + " x\n",
         "filter '" + longFilter.substr(0, 60) + "' is not a valid regular expression.", 0},
        {"one of 61 is not", longFilter.substr(0, 61) + " x\n",
         "filter '" + longFilter.substr(0, 60) + "...' is not a valid regular expression.", 0},
        {"a file at the size limit without a final line end",
         fileAtLimit.substr(0, kConfigFileMaxSize - 1) + "z", "", 1025},
        {"lone CRs count lines", "a\rb\r\n" + atLimit + "x\r", "line 3 is longer than 4096 characters.", 0},
        {"a CR LF whose LF is past the size limit", fileAtLimit.substr(0, kConfigFileMaxSize - 1) + "\r\n",
         "the file is larger than 1 MiB (at line 1025).", 0},
    };
    for (const auto &c : cases) {
        ConfigArgs args;
        const std::string path = write("quorbconf", c.content);
        EXPECT_EQ(args.load(path), c.fault.empty()) << c.name;
        if (!c.fault.empty()) {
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
        // The search is bypassed here: load itself has to refuse the file too, and does so without
        // a fault, as for a missing one.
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
    // The directory is given with its slash and the search adds another before the file name,
    // hence the double slash.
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
    // With a null buffer getcwd allocates the string, so it is freed at the end. The working
    // directory must be set back before TearDown deletes the directory the process stands in.
    char *old = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    unsetenv("HOME");
    std::string found;
    EXPECT_FALSE(findConfigFile({}, found));
    write("~/.quorb/quorbconf", "");  // taken literally without HOME
    EXPECT_TRUE(findConfigFile({"./", "~/.quorb/"}, found));
    EXPECT_EQ(found, "~/.quorb//quorbconf");
    write("quorbconf", "");
    // An empty list stands for the working directory and gives "./quorbconf" with one slash,
    // whereas "./" in the list gives two.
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
    // mkdtemp opens the directory to its owner alone, so the unprivileged child needs more access.
    // The recursive change also makes the read-only file writable, hence the second chmod after
    // it.
    std::system(("chmod -R a+rwX '" + dir_ + "/a' '" + home + "'; chmod a+rx '" + dir_ + "'").c_str());
    chmod(readOnly.c_str(), 0444);
    // Root passes every access test: the search then runs as an unprivileged user.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because a process that has given up root may no longer change it.
        // Exit status 2 marks a failed change of user, 1 a wrong search result.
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
