#include "line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
int openForReading(const std::string &path) { return _open(path.c_str(), _O_RDONLY | _O_BINARY); }
bool isTerminal(int fd) { return _isatty(fd) != 0; }
void closeFile(int fd) { _close(fd); }
long readSome(int fd, char *into, size_t count) {
    return _read(fd, into, static_cast<unsigned>(std::min<size_t>(count, 1u << 30)));
}
uint64_t regularFileSize(int fd) {
    struct _stat64 info;
    if (_fstat64(fd, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) return 0;
    return info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
}
#else
// A terminal must not become the process's controlling terminal, and a serial
// port must not hold up the open waiting for its carrier; a FIFO, though, is
// opened blocking, so that its reading waits for a writer.
int openForReading(const std::string &path) {
    struct stat info;
    const bool device = stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
    const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | (device ? O_NONBLOCK : 0));
    if (fd >= 0 && device) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}
bool isTerminal(int fd) { return isatty(fd) != 0; }
void closeFile(int fd) { close(fd); }
long readSome(int fd, char *into, size_t count) { return static_cast<long>(read(fd, into, count)); }
// Size of an open regular file, 0 for anything else (a pipe, a FIFO, a device).
uint64_t regularFileSize(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
}
#endif

}  // namespace

LineReader::LineReader(const LineLimits &limits) : limits_(limits) {
    if (limits_.chunkSize == 0) limits_.chunkSize = 1;
}

LineReader::~LineReader() { finish(); }

void LineReader::finish() {
    if (fd_ >= 0) closeFile(fd_);
    fd_ = -1;
}

bool LineReader::start(const std::string &path) {
    finish();
    lineStart_ = 0;
    carriageReturns_.reset();
    lineFeeds_.reset();
    stopped_ = false;
    stop_ = Stop::end;
    atEnd_ = held_;
    if (held_) return true;
    fd_ = openForReading(path);
    if (fd_ < 0) return false;
    size_ = 0;
    if (isTerminal(fd_)) {
        fail(Stop::terminal);
        return true;
    }
    const uint64_t fileSize = regularFileSize(fd_);
    if (fileSize > limits_.maxFileSize) {
        fail(Stop::tooLarge);
        return true;
    }
    // A regular file fits at once, with the byte that shows its end.
    grow(fileSize > 0 ? static_cast<size_t>(fileSize) + 1 : limits_.chunkSize);
    return true;
}

// Also at a chunk's end, the file's end, an empty line, a line too long, or after a stop.
bool LineReader::nextFromAnyState(std::string_view &line) {
    if (stopped_) return false;
    for (;;) {
        const char *text = bytes_.get();
        size_t lineEnd = nearestLineEnd();
        if (lineEnd == kNotFound) {
            if (openLineIsBad()) return fail(Stop::badLine);
            if (!atEnd_) {
                if (!readChunk()) return false;
                continue;
            }
            if (lineStart_ == size_) return fail(Stop::end);
            lineEnd = size_;
        }
        const size_t begin = lineStart_;
        lineStart_ = lineEnd == size_ ? size_ : lineEnd + 1;
        if (lineEnd == begin) continue;  // an empty line, or the one between CR and LF
        if (lineEnd - begin > limits_.maxLineLength) return fail(Stop::badLine);
        line = std::string_view(text + begin, lineEnd - begin);
        return true;
    }
}

bool LineReader::fail(Stop why) {
    stop_ = why;
    stopped_ = true;
    lineStart_ = size_;
    return false;
}

bool LineReader::openLineIsBad() const {
    const size_t open = size_ - lineStart_;
    return open > 0 && (bytes_[lineStart_] != 'S' || open > limits_.maxLineLength);
}

// One read of the file, as many bytes as it hands over at once (a pipe: what
// its writer has written so far); -1 on an error.
long LineReader::readFile(char *into, size_t count) {
    for (;;) {
        const long got = readSome(fd_, into, count);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// The next chunk of the file into bytes_; at the end of the file, the bytes
// become the kept copy. A buffer full at the size limit is not grown: one
// byte more, read aside, is all that is needed to refuse the file.
bool LineReader::readChunk() {
    if (size_ == capacity_ && capacity_ < limits_.maxFileSize)
        grow(std::max(capacity_ * 2, limits_.chunkSize));
    errno = 0;
    char beyondLimit;
    const bool full = size_ == capacity_;
    const long got = full ? readFile(&beyondLimit, 1)
                          : readFile(bytes_.get() + size_, std::min(limits_.chunkSize, capacity_ - size_));
    if (got < 0) {
        readErrno_ = errno ? errno : EIO;
        return fail(Stop::readError);
    }
    if (got == 0) {
        held_ = true;
        atEnd_ = true;
        return true;
    }
    if (full) return fail(Stop::tooLarge);
    size_ += static_cast<size_t>(got);
    return true;
}

// Room for at least one more byte, up to the size limit.
void LineReader::grow(size_t wanted) {
    wanted = std::min(std::max(wanted, size_ + 1), limits_.maxFileSize);
    if (wanted <= capacity_) return;
    std::unique_ptr<char[]> larger(new char[wanted]);
    if (size_ > 0) std::memcpy(larger.get(), bytes_.get(), size_);
    bytes_ = std::move(larger);
    capacity_ = wanted;
}
