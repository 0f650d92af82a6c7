#include "srecord_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kChunkSize = 64 * 1024;
// The decoder looks at no character past the checksum of the longest record
// (position 517), so a line is kept only up to this many characters.
constexpr size_t kKeptLineLength = 1024;

bool isDataRecord(const SRecord &record) { return record.type >= 1 && record.type <= 3; }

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
    uint32_t firstBlock = 0;              // windowFirst / blockSize
    std::vector<uint64_t> sentBlocks;     // one bit per block of the window
    bool hasCurrentBlock = false;
    uint32_t currentBlock = 0;

    // Reused by every read so that lines cost no allocation.
    std::vector<char> chunk;
    std::string line;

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
        hasCurrentBlock = false;
        std::fill(sentBlocks.begin(), sentBlocks.end(), 0);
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
        const uint32_t lastBlock = static_cast<uint32_t>(last / blockSize);
        for (uint32_t block = static_cast<uint32_t>(first / blockSize); block <= lastBlock; ++block) {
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
        if (!parseLine(record, text)) {
            errorText = "S-format syntax error.";
            return false;
        }
        if (isDataRecord(record) && lastAddress > record.address) {
            errorText = "S-format address decrease.";
            return false;
        }
        if (!checkWindow(record)) return false;
        lastAddress = record.address;
        if (handler && !handler(&record, user)) return false;
        ++count;
        return true;
    }
};

SRecordFile::SRecordFile(const std::string &path) : state_(new SRecordFileState) {
    state_->path = path;
}

SRecordFile::~SRecordFile() { delete state_; }

void SRecordFile::setDataWindow(uint32_t first, uint32_t last, uint32_t blockSize) {
    SRecordFileState &s = *state_;
    s.hasWindow = first <= last;
    s.windowFirst = first;
    s.windowLast = last;
    s.blockSize = blockSize;
    s.sentBlocks.clear();
    if (s.hasWindow && blockSize > 0) {
        s.firstBlock = first / blockSize;
        uint64_t blocks = uint64_t(last / blockSize) - s.firstBlock + 1;
        s.sentBlocks.assign(static_cast<size_t>((blocks + 63) / 64), 0);
    }
}

bool SRecordFile::read(SendDataHandler handler, void *user) {
    SRecordFileState &s = *state_;
    // Binary mode: a CR before the LF is dropped here, alike on every platform.
    std::FILE *file = std::fopen(s.path.c_str(), "rb");
    if (!file) {
        s.errorText = std::strerror(errno);
        return false;
    }
    s.startRead();
    if (s.chunk.empty()) s.chunk.resize(kChunkSize);
    s.line.clear();
    s.line.reserve(kKeptLineLength);

    SRecord record;
    size_t lineLength = 0;   // characters of the current line seen so far
    char lastChar = 0;       // its last character
    bool ok = true;

    // Ends the line gathered in s.line (the part of it before the chunk's end).
    auto finishGathered = [&](bool endedByLineFeed) {
        if (endedByLineFeed && lineLength > 0 && lastChar == '\r') {
            --lineLength;
            if (s.line.size() > lineLength) s.line.pop_back();
        }
        bool result = lineLength == 0 || s.takeLine(s.line, record, handler, user);
        s.line.clear();
        lineLength = 0;
        return result;
    };

    while (ok) {
        errno = 0;
        size_t got = std::fread(s.chunk.data(), 1, s.chunk.size(), file);
        if (got == 0) {
            if (std::ferror(file)) {
                s.errorText = std::strerror(errno ? errno : EIO);
                ok = false;
            } else if (lineLength > 0) {
                ok = finishGathered(false);
            }
            break;
        }
        const char *position = s.chunk.data();
        const char *end = position + got;
        while (ok && position < end) {
            const char *lineFeed = static_cast<const char *>(std::memchr(position, '\n', end - position));
            const char *textEnd = lineFeed ? lineFeed : end;
            size_t n = textEnd - position;
            if (lineFeed && lineLength == 0) {
                // The whole line lies in the chunk: decode it in place.
                if (n > 0 && textEnd[-1] == '\r') --n;
                if (n > 0) ok = s.takeLine(std::string_view(position, n), record, handler, user);
            } else {
                if (n > 0) {
                    size_t room = kKeptLineLength > s.line.size() ? kKeptLineLength - s.line.size() : 0;
                    s.line.append(position, n < room ? n : room);
                    lineLength += n;
                    lastChar = textEnd[-1];
                }
                if (lineFeed) ok = finishGathered(true);
            }
            position = lineFeed ? lineFeed + 1 : end;
        }
    }
    std::fclose(file);
    return ok;
}

uint32_t SRecordFile::recordCount() const { return state_->count; }

const char *SRecordFile::lastError() const { return state_->errorText.c_str(); }
