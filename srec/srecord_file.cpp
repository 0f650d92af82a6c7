#include "srecord_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "line_reader.h"

namespace {

const char kSyntaxError[] = "S-format syntax error.";
const char kTooLarge[] = "S-format file is larger than 64 MiB.";
const char kDecrease[] = "S-format address decrease.";
const char kTerminal[] = "S-format file is a terminal device.";
const char kConflict[] = "S-format data conflict.";

// The bytes that the file has given so far in the block in hand, for blocks
// up to kLargestBlock bytes; a byte given again must keep its value. A block
// that has gone out can no longer be given at all, so one block is enough.
// Blocks of up to 64 bytes (the flash's are 32) keep which bytes were given
// in one mask, so that a piece that meets no given byte costs one test; in
// larger ones each byte carries the number of the block entry that gave it,
// so that entering a new block is one increment however large the block.
class BlockBytes {
public:
    static constexpr uint32_t kLargestBlock = 64 * 1024;

    void reset(uint32_t blockSize) {
        blockSize_ = blockSize <= kLargestBlock ? blockSize : 0;
        values_.assign(blockSize_, 0);
        givenIn_.assign(blockSize_ > 64 ? blockSize_ : 0, 0);
        entry_ = 0;
        givenMask_ = 0;
    }
    void enterNewBlock() {
        givenMask_ = 0;
        if (++entry_ == 0) {  // after 2^32 entries the stamps start over
            std::fill(givenIn_.begin(), givenIn_.end(), 0);
            entry_ = 1;
        }
    }
    // False when a byte of the piece (which lies in the block) was given
    // before with another value.
    bool give(uint32_t offset, const uint8_t *data, uint32_t size) {
        if (blockSize_ == 0) return true;
        if (blockSize_ <= 64) {
            const uint64_t piece = (size == 64 ? ~uint64_t(0) : (uint64_t(1) << size) - 1) << offset;
            if ((givenMask_ & piece) != 0) {
                for (uint32_t i = 0; i < size; ++i)
                    if (((givenMask_ >> (offset + i)) & 1) && values_[offset + i] != data[i]) return false;
            }
            givenMask_ |= piece;
            std::memcpy(&values_[offset], data, size);
            return true;
        }
        for (uint32_t i = 0; i < size; ++i) {
            const uint32_t at = offset + i;
            if (givenIn_[at] == entry_ && values_[at] != data[i]) return false;
            givenIn_[at] = entry_;
            values_[at] = data[i];
        }
        return true;
    }

private:
    uint32_t blockSize_ = 0;  // 0: not checked
    std::vector<uint8_t> values_;
    uint64_t givenMask_ = 0;         // blocks of up to 64 bytes
    std::vector<uint32_t> givenIn_;  // larger blocks: the entry that gave each byte
    uint32_t entry_ = 0;
};

}  // namespace

struct SRecordFileState {
    std::string path;
    uint32_t count = 0;
    std::string errorText = "no error.";
    uint32_t lastAddress = 0;

    LineReader lines;
    std::unique_ptr<BlockOrder> blocks;  // the data window; none: no such checks
    BlockBytes blockBytes;               // with blocks: what the block in hand has been given
    bool accepted = false;               // the latest read accepted the whole file
    uint32_t dataRecords = 0;            // data records of this read so far, for S5 and S6
    bool anyDataByte = false;            // a data record of this read held a byte
    bool endRecord = false;              // an S7, S8 or S9 came in this read
    bool countAtEnd = false;             // an S5 or S6 came and no data record after it

    SRecordFileState(const std::string &path, size_t chunkSize)
        : path(path), lines({chunkSize, kSRecordLineMaxLength, kSRecordFileMaxSize}) {}

    void startRead() {
        count = 0;
        lastAddress = 0;
        dataRecords = 0;
        anyDataByte = false;
        endRecord = false;
        countAtEnd = false;
        accepted = false;
        if (blocks) blocks->restart();
        blockBytes.enterNewBlock();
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

    // Follows the blocks that the stream will assemble from the records, piece
    // by piece, and the values their bytes have been given.
    bool checkWindow(const SRecord &record) {
        if (!blocks || !isDataRecord(record) || record.length <= 0) return true;
        uint32_t address = record.address;
        uint32_t left = static_cast<uint32_t>(record.length);
        if (!blocks->holds(address, left)) return fail("S-format address out of flash.");
        const uint8_t *data = record.data;
        while (left > 0) {
            const BlockPiece piece = blocks->pieceAt(address, left);
            switch (blocks->enter(piece.base)) {
            case BlockOrder::Entry::back: return fail(kDecrease);
            case BlockOrder::Entry::moved: blockBytes.enterNewBlock(); break;
            case BlockOrder::Entry::same: break;
            }
            if (!blockBytes.give(piece.offset, data, piece.size)) return fail(kConflict);
            address += piece.size;
            data += piece.size;
            left -= piece.size;
        }
        return true;
    }

    // One line: decode, check, hand over, count.
    bool takeLine(std::string_view text, SRecord &record, SendDataHandler handler, void *user) {
        if (!parseLine(record, text) || !checkRecordCount(record)) return fail(kSyntaxError);
        if (isDataRecord(record) && lastAddress > record.address) return fail(kDecrease);
        if (!checkWindow(record)) return false;
        lastAddress = record.address;
        if (handler && !handler(&record, user)) return false;
        ++count;
        if (isDataRecord(record)) {
            ++dataRecords;
            if (record.length > 0) anyDataByte = true;
            countAtEnd = false;
        }
        if (record.type >= 7 && record.type <= 9) endRecord = true;
        // A count record has already been checked against the data before it;
        // tools that write no execution address end their files with one.
        if (record.type == 5 || record.type == 6) countAtEnd = true;
        return true;
    }

    // Every line of the reading that start() began.
    bool takeLines(SendDataHandler handler, void *user) {
        SRecord record;
        std::string_view text;
        while (lines.next(text))
            if (!takeLine(text, record, handler, user)) return false;
        switch (lines.stop()) {
        case LineReader::Stop::end: return true;
        case LineReader::Stop::badLine: return fail(kSyntaxError);
        case LineReader::Stop::tooLarge: return fail(kTooLarge);
        case LineReader::Stop::terminal: return fail(kTerminal);
        case LineReader::Stop::readError: return fail(std::strerror(lines.readErrno()));
        }
        return false;
    }
};

SRecordFile::SRecordFile(const std::string &path, size_t chunkSize)
    : state_(new SRecordFileState(path, chunkSize)) {}

SRecordFile::~SRecordFile() { delete state_; }

void SRecordFile::setDataWindow(const DataWindow &window) {
    state_->blocks.reset(window.first <= window.last ? new BlockOrder(window) : nullptr);
    state_->blockBytes.reset(state_->blocks ? window.blockSize : 0);
}

void SRecordFile::setDataWindow(uint32_t first, uint32_t last, uint32_t blockSize) {
    setDataWindow(DataWindow{first, last, blockSize});
}

bool SRecordFile::read(SendDataHandler handler, void *user) {
    SRecordFileState &s = *state_;
    if (!s.lines.start(s.path)) {
        s.errorText = std::strerror(errno);
        s.accepted = false;
        return false;
    }
    s.startRead();
    s.accepted = s.takeLines(handler, user);
    s.lines.finish();
    return s.accepted;
}

bool SRecordFile::accepted() const { return state_->accepted; }

uint32_t SRecordFile::recordCount() const { return state_->count; }

bool SRecordFile::hasDataBytes() const { return state_->anyDataByte; }

bool SRecordFile::hasEndRecord() const { return state_->endRecord || state_->countAtEnd; }

const char *SRecordFile::lastError() const { return state_->errorText.c_str(); }
