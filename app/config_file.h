#pragma once
// The configuration file "quorbconf": arguments applied before the command line.

#include <string>
#include <vector>

// Looks for "quorbconf" in each directory in order ("~/" stands for $HOME) and
// stores the first that may be read and written in path.
bool findConfigFile(const std::vector<std::string> &dirs, std::string &path);

// Decides whether one line of the file yields an argument and leaves it in line.
// A line of two or more tokens applies only when its first token, a regular
// expression, matches the empty text. A first token that is no valid regular
// expression rejects the line and, when invalidFilter is given, is stored there.
bool filterConfigLine(std::string &line, std::string *invalidFilter = nullptr);

// The arguments of a configuration file, shaped like a command line whose
// element 0 is empty. Options with a key (text before "=") keep the place of
// their first appearance and the text of their last.
class ConfigArgs {
public:
    ConfigArgs();
    ~ConfigArgs();
    ConfigArgs(const ConfigArgs &) = delete;
    ConfigArgs &operator=(const ConfigArgs &) = delete;

    // Reads the file. False when it cannot be opened (argc stays 0) or when a
    // filter is no valid regular expression (reading stops, argc stays 0).
    bool load(const std::string &path);

    // The first filter of the file that is no valid regular expression, or null.
    const char *invalidFilter() const;

    int argc = 0;
    const char *const *argv = nullptr;

private:
    struct ConfigArgsStorage *storage_;
};
