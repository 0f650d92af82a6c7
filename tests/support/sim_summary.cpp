/*
 * Finds a label in the simulator's text and converts what follows it, leaving the text itself
 * unchanged.
 */
#include "sim_summary.h"

#include <cstdlib>

namespace testsupport {

int64_t SimSummary::count(const std::string &label) const {
    const size_t at = text_.find(label);
    if (at == std::string::npos) return -1;
    const char *start = text_.c_str() + at + label.size();
    char *end = nullptr;
    // The base is chosen here because strtoll's own detection would take a leading zero as octal:
    // "010" must read as 10.
    const bool hex = start[0] == '0' && (start[1] == 'x' || start[1] == 'X');
    const long long value = std::strtoll(start, &end, hex ? 16 : 10);
    return end == start ? -1 : value;
}

double SimSummary::number(const std::string &label) const {
    const size_t at = text_.find(label);
    if (at == std::string::npos) return -1;
    const char *start = text_.c_str() + at + label.size();
    char *end = nullptr;
    const double value = std::strtod(start, &end);
    return end == start ? -1 : value;
}

SimSummary SimSummary::from(const std::string &label) const {
    const size_t at = text_.find(label);
    // substr would throw on npos, so an absent label gives an empty summary instead.
    return SimSummary(at == std::string::npos ? std::string() : text_.substr(at));
}

}  // namespace testsupport
