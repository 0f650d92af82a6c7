/*
 * Turns argument arrays into settings and words the warning for surplus file names. The parser
 * only overwrites what an argument mentions, so successive calls on one options object layer their
 * values, the later call winning. Whatever it doesn't recognise is taken as a data file name, and
 * the warning builder later looks through those names for mistyped options.
 */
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
            // sizeof counts the terminating NUL, hence the minus 1: "--port=" is skipped by 7
            // characters.
            options.port = argument + sizeof kPortOption - 1;
        } else if (startsWith(argument, kBaudrateOption)) {
            // Like atoi: no digits give 0, no error. A value beyond 32 bits
            // stays beyond every supported rate rather than wrapping onto one.
            const char *text = argument + sizeof kBaudrateOption - 1;
            const long long value = std::strtoll(text, nullptr, 10);
            // For example, 4295082496 would wrap to 115200 in a plain cast; here it becomes
            // 2147483647.
            options.baudrate = static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
            options.baudrateText = text;
        } else if (equals(argument, "-v") || equals(argument, "--version")) {
            std::fputs(kVersionText, stdout);
            std::exit(0);
        } else if (equals(argument, "-h") || equals(argument, "--help")) {
            // Shows the settings reached so far: a "--port=" placed after "--help" isn't
            // reflected.
            std::printf(kUsageText, argv[0] ? argv[0] : "", options.port.c_str(),
                        static_cast<long>(options.baudrate));
            std::exit(0);
        } else {
            // A misspelt option, or "--port" without "=", also lands here.
            options.dataFile = argument;
            options.dataFileNames.push_back(argument);
        }
    }
}

std::string severalDataFilesWarning(const std::vector<const char *> &names) {
    if (names.size() < 2) return std::string();
    std::string text = "warning: ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += std::string("\"") + names[i] + "\"";
    }
    text += names.size() == 2 ? " both" : " all";
    text += std::string(" name the data file; writing ") + names.back() + ".";
    // An option given its value after a space is the likely cause.
    for (size_t i = 0; i < names.size(); ++i) {
        // A lone "-" is not treated as an option. For "--port", "COM3", "a.mot" the hint reads
        // "--port=COM3"; an option in last place gets "<value>" instead.
        if (names[i][0] != '-' || names[i][1] == '\0') continue;
        const std::string value = i + 1 < names.size() ? names[i + 1] : "<value>";
        text += std::string(" Options take their value after \"=\", as in ") + names[i] + "=" + value + ".";
        break;
    }
    return text;
}
