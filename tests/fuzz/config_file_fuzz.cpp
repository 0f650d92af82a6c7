// The configuration file: the shape of the argument list and its limits on
// any input; for a file without filters, the exact list that a model of the
// file's rules gives; and the option parser run on the list as the driver
// runs it. Filters are left to the regular expression library: for a line
// with one, only where its argument may come from is checked.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config_file.h"
#include "fuzz_support.h"
#include "options_model.h"
#include "writer_options.h"

namespace {

// A line's tokens, split at spaces and tabs.
std::vector<std::string> tokensOf(const std::string &line) {
    std::vector<std::string> tokens;
    std::string token;
    for (char c : line + ' ') {
        if (c == ' ' || c == '\t') {
            if (!token.empty()) tokens.push_back(token);
            token.clear();
        } else {
            token += c;
        }
    }
    return tokens;
}

struct FileModel {
    std::vector<std::string> lines;
    bool hasFilter = false;        // a line of two or more tokens that is no comment
    bool withinLimits = true;      // size, line lengths, no NUL byte
    std::set<std::string> tokens;  // every token of every line
};

// Lines end at LF, at CR LF and at a CR alone.
FileModel modelOf(const std::string &text) {
    FileModel model;
    model.withinLimits = text.size() <= kConfigFileMaxSize && text.find('\0') == std::string::npos;
    std::string line;
    for (size_t i = 0; i <= text.size(); ++i) {
        const bool atEnd = i == text.size();
        if (!atEnd && text[i] != '\r' && text[i] != '\n') {
            line += text[i];
            continue;
        }
        if (atEnd && line.empty()) break;
        if (!atEnd && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        model.lines.push_back(line);
        line.clear();
    }
    for (const std::string &each : model.lines) {
        if (each.size() > kConfigLineMaxLength) model.withinLimits = false;
        const std::vector<std::string> tokens = tokensOf(each);
        model.tokens.insert(tokens.begin(), tokens.end());
        if (tokens.size() >= 2 && each[0] != '#') model.hasFilter = true;
    }
    return model;
}

// Without filters: every line of one token that is no comment is an argument.
// An argument with a key (text before its first "=") appears once, where the
// key came first, with the text that the key came with last.
std::vector<std::string> argumentsWithoutFilters(const FileModel &model) {
    std::vector<std::string> taken;
    for (const std::string &line : model.lines) {
        const std::vector<std::string> tokens = tokensOf(line);
        if (tokens.size() == 1 && line[0] != '#') taken.push_back(tokens[0]);
    }
    std::map<std::string, std::string> lastOfKey;
    for (const std::string &argument : taken) {
        const size_t equals = argument.find('=');
        if (equals != std::string::npos) lastOfKey[argument.substr(0, equals)] = argument;
    }
    std::vector<std::string> arguments = {""};
    std::set<std::string> placed;
    for (const std::string &argument : taken) {
        const size_t equals = argument.find('=');
        if (equals == std::string::npos) {
            arguments.push_back(argument);
        } else if (placed.insert(argument.substr(0, equals)).second) {
            arguments.push_back(lastOfKey[argument.substr(0, equals)]);
        }
    }
    return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    InputFile &input = InputFile::instance();
    input.fill(bytes, size);
    const std::string text(reinterpret_cast<const char *>(bytes), size);
    const FileModel model = modelOf(text);

    ConfigArgs config;
    const bool loaded = config.load(input.path());
    if (!loaded) {
        // A file that is refused gives no arguments at all, and says why.
        FUZZ_CHECK(config.argc == 0);
        FUZZ_CHECK(config.fault() != nullptr);
        // Only a filter can stop a file that keeps to the limits.
        FUZZ_CHECK(model.hasFilter || !model.withinLimits);
        return 0;
    }
    FUZZ_CHECK(config.fault() == nullptr);
    FUZZ_CHECK(model.withinLimits);
    FUZZ_CHECK(config.argc >= 1);
    FUZZ_CHECK(config.argv != nullptr);
    FUZZ_CHECK(config.argv[0][0] == '\0');
    FUZZ_CHECK(static_cast<size_t>(config.argc) <= model.lines.size() + 1);

    std::map<std::string, int> keys;
    for (int i = 1; i < config.argc; ++i) {
        const char *argument = config.argv[i];
        FUZZ_CHECK(argument[0] != '\0');
        FUZZ_CHECK(std::strpbrk(argument, " \t\r\n") == nullptr);
        FUZZ_CHECK(model.tokens.count(argument) == 1);
        const char *equals = std::strchr(argument, '=');
        if (equals) FUZZ_CHECK(++keys[std::string(argument, equals)] == 1);
    }

    if (!model.hasFilter) {
        const std::vector<std::string> expected = argumentsWithoutFilters(model);
        FUZZ_CHECK(expected.size() == static_cast<size_t>(config.argc));
        for (int i = 0; i < config.argc; ++i) FUZZ_CHECK(expected[i] == config.argv[i]);
    }

    // The driver applies the list with the option parser.
    WriterOptions options;
    const int applied = argumentsBeforeExit(config.argc, config.argv);
    const WriterOptions modelled = modelParseOptions(applied, config.argv, options);
    parseOptions(applied, config.argv, options);
    FUZZ_CHECK(sameOptions(options, modelled));
    return 0;
}
