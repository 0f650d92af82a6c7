#pragma once
// A line between the host tool and zolvane-sim that adds bytes the
// simulator's own faults cannot: an extra byte either way. The tool opens the
// relay's terminal, the relay opens the simulator's and sets it to the rate
// the tool set on its own, so that the simulated chip judges the tool's rate
// as it would without the relay.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct ExtraByte {
    bool toChip = true;  // host to chip, else chip to host
    uint64_t after = 0;  // bytes passed in that direction first, the opening run of 0x00 counted as one
    uint8_t value = 0;
};

class LineRelay {
public:
    LineRelay() = default;
    ~LineRelay();
    LineRelay(const LineRelay &) = delete;
    LineRelay &operator=(const LineRelay &) = delete;

    // Opens both ends and starts relaying; the simulator's terminal is `simPty`.
    // With cutToChipAfter 0 or more, the line to the chip goes dead after
    // that many host->chip bytes (counted as for ExtraByte).
    bool start(const std::string &simPty, std::vector<ExtraByte> extras, std::string &error,
               int64_t cutToChipAfter = -1);
    const std::string &ptyPath() const { return hostPty_; }
    // Once the tool has ended: passes on what is still on the line, closes
    // the simulator's end (so that it ends as it would for the tool) and
    // returns the extra bytes it put on the line.
    int stop();

private:
    void run();

    int hostMaster_ = -1, simSlave_ = -1;
    std::string hostPty_;
    std::vector<ExtraByte> extras_;
    int64_t cutToChipAfter_ = -1;
    std::thread thread_;
    std::atomic<bool> stopNow_{false};
    int added_ = 0;
};

}  // namespace testsupport
