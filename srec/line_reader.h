#pragma once
// The lines of an S-record file, read from the file in chunks as the system
// hands them over, so that lines from a pipe are judged as they arrive. A line
// ends at a LF or at a CR, so CR LF, LF and CR alone all end one; empty lines
// are skipped. The first reading that reaches the end of the file keeps its
// bytes, and every later reading goes over that copy.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

struct LineLimits {
    size_t chunkSize;      // bytes asked of the file at a time
    size_t maxLineLength;  // a longer line is bad
    size_t maxFileSize;    // a larger file fails its reading
};

class LineReader {
public:
    // Why next() gave no line.
    enum class Stop {
        end,        // every line has been given
        badLine,    // a line that is plainly no record: no 'S' first, or too long
        tooLarge,   // the file is larger than maxFileSize
        terminal,   // the file is a terminal device, which would be read for ever
        readError,  // the file failed to read; readErrno() tells why
    };

    explicit LineReader(const LineLimits &limits);
    ~LineReader();
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // Starts a reading from the first line: over the kept copy when an earlier
    // reading reached the end, else from the file at path. False, with errno
    // set, when the file cannot be opened.
    bool start(const std::string &path);

    // The next non-empty line, without its line end, valid until the next call.
    // The line still open at a chunk's end is judged at once on its first
    // character and its length, so a plainly bad file ends before it is read
    // whole and a huge line never grows the buffer. False when there is none;
    // stop() tells why.
    bool next(std::string_view &line) {
        // Most calls find a whole line in the buffer already. One comparison
        // tells: a line end was found (not kNotFound), the line is not empty
        // (the difference would wrap) and not too long. After a stop lineStart_
        // is at the end, where no line end is found.
        const size_t end = nearestLineEnd();
        if (end - lineStart_ - 1 < limits_.maxLineLength) {
            line = std::string_view(bytes_.get() + lineStart_, end - lineStart_);
            lineStart_ = end + 1;
            return true;
        }
        return nextFromAnyState(line);
    }

    // Ends the reading: the file is closed. Also done by start() and the destructor.
    void finish();

    Stop stop() const { return stop_; }
    int readErrno() const { return readErrno_; }

private:
    // The next occurrence of one character, found without searching any byte
    // twice however the buffer grows between calls.
    struct CharFinder {
        char wanted;
        size_t found;     // next occurrence, kNotFound when none before searched
        size_t searched;  // bytes before this offset have been searched
        void reset() {
            found = kNotFound;
            searched = 0;
        }
        size_t next(const char *bytes, size_t from, size_t end) {
            if (found != kNotFound && found >= from) return found;
            const size_t start = from > searched ? from : searched;
            const void *hit = start < end ? std::memchr(bytes + start, wanted, end - start) : nullptr;
            if (hit) {
                found = static_cast<size_t>(static_cast<const char *>(hit) - bytes);
                searched = found + 1;
            } else {
                found = kNotFound;
                searched = end;
            }
            return found;
        }
    };
    static constexpr size_t kNotFound = static_cast<size_t>(-1);

    // The first LF or CR from lineStart_ on among the bytes in hand, or kNotFound.
    size_t nearestLineEnd() {
        const char *text = bytes_.get();
        const size_t cr = carriageReturns_.next(text, lineStart_, size_);
        const size_t lf = lineFeeds_.next(text, lineStart_, size_);
        return cr < lf ? cr : lf;
    }
    bool nextFromAnyState(std::string_view &line);

    bool fail(Stop why);
    bool openLineIsBad() const;
    bool readChunk();
    void grow(size_t wanted);
    long readFile(char *into, size_t count);

    LineLimits limits_;
    int fd_ = -1;
    // The file's bytes; once held is set they are the whole file.
    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool held_ = false;
    bool atEnd_ = false;    // every byte of this reading is in bytes_
    size_t lineStart_ = 0;  // first byte of the line not yet given
    CharFinder carriageReturns_{'\r', kNotFound, 0};
    CharFinder lineFeeds_{'\n', kNotFound, 0};
    bool stopped_ = false;  // next() gives no more lines in this reading
    Stop stop_ = Stop::end;
    int readErrno_ = 0;
};
