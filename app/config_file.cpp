#include "config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <sys/stat.h>

#include <boost/regex.hpp>

#ifdef _WIN32
#include <io.h>
#define accessReadWrite(path) _access(path, 6)
#else
#include <fcntl.h>
#include <unistd.h>
#define accessReadWrite(path) access(path, R_OK | W_OK)
#endif

namespace {

const char kConfigFileName[] = "quorbconf";
const char kSeparators[] = " \t\r\n";
// A filter is quoted up to this many characters in a message.
const size_t kQuotedFilterLength = 60;

bool isRegularFile(const std::string &path) {
#ifdef _WIN32
    struct _stat64 info;
    return _stat64(path.c_str(), &info) == 0 && (info.st_mode & _S_IFMT) == _S_IFREG;
#else
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
#endif
}

// Opens path for reading only when it is a regular file; a FIFO would block
// the open itself, so the type is taken from the opened file where that can be.
std::FILE *openRegularFile(const std::string &path) {
#ifdef _WIN32
    return isRegularFile(path) ? std::fopen(path.c_str(), "rb") : nullptr;
#else
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE *file = fdopen(fd, "rb");
    if (!file) close(fd);
    return file;
#endif
}

// The first sentence of a library message.
std::string firstSentence(const char *text) {
    std::string sentence = text;
    const size_t end = sentence.find(". ");
    return end == std::string::npos ? sentence : sentence.substr(0, end + 1);
}

// Why a line was refused for a fault of the line itself, rather than by its
// filter's verdict.
struct ConfigLineFault {
    enum Kind { None, NulByte, InvalidFilter, MatchFailed };
    Kind kind = None;
    std::string filter;  // InvalidFilter, MatchFailed: the filter's text
    std::string reason;  // MatchFailed: what the regular expression library said
};

enum class FilterResult { Matches, DoesNotMatch, Invalid, MatchFailed };

// Whole-text match of the empty text against a Perl expression with default
// options. Building and matching fail apart: a valid expression may still be
// too large for the matcher.
FilterResult matchesEmptyText(const std::string &filter, std::string &reason) {
    boost::regex expression;
    try {
        expression.assign(filter);
    } catch (const std::exception &) {
        return FilterResult::Invalid;
    }
    try {
        return boost::regex_match(std::string(), expression) ? FilterResult::Matches
                                                             : FilterResult::DoesNotMatch;
    } catch (const std::exception &error) {
        reason = firstSentence(error.what());
        return FilterResult::MatchFailed;
    }
}

std::string quoteFilter(const std::string &filter) {
    return filter.size() > kQuotedFilterLength ? filter.substr(0, kQuotedFilterLength) + "..." : filter;
}

// Decides whether one line yields an argument and leaves it in line; a line
// refused for a fault of its own says why in fault.
bool filterConfigLine(std::string &line, ConfigLineFault &fault) {
    fault = ConfigLineFault();
    if (line.empty()) return false;
    // The line's text would end at the NUL wherever it is used.
    if (line.find('\0') != std::string::npos) {
        fault.kind = ConfigLineFault::NulByte;
        return false;
    }
    if (line[0] == '#') return false;
    size_t firstStart = line.find_first_not_of(kSeparators);
    if (firstStart == std::string::npos) return false;
    size_t firstEnd = line.find_first_of(kSeparators, firstStart);
    size_t secondStart =
        firstEnd == std::string::npos ? std::string::npos : line.find_first_not_of(kSeparators, firstEnd);
    if (secondStart == std::string::npos) {
        line = line.substr(firstStart, firstEnd - firstStart);
        return true;
    }
    size_t secondEnd = line.find_first_of(kSeparators, secondStart);
    std::string filter = line.substr(firstStart, firstEnd - firstStart);
    switch (matchesEmptyText(filter, fault.reason)) {
    case FilterResult::Matches: line = line.substr(secondStart, secondEnd - secondStart); return true;
    case FilterResult::Invalid:
        fault.kind = ConfigLineFault::InvalidFilter;
        fault.filter = filter;
        return false;
    case FilterResult::MatchFailed:
        fault.kind = ConfigLineFault::MatchFailed;
        fault.filter = filter;
        return false;
    case FilterResult::DoesNotMatch: break;
    }
    return false;
}

}  // namespace

bool findConfigFile(const std::vector<std::string> &dirs, std::string &path) {
    std::vector<std::string> candidates = dirs;
    if (candidates.empty()) candidates.push_back(".");
    const char *home = std::getenv("HOME");
    for (std::string &dir : candidates) {
        size_t tilde = dir.find("~/");
        if (tilde != std::string::npos && home) dir.replace(tilde, 1, home);
        std::string candidate = dir + "/" + kConfigFileName;
        if (isRegularFile(candidate) && accessReadWrite(candidate.c_str()) == 0) {
            path = candidate;
            return true;
        }
    }
    return false;
}

struct ConfigArgsStorage {
    std::vector<std::string> entries;
    std::vector<int> entryLines;  // the line that gave each entry
    std::vector<const char *> entryPointers;
    std::map<std::string, size_t> keyIndex;
    bool hasFault = false;
    std::string fault;

    void add(const std::string &argument, int line) {
        size_t equalsSign = argument.find('=');
        if (equalsSign == std::string::npos) {
            entries.push_back(argument);
            entryLines.push_back(line);
            return;
        }
        auto known = keyIndex.emplace(argument.substr(0, equalsSign), entries.size());
        if (known.second) {
            entries.push_back(argument);
            entryLines.push_back(line);
        } else {
            entries[known.first->second] = argument;
            entryLines[known.first->second] = line;
        }
    }

    bool stop(const std::string &path, const std::string &text) {
        hasFault = true;
        fault = path + ": " + text;
        return false;
    }

    bool stopAtLine(const std::string &path, size_t lineNumber, const ConfigLineFault &lineFault) {
        switch (lineFault.kind) {
        case ConfigLineFault::NulByte:
            return stop(path, "line " + std::to_string(lineNumber) + " holds a NUL byte.");
        case ConfigLineFault::InvalidFilter:
            return stop(path,
                        "filter '" + quoteFilter(lineFault.filter) + "' is not a valid regular expression.");
        case ConfigLineFault::MatchFailed:
            return stop(path, "filter '" + quoteFilter(lineFault.filter) +
                                  "' could not be matched: " + lineFault.reason);
        case ConfigLineFault::None: break;
        }
        return true;
    }
};

ConfigArgs::ConfigArgs() : storage_(new ConfigArgsStorage) {}

ConfigArgs::~ConfigArgs() { delete storage_; }

int ConfigArgs::lineOf(int index) const {
    if (argc == 0 || index < 0 || index >= argc) return 0;
    return storage_->entryLines[static_cast<size_t>(index)];
}

const char *ConfigArgs::fault() const { return storage_->hasFault ? storage_->fault.c_str() : nullptr; }

bool ConfigArgs::load(const std::string &path) {
    ConfigArgsStorage &s = *storage_;
    s.entries.clear();
    s.entryLines.clear();
    s.keyIndex.clear();
    s.hasFault = false;
    s.fault.clear();
    argc = 0;
    argv = nullptr;
    s.entries.emplace_back();
    s.entryLines.push_back(0);

    std::FILE *file = openRegularFile(path);
    if (!file) return false;
    // One byte past the limit tells a file at the limit from a larger one.
    std::string text(kConfigFileMaxSize + 1, '\0');
    errno = 0;
    const size_t size = std::fread(&text[0], 1, text.size(), file);
    const bool readFailed = std::ferror(file) != 0;
    const int readError = errno ? errno : EIO;
    std::fclose(file);
    text.resize(size);

    const size_t withinLimit = size < kConfigFileMaxSize ? size : kConfigFileMaxSize;
    size_t lineNumber = 1;
    for (size_t start = 0;; ++lineNumber) {
        if (start >= withinLimit) {
            if (size > kConfigFileMaxSize)
                return s.stop(path,
                              "the file is larger than 1 MiB (at line " + std::to_string(lineNumber) + ").");
            break;
        }
        const size_t lineEnd = text.find_first_of("\r\n", start);
        const size_t end = lineEnd == std::string::npos ? size : lineEnd;
        if (end - start > kConfigLineMaxLength)
            return s.stop(path, "line " + std::to_string(lineNumber) + " is longer than " +
                                    std::to_string(kConfigLineMaxLength) + " characters.");
        if (end >= withinLimit && size > kConfigFileMaxSize)
            return s.stop(path,
                          "the file is larger than 1 MiB (at line " + std::to_string(lineNumber) + ").");
        std::string line = text.substr(start, end - start);
        ConfigLineFault lineFault;
        if (filterConfigLine(line, lineFault))
            s.add(line, static_cast<int>(lineNumber));
        else if (!s.stopAtLine(path, lineNumber, lineFault))
            return false;
        // CR LF ends one line, as does either alone.
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    // A file that could not be read to its end must not pass as a shorter one.
    if (readFailed)
        return s.stop(path, "cannot be read after line " + std::to_string(lineNumber - 1) + ": " +
                                std::strerror(readError) + ".");

    s.entryPointers.clear();
    for (const std::string &entry : s.entries) s.entryPointers.push_back(entry.c_str());
    argc = static_cast<int>(s.entryPointers.size());
    argv = s.entryPointers.data();
    return true;
}
