#include "srecord_file.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "line_reader.h"

namespace {

const char kSyntaxError[] = "S-format syntax error.";
const char kTooLarge[] = "S-format file is larger than 64 MiB.";
const char kDecrease[] = "S-format address decrease.";

}  // namespace

struct SRecordFileState {
    std::string path;
    uint32_t count = 0;
    std::string errorText = "no error.";
    uint32_t lastAddress = 0;

    LineReader lines;
    std::unique_ptr<BlockOrder> blocks;  // the data window; none: no such checks
    bool accepted = false;               // the latest read accepted the whole file
    uint32_t dataRecords = 0;            // data records of this read so far, for S5 and S6

    SRecordFileState(const std::string &path, size_t chunkSize)
        : path(path), lines({chunkSize, kSRecordLineMaxLength, kSRecordFileMaxSize}) {}

    void startRead() {
        count = 0;
        lastAddress = 0;
        dataRecords = 0;
        accepted = false;
        if (blocks) blocks->restart();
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

    // Follows the blocks that the stream will assemble from the records.
    bool checkWindow(const SRecord &record) {
        if (!blocks || !isDataRecord(record) || record.length <= 0) return true;
        const uint32_t length = static_cast<uint32_t>(record.length);
        if (!blocks->holds(record.address, length)) return fail("S-format address out of flash.");
        if (blocks->enterRun(record.address, length) == BlockOrder::Entry::back) return fail(kDecrease);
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
        if (isDataRecord(record)) ++dataRecords;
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

const char *SRecordFile::lastError() const { return state_->errorText.c_str(); }
