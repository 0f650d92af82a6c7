#pragma once
// The host's end of the serial line: a pseudo-terminal whose slave the host
// tool opens as its port, and whose master the simulator reads and writes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class PtyLine {
public:
    PtyLine() = default;
    ~PtyLine();
    PtyLine(const PtyLine &) = delete;
    PtyLine &operator=(const PtyLine &) = delete;

    bool open(std::string &error);
    const std::string &slavePath() const { return slavePath_; }
    // A symbolic link to the slave. An existing symbolic link there is
    // replaced; any other file is left alone and reported.
    bool makeLink(const std::string &path, std::string &error);

    // The rate the host set on its port, in bit/s (0 when unknown).
    int hostBaud() const;

    enum class ReadResult { Data, Nothing, Closed };
    // Takes what the host wrote. Closed: the host has closed the port after opening it.
    ReadResult read(std::vector<uint8_t> &bytes);
    // Writes as much as the terminal takes; returns the count.
    size_t write(const uint8_t *bytes, size_t count);
    // Waits up to timeoutUs microseconds for the host to write or close (negative: forever).
    // Punctual: the wait ends on time to the microsecond, for a byte due to the host then.
    void wait(int64_t timeoutUs, bool punctual = false);
    // Looks at the line without sleeping until `until`, giving the CPU to any
    // other process that wants it; true when the host wrote or closed.
    bool watch(std::chrono::steady_clock::time_point until);

private:
    bool waitOnce(int64_t timeoutUs);  // true when the line had something to tell

    int master_ = -1;
    std::string slavePath_, linkPath_;
};

}  // namespace sim
