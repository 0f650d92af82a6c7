#pragma once
// Private state of the FlashWriter and the steps that run on it. Only the
// writer's own sources and its tests include this header.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection_interface.h"
#include "flash_writer.h"

class SRecordFile;
struct SRecord;

// The streaming part of the state; the record handler gets it as its user pointer.
struct SendState {
    std::unique_ptr<quorb::ConnectionInterface> channel;
    uint32_t blockAddress = 0;  // block being assembled; the chip's write address when it goes out
    uint8_t block[kFlashBlockSize] = {};
    bool pending = false;                                   // block holds bytes not yet sent
    bool replyOwed = false;                                 // a data frame is out, its reply not read yet
    uint32_t owedAddress = 0;                               // that frame's block address
    size_t owedProgress = 0;                                // progress lines held then; later ones await it
    BlockOrder blocks{kFlashWindow};                        // which block the records are in
    uint32_t processed = 0;                                 // records handled so far
    uint32_t total = 0;                                     // records of the file, from the check pass
    std::vector<double> progress;                           // progress lines not printed yet, in percent
    std::chrono::steady_clock::time_point progressPrinted;  // when they were last printed
    std::string streamError;                                // which frame ended the stream, and why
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
// Reads one byte (time-out REPLY_TIMEOUT_MS unless given); sets errorText to noByteText or
// otherByteText.
bool expectByte(FlashWriterState &state, uint8_t expected, const char *noByteText, const char *otherByteText,
                int32_t timeout = REPLY_TIMEOUT_MS);
// Greeting, baud change, then the second reading of the file.
bool startWriting(FlashWriterState &state);

// Write program frames.
bool changeBaudrate(FlashWriterState &state);
bool sendAddress(SendState &send);
// Leaves the data frame's reply owed: the next block is assembled while the chip programs this one.
bool sendData(SendState &send);
// Reads the reply owed for the last data frame, if one is: before any other
// frame, at the end of the stream, and before the progress of the records
// handled since is printed. On failure it prints the progress held when that
// frame went out, then the data frame's notice.
bool settleDataReply(SendState &send);

// A new stream of total records to a freshly started write program.
void startStream(SendState &send, uint32_t total);
// Turns the records of the second reading into address and data frames.
bool SendDataHandler(const SRecord *record, void *user);
// Progress lines are held back while a block is assembled and printed once
// a frame is on the line, so that the next frame goes out as soon as the
// reply is in; on a fast line a few blocks share one print. Every other
// message of the stream prints what is held first, so standard error gets
// the same bytes in the same order.
void printProgress(SendState &send);         // all held lines, now
void printProgressWhenDue(SendState &send);  // the same, unless they were printed a moment ago

// The rates the write program can switch to.
bool isSupportedBaudrate(uint32_t baudrate);

}  // namespace writer
