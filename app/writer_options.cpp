#include "writer_options.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ZOLVANE_VERSION is the CMake project version, the one place it is kept.
const char kVersionText[] = "zolvane " ZOLVANE_VERSION "\n\n";
// The three conversions take program name, port and rate, in the order parseOptions passes them.
const char kUsageText[] =
    "usage:\n\t%s [options] <S-Fromat file>\n\n"
    "options:\n"
    "-h, --help\t\tprint this message.\n"
    "-v, --version\t\tprint version message.\n"
    "--port=<PORT>\t\tspecify serial device. (default %s)\n"
    "--baudrate=<BAUDRATE>\tspecify write baudrate. (default %ld bps)\n\n";

bool startsWith(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool equals(const char *text, const char *option) { return std::strcmp(text, option) == 0; }

}  // namespace

void parseOptions(int argc, const char *const *argv, WriterOptions &options) {
    static const char kPortOption[] = "--port=";
    static const char kBaudrateOption[] = "--baudrate=";
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        if (equals(argument, "-s") || equals(argument, "--simulator")) {
            continue;
        } else if (startsWith(argument, kPortOption)) {
            options.port = argument + sizeof kPortOption - 1;
        } else if (startsWith(argument, kBaudrateOption)) {
            // Like atoi: no digits give 0, no error. A value beyond 32 bits
            // stays beyond every supported rate rather than wrapping onto one.
            const char *text = argument + sizeof kBaudrateOption - 1;
            const long long value = std::strtoll(text, nullptr, 10);
            options.baudrate = static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
            options.baudrateText = text;
        } else if (equals(argument, "-v") || equals(argument, "--version")) {
            std::fputs(kVersionText, stdout);
            std::exit(0);
        } else if (equals(argument, "-h") || equals(argument, "--help")) {
            std::printf(kUsageText, argv[0] ? argv[0] : "", options.port.c_str(),
                        static_cast<long>(options.baudrate));
            std::exit(0);
        } else {
            options.dataFile = argument;
            options.dataFileArguments.push_back(i);
        }
    }
}

namespace {

bool looksLikeOption(const char *name) { return name[0] == '-' || std::strchr(name, '=') != nullptr; }

// "quorbconf line N: " for a name from the configuration file.
std::string origin(const DataFileName &name) {
    return name.configLine > 0 ? "quorbconf line " + std::to_string(name.configLine) + ": " : std::string();
}

std::string quoted(const DataFileName &name) {
    std::string text = std::string("\"") + name.text + "\"";
    if (name.configLine > 0) text += " (quorbconf line " + std::to_string(name.configLine) + ")";
    return text;
}

// An option that takes a value, written without its "=": the value most
// likely follows it as a name of its own (of the same source).
std::string advice(const std::vector<DataFileName> &names) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (!equals(names[i].text, "--port") && !equals(names[i].text, "--baudrate")) continue;
        const bool valueFollows = i + 1 < names.size() &&
                                  (names[i + 1].configLine > 0) == (names[i].configLine > 0) &&
                                  names[i + 1].text[0] != '-';
        return std::string(names[i].text) + "=" + (valueFollows ? names[i + 1].text : "<value>");
    }
    // Another word that starts with "-" and has no "=": an option misspelt,
    // or one given in its short form, with its value after a space.
    for (const DataFileName &name : names)
        if (name.text[0] == '-' && name.text[1] != '\0' && !std::strchr(name.text, '='))
            return "--port=/dev/ttyUSB0";
    return std::string();
}

}  // namespace

std::vector<std::string> dataFileWarnings(const std::vector<DataFileName> &names) {
    std::vector<std::string> warnings;
    for (const DataFileName &name : names)
        if (looksLikeOption(name.text))
            warnings.push_back(
                "warning: " + origin(name) + "\"" + name.text +
                "\" is no option of zolvane (the options are --port=, --baudrate=, -h, -v, -s); it "
                "is taken as a file name.");

    std::vector<DataFileName> configNames, commandNames;
    bool configLooksWrong = false;
    for (const DataFileName &name : names) {
        (name.configLine > 0 ? configNames : commandNames).push_back(name);
        if (name.configLine > 0 && looksLikeOption(name.text)) configLooksWrong = true;
    }
    std::vector<DataFileName> shown = commandNames.empty() ? configNames : commandNames;
    if (configLooksWrong && !commandNames.empty()) shown = names;
    if (shown.size() < 2) return warnings;

    std::string text = "warning: ";
    for (size_t i = 0; i < shown.size(); ++i) {
        if (i > 0) text += i + 1 == shown.size() ? " and " : ", ";
        text += quoted(shown[i]);
    }
    text += shown.size() == 2 ? " both" : " all";
    text += std::string(" name the data file; writing ") + shown.back().text + ".";
    const std::string example = advice(shown);
    if (!example.empty()) text += " Options take their value after \"=\", as in " + example + ".";
    warnings.push_back(text);
    return warnings;
}
