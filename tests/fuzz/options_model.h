#pragma once
// The option rules, written out for the fuzz targets to check parseOptions against.

#include <cstdint>
#include <cstring>
#include <string>

#include "writer_options.h"

inline bool isExitOption(const char *argument) {
    return std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0 ||
           std::strcmp(argument, "-v") == 0 || std::strcmp(argument, "--version") == 0;
}

// Help and version print and end the process; the parser is checked on the
// elements before the first of them, which it applies in the same way.
inline int argumentsBeforeExit(int argc, const char *const *argv) {
    for (int i = 1; i < argc; ++i)
        if (isExitOption(argv[i])) return i;
    return argc;
}

// The rate as the decimal conversion gives it: leading white space, a sign,
// digits up to the first other character, no digits give 0; a value beyond
// the range of a 64-bit integer stops at its end; a rate beyond 32 bits is
// held at the nearest 32-bit value.
inline int32_t modelBaudrate(const char *text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    const unsigned long long limit = negative ? static_cast<unsigned long long>(INT64_MAX) + 1 : INT64_MAX;
    unsigned long long magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const unsigned digit = static_cast<unsigned>(*text - '0');
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    // Two's complement gives the negative value and, cut to 32 bits, its low bits.
    const unsigned long long bits = negative ? 0 - magnitude : magnitude;
    if (negative)
        return magnitude > 0x80000000ull ? INT32_MIN : static_cast<int32_t>(static_cast<uint32_t>(bits));
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

inline WriterOptions modelParseOptions(int argc, const char *const *argv, WriterOptions options) {
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        if (std::strcmp(argument, "-s") == 0 || std::strcmp(argument, "--simulator") == 0) continue;
        if (std::strncmp(argument, "--port=", 7) == 0)
            options.port = argument + 7;
        else if (std::strncmp(argument, "--baudrate=", 11) == 0)
            options.baudrate = modelBaudrate(argument + 11);
        else
            options.dataFile = argument;
    }
    return options;
}

// The data file must be the very argument that named it, not a copy.
inline bool sameOptions(const WriterOptions &a, const WriterOptions &b) {
    return a.dataFile == b.dataFile && a.port == b.port && a.baudrate == b.baudrate;
}
