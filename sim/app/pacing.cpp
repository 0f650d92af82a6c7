/*
 * Converts between the CPU's cycle count and the steady clock, in one of two ways that makePacing
 * picks for the run. Neither class keeps state that changes after construction, so queries may
 * come in any order.
 */
#include "pacing.h"

namespace sim {

namespace {

class RealTimePacing : public Pacing {
public:
    RealTimePacing(Clock::time_point start, double clockHz) : start_(start), clockHz_(clockHz) {}
    uint64_t present(uint64_t) const override {
        // Measured from start_ on each call, so rounding does not pile up: 0.5 s at 28600000 Hz
        // gives cycle 14300000.
        auto elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        return static_cast<uint64_t>(elapsed * clockHz_);
    }
    Clock::time_point wallTimeOf(uint64_t t) const override {
        return start_ + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(t) / clockHz_));
    }
    uint64_t slice() const override { return static_cast<uint64_t>(clockHz_ / 500); }  // 2 ms
    bool realTime() const override { return true; }

private:
    Clock::time_point start_;
    double clockHz_;
};

// The CPU is always at the present; the line is looked at every 5 ms of
// simulated time.
class FastPacing : public Pacing {
public:
    explicit FastPacing(double clockHz) : clockHz_(clockHz) {}
    uint64_t present(uint64_t now) const override { return now; }
    // Any simulated time maps to the moment of the call, so two calls with the same t can differ.
    Clock::time_point wallTimeOf(uint64_t) const override { return Clock::now(); }
    uint64_t slice() const override { return static_cast<uint64_t>(clockHz_ / 200); }
    bool realTime() const override { return false; }

private:
    double clockHz_;
};

}  // namespace

std::unique_ptr<Pacing> makePacing(bool fast, Pacing::Clock::time_point start, double clockHz) {
    if (fast) return std::make_unique<FastPacing>(clockHz);
    return std::make_unique<RealTimePacing>(start, clockHz);
}

}  // namespace sim
