#include "config_file.h"

#include <cstdlib>
#include <fstream>
#include <map>

#include <boost/regex.hpp>

#ifdef _WIN32
#include <io.h>
#define accessReadWrite(path) _access(path, 6)
#else
#include <unistd.h>
#define accessReadWrite(path) access(path, R_OK | W_OK)
#endif

namespace {

const char kConfigFileName[] = "quorbconf";
const char kSeparators[] = " \t\r\n";

enum class FilterResult { Matches, DoesNotMatch, Invalid };

// Whole-text match of the empty text against a Perl expression with default options.
FilterResult matchesEmptyText(const std::string &filter) {
    try {
        boost::regex expression(filter);
        return boost::regex_match(std::string(), expression) ? FilterResult::Matches
                                                             : FilterResult::DoesNotMatch;
    } catch (const std::exception &) {
        return FilterResult::Invalid;
    }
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
        if (accessReadWrite(candidate.c_str()) == 0) {
            path = candidate;
            return true;
        }
    }
    return false;
}

bool filterConfigLine(std::string &line, std::string *invalidFilter) {
    if (line.empty() || line[0] == '#') return false;
    size_t firstStart = line.find_first_not_of(kSeparators);
    if (firstStart == std::string::npos) return false;
    size_t firstEnd = line.find_first_of(kSeparators, firstStart);
    size_t secondStart = firstEnd == std::string::npos ? std::string::npos
                                                       : line.find_first_not_of(kSeparators, firstEnd);
    if (secondStart == std::string::npos) {
        line = line.substr(firstStart, firstEnd - firstStart);
        return true;
    }
    size_t secondEnd = line.find_first_of(kSeparators, secondStart);
    std::string filter = line.substr(firstStart, firstEnd - firstStart);
    switch (matchesEmptyText(filter)) {
    case FilterResult::Matches:
        line = line.substr(secondStart, secondEnd - secondStart);
        return true;
    case FilterResult::Invalid:
        if (invalidFilter) *invalidFilter = filter;
        return false;
    case FilterResult::DoesNotMatch:
        break;
    }
    return false;
}

struct ConfigArgsStorage {
    std::vector<std::string> entries;
    std::vector<const char *> entryPointers;
    std::map<std::string, size_t> keyIndex;
    bool hasInvalidFilter = false;
    std::string invalidFilter;
};

ConfigArgs::ConfigArgs() : storage_(new ConfigArgsStorage) {}

ConfigArgs::~ConfigArgs() { delete storage_; }

const char *ConfigArgs::invalidFilter() const {
    return storage_->hasInvalidFilter ? storage_->invalidFilter.c_str() : nullptr;
}

bool ConfigArgs::load(const std::string &path) {
    ConfigArgsStorage &s = *storage_;
    s.entries.clear();
    s.keyIndex.clear();
    argc = 0;
    argv = nullptr;
    s.entries.emplace_back();

    std::ifstream file(path);
    if (!file.is_open()) return false;
    std::string line;
    while (std::getline(file, line)) {
        if (!filterConfigLine(line, &s.invalidFilter)) {
            if (!s.invalidFilter.empty()) {
                s.hasInvalidFilter = true;
                return false;
            }
            continue;
        }
        size_t equalsSign = line.find('=');
        if (equalsSign == std::string::npos) {
            s.entries.push_back(line);
            continue;
        }
        auto known = s.keyIndex.emplace(line.substr(0, equalsSign), s.entries.size());
        if (known.second)
            s.entries.push_back(line);
        else
            s.entries[known.first->second] = line;
    }

    s.entryPointers.clear();
    for (const std::string &entry : s.entries) s.entryPointers.push_back(entry.c_str());
    argc = static_cast<int>(s.entryPointers.size());
    argv = s.entryPointers.data();
    return true;
}
