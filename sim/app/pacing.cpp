/*
 * Converts between simulated clock cycles and the wall clock. The real-time kind scales the time
 * elapsed since `start_` by kClockHz, and wallTimeOf() is the inverse of present(); the fast kind
 * takes the CPU's own time as the present and maps every simulated time to the current moment.
 */
#include "pacing.h"

#include "chip_constants.h"

namespace sim {

using sh7045::kClockHz;

namespace {

class RealTimePacing : public Pacing {
public:
    explicit RealTimePacing(Clock::time_point start) : start_(start) {}
    uint64_t present(uint64_t) const override {
        auto elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        return static_cast<uint64_t>(elapsed * kClockHz);
    }
    // Holds for times still to come as well: t = kClockHz gives start_ plus one second.
    Clock::time_point wallTimeOf(uint64_t t) const override {
        return start_ + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(t) / kClockHz));
    }
    uint64_t slice() const override { return kClockHz / 500; }  // 2 ms
    bool realTime() const override { return true; }

private:
    Clock::time_point start_;
};

// The CPU is always at the present; the line is looked at every 5 ms of
// simulated time.
class FastPacing : public Pacing {
public:
    uint64_t present(uint64_t now) const override { return now; }
    Clock::time_point wallTimeOf(uint64_t) const override { return Clock::now(); }
    uint64_t slice() const override { return kClockHz / 200; }
    bool realTime() const override { return false; }
};

}  // namespace

// `start` has no effect when `fast` is set.
std::unique_ptr<Pacing> makePacing(bool fast, Pacing::Clock::time_point start) {
    if (fast) return std::make_unique<FastPacing>();
    return std::make_unique<RealTimePacing>(start);
}

}  // namespace sim
