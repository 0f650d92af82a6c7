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

// The arguments of a configuration file, shaped like a command line whose
// element 0 is empty. Options with a key (text before "=") keep the place of
// their first appearance and the text of their last.
class ConfigArgs {
public:
    ConfigArgs();
    ~ConfigArgs();
    ConfigArgs(const ConfigArgs &) = delete;
    ConfigArgs &operator=(const ConfigArgs &) = delete;

    // Reads the file. Lines end at LF, CR LF or a lone CR, as in an S-record
    // file. A line of one token is an argument, unless it starts with '#'. A
    // line of two or more tokens gives its second token only when its first,
    // a regular expression, matches the empty text.
    //
    // False when the file cannot be opened or is no regular file (argc stays
    // 0), or when a line stops the reading (argc stays 0, fault() says why):
    // a filter that is no valid regular expression or cannot be matched, a
    // NUL byte, a line or a file beyond its limit, a read error.
    bool load(const std::string &path);

    // The one line that the driver prints when a line stopped the reading,
    // naming the file; null otherwise.
    const char *fault() const;

    // The line of the file that gave argv[index] (for an option with a key,
    // its last appearance); 0 for entry 0 or an index out of range.
    int lineOf(int index) const;

    int argc = 0;
    const char *const *argv = nullptr;

private:
    struct ConfigArgsStorage *storage_;
};
