#include "srecord_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace {

const char kSyntaxError[] = "S-format syntax error.";
const char kTooLarge[] = "S-format file is larger than 64 MiB.";
constexpr size_t kNotFound = static_cast<size_t>(-1);

bool isDataRecord(const SRecord &record) { return record.type >= 1 && record.type <= 3; }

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

// The next occurrence of one character, found without searching any byte twice
// however the buffer grows between calls.
struct CharFinder {
    char wanted;
    size_t found = kNotFound;  // next occurrence, kNotFound when none before searched
    size_t searched = 0;       // bytes before this offset have been searched

    void reset() {
        found = kNotFound;
        searched = 0;
    }
    size_t next(const char *bytes, size_t from, size_t end) {
        if (found != kNotFound && found >= from) return found;
        const size_t start = std::max(from, searched);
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

}  // namespace

struct SRecordFileState {
    std::string path;
    uint32_t count = 0;
    std::string errorText = "no error.";
    uint32_t lastAddress = 0;

    // Data window: bytes must lie in [windowFirst, windowLast], and the blocks
    // they fall in must never have been left before.
    bool hasWindow = false;
    uint32_t windowFirst = 0;
    uint32_t windowLast = 0;
    uint32_t blockSize = 0;
    int blockShift = -1;                  // log2 of blockSize when it is a power of two
    uint32_t firstBlock = 0;              // windowFirst / blockSize
    std::vector<uint64_t> sentBlocks;     // one bit per block of the window
    bool hasCurrentBlock = false;
    uint32_t currentBlock = 0;

    size_t chunkSize = kSRecordReadChunk;
    // The file's bytes; once held is set they are the whole file and every
    // read goes over them instead of the file.
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    size_t capacity = 0;
    bool held = false;
    bool accepted = false;          // the latest read accepted the whole file

    // Position of one read in bytes.
    size_t lineStart = 0;           // first byte of the line not yet taken
    CharFinder carriageReturns{'\r'};
    CharFinder lineFeeds{'\n'};
    uint32_t dataRecords = 0;       // data records of this read so far, for S5 and S6

    uint32_t blockOf(uint32_t address) const {
        return blockShift >= 0 ? address >> blockShift : address / blockSize;
    }

    bool isSent(uint32_t block) const {
        uint32_t bit = block - firstBlock;
        return (sentBlocks[bit / 64] >> (bit % 64)) & 1;
    }
    void markSent(uint32_t block) {
        uint32_t bit = block - firstBlock;
        sentBlocks[bit / 64] |= uint64_t(1) << (bit % 64);
    }

    void startRead() {
        count = 0;
        lastAddress = 0;
        dataRecords = 0;
        accepted = false;
        hasCurrentBlock = false;
        std::fill(sentBlocks.begin(), sentBlocks.end(), 0);
        lineStart = 0;
        carriageReturns.reset();
        lineFeeds.reset();
    }

    bool fail(const char *text) {
        errorText = text;
        return false;
    }

    // A count record (S5 with 16 bits, S6 with 24) must give the number of data
    // records before it: a record lost from the file shows here.
    bool checkRecordCount(const SRecord &record) const {
        if (record.type == 5) return record.address == dataRecords;
        if (record.type != 6) return true;
        // The decoder reads two bytes of address for S6; the count's third byte is data.
        if (record.length < 1) return false;
        return ((record.address << 8) | record.data[0]) == dataRecords;
    }

    // Follows the blocks that the stream assembles from the records: a block
    // goes out when a data byte of another block arrives and can never be
    // written again.
    bool checkWindow(const SRecord &record) {
        if (!hasWindow || !isDataRecord(record) || record.length <= 0) return true;
        const uint64_t first = record.address;
        const uint64_t last = first + static_cast<uint64_t>(record.length) - 1;
        if (first < windowFirst || last > windowLast) {
            errorText = "S-format address out of flash.";
            return false;
        }
        if (blockSize == 0) return true;
        // Both lie in the window now, so they fit 32 bits.
        const uint32_t lastBlock = blockOf(static_cast<uint32_t>(last));
        for (uint32_t block = blockOf(static_cast<uint32_t>(first)); block <= lastBlock; ++block) {
            if (hasCurrentBlock && block == currentBlock) continue;
            if (hasCurrentBlock) markSent(currentBlock);
            if (isSent(block)) {
                errorText = "S-format address decrease.";
                return false;
            }
            hasCurrentBlock = true;
            currentBlock = block;
        }
        return true;
    }

    // One non-empty line: decode, check, hand over, count.
    bool takeLine(std::string_view text, SRecord &record, SendDataHandler handler, void *user) {
        if (text.size() > kSRecordLineMaxLength || !parseLine(record, text) || !checkRecordCount(record))
            return fail(kSyntaxError);
        if (isDataRecord(record) && lastAddress > record.address) return fail("S-format address decrease.");
        if (!checkWindow(record)) return false;
        lastAddress = record.address;
        if (handler && !handler(&record, user)) return false;
        ++count;
        if (isDataRecord(record)) ++dataRecords;
        return true;
    }

    // Takes the lines of bytes from lineStart on that have ended; atEnd, the
    // last one too. A line ends at a LF or at a CR; the empty line between the
    // two of a CR LF pair is skipped like any other. The line still open is
    // judged at once on what is plain already: its first character and its length.
    bool takeLines(bool atEnd, SRecord &record, SendDataHandler handler, void *user) {
        const char *text = bytes.get();
        for (;;) {
            size_t lineEnd = std::min(carriageReturns.next(text, lineStart, size),
                                      lineFeeds.next(text, lineStart, size));
            if (lineEnd == kNotFound) {
                const size_t open = size - lineStart;
                if (open > 0 && (text[lineStart] != 'S' || open > kSRecordLineMaxLength)) return fail(kSyntaxError);
                if (!atEnd || open == 0) return true;
                lineEnd = size;
            }
            if (lineEnd > lineStart &&
                !takeLine(std::string_view(text + lineStart, lineEnd - lineStart), record, handler, user))
                return false;
            if (lineEnd == size) return true;
            lineStart = lineEnd + 1;
        }
    }

    // Room for at least one more byte, up to one byte past the size limit.
    void grow(size_t wanted) {
        wanted = std::min(std::max(wanted, size + 1), kSRecordFileMaxSize + 1);
        if (wanted <= capacity) return;
        std::unique_ptr<char[]> larger(new char[wanted]);
        if (size > 0) std::memcpy(larger.get(), bytes.get(), size);
        bytes = std::move(larger);
        capacity = wanted;
    }

    // The first reading: the file's bytes are kept as they come and the lines
    // are taken chunk by chunk, so that a plainly bad file ends the read at once.
    bool readFile(std::FILE *file, SRecord &record, SendDataHandler handler, void *user) {
        const uint64_t fileSize = regularFileSize(file);
        if (fileSize > kSRecordFileMaxSize) return fail(kTooLarge);
        size = 0;
        // A regular file fits at once, with the byte that shows its end.
        grow(fileSize > 0 ? static_cast<size_t>(fileSize) + 1 : chunkSize);
        for (;;) {
            if (size == capacity) grow(std::max(capacity * 2, chunkSize));
            errno = 0;
            const size_t got = std::fread(bytes.get() + size, 1, std::min(chunkSize, capacity - size), file);
            if (got == 0) {
                if (std::ferror(file)) return fail(std::strerror(errno ? errno : EIO));
                held = true;
                return takeLines(true, record, handler, user);
            }
            size += got;
            if (size > kSRecordFileMaxSize) return fail(kTooLarge);
            if (!takeLines(false, record, handler, user)) return false;
        }
    }
};

SRecordFile::SRecordFile(const std::string &path, size_t chunkSize) : state_(new SRecordFileState) {
    state_->path = path;
    state_->chunkSize = chunkSize > 0 ? chunkSize : 1;
}

SRecordFile::~SRecordFile() { delete state_; }

void SRecordFile::setDataWindow(uint32_t first, uint32_t last, uint32_t blockSize) {
    SRecordFileState &s = *state_;
    s.hasWindow = first <= last;
    s.windowFirst = first;
    s.windowLast = last;
    s.blockSize = blockSize;
    s.blockShift = -1;
    for (int shift = 0; shift < 32; ++shift)
        if (blockSize == uint32_t(1) << shift) s.blockShift = shift;
    s.sentBlocks.clear();
    if (s.hasWindow && blockSize > 0) {
        s.firstBlock = first / blockSize;
        uint64_t blocks = uint64_t(last / blockSize) - s.firstBlock + 1;
        s.sentBlocks.assign(static_cast<size_t>((blocks + 63) / 64), 0);
    }
}

bool SRecordFile::read(SendDataHandler handler, void *user) {
    SRecordFileState &s = *state_;
    SRecord record;
    if (s.held) {
        s.startRead();
        s.accepted = s.takeLines(true, record, handler, user);
        return s.accepted;
    }
    // Binary mode: line ends are found here, alike on every platform.
    std::FILE *file = std::fopen(s.path.c_str(), "rb");
    if (!file) {
        s.errorText = std::strerror(errno);
        s.accepted = false;
        return false;
    }
    s.startRead();
    s.accepted = s.readFile(file, record, handler, user);
    std::fclose(file);
    return s.accepted;
}

bool SRecordFile::accepted() const { return state_->accepted; }

uint32_t SRecordFile::recordCount() const { return state_->count; }

const char *SRecordFile::lastError() const { return state_->errorText.c_str(); }
