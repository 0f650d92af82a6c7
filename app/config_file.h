#pragma once
// The configuration file "quorbconf": arguments applied before the command line.

#include <cstddef>
#include <string>
#include <vector>

// Beyond either limit the reading stops with a fault.
constexpr size_t kConfigFileMaxSize = 1024 * 1024;
constexpr size_t kConfigLineMaxLength = 4096;

// Looks for "quorbconf" in each directory in order ("~/" stands for $HOME) and
// stores the first regular file that may be read and written in path. A FIFO,
// a device or a directory of that name is passed over.
bool findConfigFile(const std::vector<std::string> &dirs, std::string &path);

// Why filterConfigLine refused a line for a fault of the line itself, rather
// than by its filter's verdict.
struct ConfigLineFault {
    enum Kind { None, NulByte, InvalidFilter, MatchFailed };
    Kind kind = None;
    std::string filter;  // InvalidFilter, MatchFailed: the filter's text
    std::string reason;  // MatchFailed: what the regular expression library said
};

// Decides whether one line of the file yields an argument and leaves it in line.
// A line of two or more tokens applies only when its first token, a regular
// expression, matches the empty text. A first token that is no valid regular
// expression rejects the line and, when invalidFilter is given, is stored there.
bool filterConfigLine(std::string &line, std::string *invalidFilter = nullptr);
// The same decision; a line refused for a fault of its own says why in fault.
bool filterConfigLine(std::string &line, ConfigLineFault &fault);

// The arguments of a configuration file, shaped like a command line whose
// element 0 is empty. Options with a key (text before "=") keep the place of
// their first appearance and the text of their last.
class ConfigArgs {
public:
    ConfigArgs();
    ~ConfigArgs();
    ConfigArgs(const ConfigArgs &) = delete;
    ConfigArgs &operator=(const ConfigArgs &) = delete;

    // Reads the file. False when it cannot be opened or is no regular file
    // (argc stays 0), or when a line stops the reading (argc stays 0, fault()
    // says why): a filter that is no valid regular expression or cannot be
    // matched, a NUL byte, a line or a file beyond its limit, a read error.
    bool load(const std::string &path);

    // The one line that the driver prints when a line stopped the reading,
    // naming the file; null otherwise.
    const char *fault() const;

    // The first filter of the file that is no valid regular expression, or null.
    const char *invalidFilter() const;

    int argc = 0;
    const char *const *argv = nullptr;

private:
    struct ConfigArgsStorage *storage_;
};
