#pragma once
// An S-record file on disk, read line by line with an address order check.

#include <cstdint>
#include <string>

#include "srecord.h"

// Called once for every record of the file; return false to stop the read.
// The record is valid only during the call.
using SendDataHandler = bool (*)(const SRecord *record, void *user);

class SRecordFile {
public:
    explicit SRecordFile(const std::string &path);
    ~SRecordFile();
    SRecordFile(const SRecordFile &) = delete;
    SRecordFile &operator=(const SRecordFile &) = delete;

    // Restricts data bytes to [first, last] and, since the data go out in blocks
    // of blockSize bytes in file order, refuses a data byte that comes back to a
    // block the records have already left. Without a call, no such checks.
    void setDataWindow(uint32_t first, uint32_t last, uint32_t blockSize);

    // Reads the whole file; handler may be null. True when every record was accepted.
    bool read(SendDataHandler handler, void *user);

    // Records handled by the latest read.
    uint32_t recordCount() const;

    // Describes the latest failure.
    const char *lastError() const;

private:
    struct SRecordFileState *state_;
};
