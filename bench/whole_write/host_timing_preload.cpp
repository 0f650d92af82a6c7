// Loaded into zolvane with LD_PRELOAD by the whole-write benchmark. It notes
// when a wait for the line ends with something to read (a poll() that
// reports it, or a read() that returns bytes, which on a terminal with a
// read timer is the wait itself) and when a data frame (a 34-byte write)
// starts, and when the process ends writes each frame's gap from the first
// such moment before it, in nanoseconds, one a line, to the file that
// ZOLVANE_BENCH_HOST_TIMES names.
#include <dlfcn.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t kDataFrameSize = 34;
constexpr size_t kMostSamples = size_t(1) << 16;

using PollCall = int (*)(pollfd *, nfds_t, int);
using ReadCall = ssize_t (*)(int, void *, size_t);
using WriteCall = ssize_t (*)(int, const void *, size_t);
PollCall realPoll = nullptr;
ReadCall realRead = nullptr;
WriteCall realWrite = nullptr;

int64_t lineReadyAt = -1;
int64_t samples[kMostSamples];
size_t sampleCount = 0;

int64_t nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

__attribute__((constructor)) void findRealCalls() {
    realPoll = reinterpret_cast<PollCall>(dlsym(RTLD_NEXT, "poll"));
    realRead = reinterpret_cast<ReadCall>(dlsym(RTLD_NEXT, "read"));
    realWrite = reinterpret_cast<WriteCall>(dlsym(RTLD_NEXT, "write"));
}

__attribute__((destructor)) void saveSamples() {
    const char *path = std::getenv("ZOLVANE_BENCH_HOST_TIMES");
    if (!path) return;
    std::FILE *file = std::fopen(path, "w");
    if (!file) return;
    for (size_t i = 0; i < sampleCount; ++i) std::fprintf(file, "%lld\n", static_cast<long long>(samples[i]));
    std::fclose(file);
}

}  // namespace

extern "C" int poll(pollfd *fds, nfds_t count, int timeout) {
    const int ready = realPoll(fds, count, timeout);
    if (ready > 0 && lineReadyAt < 0) lineReadyAt = nowNs();
    return ready;
}

extern "C" ssize_t read(int fd, void *bytes, size_t count) {
    const ssize_t got = realRead(fd, bytes, count);
    if (got > 0 && lineReadyAt < 0) lineReadyAt = nowNs();
    return got;
}

extern "C" ssize_t write(int fd, const void *bytes, size_t count) {
    if (count == kDataFrameSize) {
        if (lineReadyAt >= 0 && sampleCount < kMostSamples) samples[sampleCount++] = nowNs() - lineReadyAt;
        lineReadyAt = -1;
    }
    return realWrite(fd, bytes, count);
}
