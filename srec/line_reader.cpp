#include "line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace {

// Size of an open regular file, 0 for anything else (a pipe, a FIFO, a device).
uint64_t regularFileSize(std::FILE *file) {
#ifdef _WIN32
    struct _stat64 info;
    if (_fstat64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) return 0;
#else
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
#endif
    return info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

}  // namespace

LineReader::LineReader(const LineLimits &limits) : limits_(limits) {
    if (limits_.chunkSize == 0) limits_.chunkSize = 1;
}

LineReader::~LineReader() { finish(); }

void LineReader::finish() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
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
    // Binary mode: line ends are found here, alike on every platform.
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) return false;
    size_ = 0;
    const uint64_t fileSize = regularFileSize(file_);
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

// The next chunk of the file into bytes_; at the end of the file, the bytes
// become the kept copy.
bool LineReader::readChunk() {
    if (size_ == capacity_) grow(std::max(capacity_ * 2, limits_.chunkSize));
    errno = 0;
    const size_t got =
        std::fread(bytes_.get() + size_, 1, std::min(limits_.chunkSize, capacity_ - size_), file_);
    if (got == 0) {
        if (std::ferror(file_)) {
            readErrno_ = errno ? errno : EIO;
            return fail(Stop::readError);
        }
        held_ = true;
        atEnd_ = true;
        return true;
    }
    size_ += got;
    if (size_ > limits_.maxFileSize) return fail(Stop::tooLarge);
    return true;
}

// Room for at least one more byte, up to one byte past the size limit.
void LineReader::grow(size_t wanted) {
    wanted = std::min(std::max(wanted, size_ + 1), limits_.maxFileSize + 1);
    if (wanted <= capacity_) return;
    std::unique_ptr<char[]> larger(new char[wanted]);
    if (size_ > 0) std::memcpy(larger.get(), bytes_.get(), size_);
    bytes_ = std::move(larger);
    capacity_ = wanted;
}
