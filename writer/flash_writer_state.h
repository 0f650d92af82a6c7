#pragma once
// Private state of the FlashWriter and the steps that run on it. Only the
// writer's own sources and its tests include this header.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "connection_interface.h"
#include "flash_writer.h"

class SRecordFile;
struct SRecord;

// The streaming part of the state; the record handler gets it as its user pointer.
struct SendState {
    std::unique_ptr<quorb::ConnectionInterface> channel;
    uint32_t blockAddress = 0;          // block being assembled; the chip's write address when it goes out
    uint8_t block[kFlashBlockSize] = {};
    bool pending = false;               // block holds bytes not yet sent
    BlockOrder blocks{kFlashWindow};    // which block the records are in
    uint32_t processed = 0;             // records handled so far
    uint32_t total = 0;                 // records of the file, from the check pass
    std::string streamError;            // which frame ended the stream, and why
};

struct FlashWriterState {
    std::string errorText = "no error.";
    uint32_t baudrate = 115200;
    std::string baudrateText = "115200";  // the rate as the user wrote it
    SRecordFile *file = nullptr;
    SendState send;
    std::function<quorb::ConnectionInterface *()> makeChannel;
};

namespace writer {

// Boot firmware: bit-rate matching, handshake, upload with echo check, erase.
bool sendWriteProgram(FlashWriterState &state);
// Reads one byte (time-out 64 unless given); sets errorText to noByteText or
// otherByteText.
bool expectByte(FlashWriterState &state, uint8_t expected, const char *noByteText,
                const char *otherByteText, int32_t timeout = 64);
// Greeting, baud change, then the second reading of the file.
bool startWriting(FlashWriterState &state);

// Write program frames.
bool changeBaudrate(FlashWriterState &state);
bool sendAddress(SendState &send);
bool sendData(SendState &send);

// A new stream of total records to a freshly started write program.
void startStream(SendState &send, uint32_t total);
// Turns the records of the second reading into address and data frames.
bool SendDataHandler(const SRecord *record, void *user);

// The rates the write program can switch to.
bool isSupportedBaudrate(uint32_t baudrate);

}  // namespace writer
