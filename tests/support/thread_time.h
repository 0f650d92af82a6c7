// Time as one thread of a test lives it. On a busy machine a thread that is
// ready to run may wait for a CPU for a long while; that wait is the
// scheduler's, not the code's, so a bound on how long a call took leaves it
// out, and a call that must not wait at all is judged by whether its thread
// went to sleep, not by a clock.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

namespace thread_time {

using Clock = std::chrono::steady_clock;

// How long the calling thread has been ready to run but waiting for a CPU,
// as the kernel counts it; zero where the kernel keeps no such count.
inline std::chrono::nanoseconds waitedForCpu() {
    unsigned long long running = 0, waiting = 0;
    if (std::FILE *stats = std::fopen("/proc/thread-self/schedstat", "r")) {
        if (std::fscanf(stats, "%llu %llu", &running, &waiting) != 2) waiting = 0;
        std::fclose(stats);
    }
    return std::chrono::nanoseconds(waiting);
}

// How often the calling thread has gone to sleep of its own accord: waiting
// for a byte, a timer or a lock. Being preempted does not count.
inline long sleeps() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// The wall-clock time since it was made, on the thread that made it, less the
// time that thread spent waiting for a CPU.
class Stopwatch {
public:
    Stopwatch() : start_(Clock::now()), waited_(waitedForCpu()) {}
    Clock::duration elapsed() const {
        const auto wall = Clock::now() - start_;
        return wall - std::chrono::duration_cast<Clock::duration>(waitedForCpu() - waited_);
    }
    // Time that this thread waited for a CPU since the start.
    std::chrono::nanoseconds waited() const { return waitedForCpu() - waited_; }

private:
    Clock::time_point start_;
    std::chrono::nanoseconds waited_;
};

}  // namespace thread_time
