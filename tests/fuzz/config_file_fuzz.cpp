// The configuration file: load() against filterConfigLine() applied to each
// line in turn, the shape of the argument list, and the option parser run on
// that list as the driver runs it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config_file.h"
#include "fuzz_support.h"
#include "options_model.h"
#include "writer_options.h"

namespace {

// The arguments the file should give: each line through filterConfigLine, and
// keyed arguments merged at the place of their first appearance.
std::vector<std::string> expectedEntries(const std::string &text, bool &invalid) {
    std::vector<std::string> entries = {""};
    std::map<std::string, size_t> keys;
    size_t start = 0;
    invalid = false;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        std::string filter;
        if (!filterConfigLine(line, &filter)) {
            if (!filter.empty()) {
                invalid = true;
                return {};
            }
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            entries.push_back(line);
            continue;
        }
        auto known = keys.emplace(line.substr(0, equals), entries.size());
        if (known.second)
            entries.push_back(line);
        else
            entries[known.first->second] = line;
    }
    return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    InputFile &input = InputFile::instance();
    input.fill(bytes, size);
    const std::string text(reinterpret_cast<const char *>(bytes), size);

    ConfigArgs config;
    const bool loaded = config.load(input.path());
    if (!loaded) {
        // A file that is refused gives no arguments at all.
        FUZZ_CHECK(config.argc == 0);
        return 0;
    }
    FUZZ_CHECK(config.invalidFilter() == nullptr);
    FUZZ_CHECK(config.argc >= 1);
    FUZZ_CHECK(config.argv != nullptr);
    FUZZ_CHECK(config.argv[0][0] == '\0');

    std::map<std::string, int> keys;
    for (int i = 1; i < config.argc; ++i) {
        const char *argument = config.argv[i];
        FUZZ_CHECK(argument[0] != '\0');
        FUZZ_CHECK(std::strpbrk(argument, " \t\r\n") == nullptr);
        const char *equals = std::strchr(argument, '=');
        if (equals) FUZZ_CHECK(++keys[std::string(argument, equals)] == 1);
    }

    bool invalid = false;
    const std::vector<std::string> expected = expectedEntries(text, invalid);
    FUZZ_CHECK(!invalid);
    FUZZ_CHECK(expected.size() == static_cast<size_t>(config.argc));
    for (int i = 0; i < config.argc; ++i) {
        FUZZ_CHECK(expected[i].find('\0') == std::string::npos);
        FUZZ_CHECK(std::strcmp(expected[i].c_str(), config.argv[i]) == 0);
    }

    // The driver applies the list with the option parser.
    WriterOptions options;
    const int applied = argumentsBeforeExit(config.argc, config.argv);
    const WriterOptions modelled = modelParseOptions(applied, config.argv, options);
    parseOptions(applied, config.argv, options);
    FUZZ_CHECK(sameOptions(options, modelled));
    return 0;
}
