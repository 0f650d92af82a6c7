// Loaded into zolvane with LD_PRELOAD by the whole-write benchmark. It notes,
// on CLOCK_MONOTONIC:
// - when the stream starts: the first write of an address or data frame
//   after the baud frame (a valid one, so that no byte of the image passes
//   for it);
// - when each data frame's write starts, as its gap from the moment a wait
//   for the line last ended with something to read (a poll() that reports
//   it, or a read() that returns bytes, which on a terminal with a read
//   timer is the wait itself): the host's own time from a reply to a frame;
// - when the flash-check frame is written, and the last read that returned
//   bytes.
// When the process ends it writes them, one "name nanoseconds" a line, to
// the file that ZOLVANE_BENCH_HOST_TIMES names.
#include <dlfcn.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "wire_protocol.h"

namespace {

constexpr size_t kMostSamples = size_t(1) << 16;

using PollCall = int (*)(pollfd *, nfds_t, int);
using ReadCall = ssize_t (*)(int, void *, size_t);
using WriteCall = ssize_t (*)(int, const void *, size_t);
PollCall realPoll = nullptr;
ReadCall realRead = nullptr;
WriteCall realWrite = nullptr;

bool baudFrameSeen = false;
int64_t streamStartAt = -1, flashCheckAt = -1, lastReadAt = -1;
int64_t lineReadyAt = -1;
int64_t samples[kMostSamples];
size_t sampleCount = 0;

int64_t nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool isBaudFrame(const uint8_t *bytes, size_t count) {
    if (count != VALUE_FRAME_SIZE || bytes[0] != COMMAND_BAUD) return false;
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum == bytes[count - 1];
}

void lineReady() {
    const int64_t now = nowNs();
    if (lineReadyAt < 0) lineReadyAt = now;
    lastReadAt = now;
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
    std::fprintf(file, "stream_start %lld\nflash_check_sent %lld\nlast_read %lld\n",
                 static_cast<long long>(streamStartAt), static_cast<long long>(flashCheckAt),
                 static_cast<long long>(lastReadAt));
    for (size_t i = 0; i < sampleCount; ++i)
        std::fprintf(file, "gap %lld\n", static_cast<long long>(samples[i]));
    std::fclose(file);
}

}  // namespace

extern "C" int poll(pollfd *fds, nfds_t count, int timeout) {
    const int ready = realPoll(fds, count, timeout);
    if (ready > 0) lineReady();
    return ready;
}

extern "C" ssize_t read(int fd, void *bytes, size_t count) {
    const ssize_t got = realRead(fd, bytes, count);
    if (got > 0) lineReady();
    return got;
}

extern "C" ssize_t write(int fd, const void *bytes, size_t count) {
    const uint8_t *data = static_cast<const uint8_t *>(bytes);
    if (count > 0 && fd > 2) {
        if (!baudFrameSeen) {
            baudFrameSeen = isBaudFrame(data, count);
        } else if (data[0] == COMMAND_DATA || data[0] == COMMAND_ADDRESS) {
            if (streamStartAt < 0) streamStartAt = nowNs();
            if (data[0] == COMMAND_DATA && lineReadyAt >= 0 && sampleCount < kMostSamples)
                samples[sampleCount++] = nowNs() - lineReadyAt;
            lineReadyAt = -1;
        } else if (data[0] == COMMAND_FLASH_CHECK && count == FLASH_CHECK_FRAME_SIZE) {
            flashCheckAt = nowNs();
        }
    }
    return realWrite(fd, bytes, count);
}
