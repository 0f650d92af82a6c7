#pragma once
// How simulated time keeps to the wall clock: locked to it, so that every
// byte takes its bit times on the host's line too, or free (--fast), so
// that the chip runs as fast as the interpreter and skips its idle time.

#include <chrono>
#include <cstdint>
#include <memory>

namespace sim {

class Pacing {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~Pacing() = default;

    // The simulated time that stands for the wall clock's present, with the
    // CPU at `now`.
    virtual uint64_t present(uint64_t now) const = 0;
    // When simulated time `t` is (or was) the present on the wall clock.
    virtual Clock::time_point wallTimeOf(uint64_t t) const = 0;
    // How far past the present the CPU may run before the session looks at
    // the line again; more than half of it ahead, and the CPU waits.
    virtual uint64_t slice() const = 0;
    // Locked to the wall clock: idle time passes on the wall clock instead of
    // being skipped, and a byte written to the host late by the wall clock
    // is late on the line.
    virtual bool realTime() const = 0;
};

// Simulated time 0 is the wall clock's `start`.
std::unique_ptr<Pacing> makePacing(bool fast, Pacing::Clock::time_point start, double clockHz);

}  // namespace sim
