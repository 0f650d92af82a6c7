#pragma once
// The summary that zolvane-sim prints on standard error when a session ends,
// read by label: "blocks programmed: 34", "SCI1 overruns 0", "erase 150 ms".

#include <cstdint>
#include <string>
#include <utility>

namespace testsupport {

class SimSummary {
public:
    SimSummary() = default;
    explicit SimSummary(std::string text) : text_(std::move(text)) {}

    // The whole number that follows the first `label`; hexadecimal when it
    // starts with 0x. -1 when the label is absent or no number follows it.
    int64_t count(const std::string &label) const;
    // The same for a number that may have a fraction ("median 0.430 ms").
    double number(const std::string &label) const;
    // The text from the first `label` on, for labels that recur on a line:
    // from("; host ").number(", median ") is the host's median turnaround.
    SimSummary from(const std::string &label) const;
    bool has(const std::string &text) const { return text_.find(text) != std::string::npos; }
    // The chip kept every rule and met no fault: the simulator's status 0.
    bool clean() const { return has("result: clean"); }
    const std::string &text() const { return text_; }

private:
    std::string text_;
};

}  // namespace testsupport
