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
        {"  #word", true, "#word", ""},                    // indented comment of one word
        {"--port=COM2 # the port", false, "", ""},         // the option becomes a filter that needs a character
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
        if (hadHome_) setenv("HOME", oldHome_.c_str(), 1); else unsetenv("HOME");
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
    const struct { std::string content; Entries entries; } cases[] = {
        {"", {""}},
        {"# only\n#comments\n\n", {""}},
        {"--port=COM2\ndata.mot\n--port=COM3\n", {"", "--port=COM3", "data.mot"}},
        {"a.mot\nb.mot\n", {"", "a.mot", "b.mot"}},
        {"--port=COM2\n--PORT=COM3\n", {"", "--port=COM2", "--PORT=COM3"}},
        {"--baudrate=9600\r\n--port=x\r\n--baudrate=38400\r\nlast", {"", "--baudrate=38400", "--port=x", "last"}},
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
