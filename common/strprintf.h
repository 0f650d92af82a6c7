#pragma once
// printf formatting into a std::string of the length the text needs, so that
// no message is cut short by a fixed buffer.

#include <cstdarg>
#include <cstdio>
#include <string>

#if defined(__MINGW32__)
#define STRPRINTF_CHECKED __attribute__((format(gnu_printf, 1, 2)))
#elif defined(__GNUC__)
#define STRPRINTF_CHECKED __attribute__((format(printf, 1, 2)))
#else
#define STRPRINTF_CHECKED
#endif

inline std::string strprintf(const char *format, ...) STRPRINTF_CHECKED;

inline std::string strprintf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length));
        std::vsnprintf(&text[0], text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}
