#pragma once
// Shared by the fuzz targets: the input as a file that the readers can open,
// a quiet standard error around code that prints progress, and the check that
// turns a broken property into a finding.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A broken property: print it and abort, which the fuzzer and the sanitizers
// report with the input that led there.
#define FUZZ_CHECK(condition)                                                                    \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            std::fprintf(fuzzReportStream(), "%s:%d: property broken: %s\n", __FILE__, __LINE__, \
                         #condition);                                                            \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

// Standard error as it was when the process started, kept for reports while a
// QuietStderr is in force.
inline std::FILE *&fuzzReportStreamSlot() {
    static std::FILE *stream = nullptr;
    return stream;
}
inline std::FILE *fuzzReportStream() { return fuzzReportStreamSlot() ? fuzzReportStreamSlot() : stderr; }

// The readers take a path: the input goes into one memory-backed file that
// lives as long as the process and is opened again by its /proc path.
class InputFile {
public:
    static InputFile &instance() {
        static InputFile file;
        return file;
    }
    // Replaces the file's contents with the input.
    void fill(const uint8_t *data, size_t size) {
        if (fd_ < 0 || ftruncate(fd_, 0) != 0) std::abort();
        size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
    }
    const std::string &path() const { return path_; }

private:
    InputFile() : fd_(memfd_create("zolvane-fuzz-input", MFD_CLOEXEC)) {
        if (fd_ < 0) std::abort();
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    int fd_;
    std::string path_;
};

// The writer prints its progress through the C library's stderr stream. The
// stream is pointed at /dev/null while the writer runs; the sanitizers and the
// fuzzer write to descriptor 2 directly, so their reports still show.
class QuietStderr {
public:
    QuietStderr() : saved_(stderr) {
        static std::FILE *devNull = std::fopen("/dev/null", "w");
        if (!devNull) return;
        fuzzReportStreamSlot() = saved_;
        stderr = devNull;
    }
    ~QuietStderr() {
        std::fflush(stderr);
        stderr = saved_;
        fuzzReportStreamSlot() = nullptr;
    }
    QuietStderr(const QuietStderr &) = delete;
    QuietStderr &operator=(const QuietStderr &) = delete;

private:
    std::FILE *saved_;
};
