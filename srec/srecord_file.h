#pragma once
// An S-record file, read line by line with an address order check. The first
// read that reaches the end of the file keeps its bytes, and every later read
// goes over that copy: what was checked is what is streamed.

#include <cstddef>
#include <cstdint>
#include <string>

#include "block_order.h"
#include "srecord.h"

// A file larger than this fails its read: a full flash in 1-byte records is under 4 MB.
constexpr size_t kSRecordFileMaxSize = 64u * 1024 * 1024;
// A line longer than this is a syntax error; the longest record has 514 characters.
constexpr size_t kSRecordLineMaxLength = 1024;
// Bytes asked of the file at a time.
constexpr size_t kSRecordReadChunk = 64 * 1024;

// Called once for every record of the file; return false to stop the read.
// The record is valid only during the call.
using SendDataHandler = bool (*)(const SRecord *record, void *user);

class SRecordFile {
public:
    // chunkSize: bytes asked of the file at a time (tests use a few).
    explicit SRecordFile(const std::string &path, size_t chunkSize = kSRecordReadChunk);
    ~SRecordFile();
    SRecordFile(const SRecordFile &) = delete;
    SRecordFile &operator=(const SRecordFile &) = delete;

    // Restricts data bytes to the window and, since the data go out in its
    // blocks in file order, refuses a data byte that comes back to a block the
    // records have already left (see BlockOrder), and a byte of the block in
    // hand given again with another value (blocks of up to 64 KiB). Without a
    // call, no such checks.
    void setDataWindow(const DataWindow &window);
    void setDataWindow(uint32_t first, uint32_t last, uint32_t blockSize);

    // Reads the whole file; handler may be null. True when every record was accepted.
    // A line fails as soon as it is plainly bad (its first character is no 'S',
    // or it is longer than kSRecordLineMaxLength), before the rest is read;
    // from a pipe, as soon as the bytes that show it have come. A terminal
    // device fails before a byte is read.
    bool read(SendDataHandler handler, void *user);

    // True when the latest read accepted the whole file.
    bool accepted() const;

    // Records handled by the latest read.
    uint32_t recordCount() const;

    // Whether a data record of the latest read held at least one byte: a file
    // without one only has the flash erased.
    bool hasDataBytes() const;
    // Whether the latest read met an end record (S7, S8 or S9), or ended with
    // a count record (S5 or S6, which must count the data records before it)
    // that no data record follows; without either the file may have been cut
    // short.
    bool hasEndRecord() const;

    // Describes the latest failure.
    const char *lastError() const;

private:
    struct SRecordFileState *state_;
};
