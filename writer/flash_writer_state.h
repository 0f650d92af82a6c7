#pragma once
// Private state of the FlashWriter and the steps that run on it. Only the
// writer's own sources and its tests include this header.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection_interface.h"
#include "flash_writer.h"

class SRecordFile;
struct SRecord;

// A frame on the line whose reply has not been read yet. Replies come in the
// order of the frames, so the owed replies are a queue.
struct OwedReply {
    enum class Frame { address, data, flashCheck };
    Frame frame;
    uint32_t address;    // the address the frame names, or where its block goes
    int32_t frameBytes;  // its bytes on the line
};

// Progress lines not printed yet, in groups: the lines of the records from
// the end of the group before up to endRecord (counted from 0), taken while
// framesBefore frames had gone out, and printed once all of those are
// answered. Records read while no frame goes out join one group, so a long
// run of them holds no more than one.
struct HeldProgress {
    uint32_t framesBefore;
    uint32_t endRecord;
    bool complete;  // the group ends with the line of 100 %
};
// The streaming part of the state; the record handler gets it as its user pointer.
struct SendState {
    std::unique_ptr<quorb::ConnectionInterface> channel;
    uint32_t blockAddress = 0;  // block being assembled; the chip's write address when it goes out
    uint8_t block[FLASH_BLOCK_SIZE] = {};
    uint32_t supplied = 0;              // bit n: byte n of the block came from the file
    bool pending = false;               // block holds bytes not yet sent
    bool addressOwed = false;           // a block was not sent: the chip's write address is behind
    std::deque<OwedReply> owed;         // frames out, oldest first, their replies not read yet
    int32_t bytesOwed = 0;              // their bytes: never more than the chip's receive ring holds
    uint32_t framesSent = 0;            // frames of this stream written
    uint32_t framesAnswered = 0;        // of them, answered '0': the frame transport's report
    BlockOrder blocks{kFlashWindow};    // which block the records are in
    uint32_t processed = 0;             // records handled so far
    uint32_t total = 0;                 // records of the file, from the check pass
    std::deque<HeldProgress> progress;  // progress lines not printed yet, oldest first
    uint32_t linesPrinted = 0;          // records whose progress line is out
    std::chrono::steady_clock::time_point progressPrinted;  // when lines were last printed
    // Printing more often than this would cost the host more than the user gains.
    std::chrono::milliseconds progressInterval{40};
    std::vector<uint8_t> image;  // the flash as the blocks sent leave it: what the flash check expects
    uint32_t chipFlashCrc = 0;   // the CRC the chip gave for its flash
    uint32_t chipRate = START_BAUD_RATE;  // bit/s the chip sends at in the stream
    // How the stream ended, when a frame ended it: what the driver prints,
    // which frame it was, and the notice its short write leaves on standard
    // error. The streaming layer prints the notice after the progress lines.
    std::string streamError;
    OwedReply::Frame failedFrame = OwedReply::Frame::data;
    const char *failureNotice = nullptr;
};

struct FlashWriterState {
    std::string errorText = "no error.";
    // Set by connect(), which write() needs first.
    uint32_t baudrate = 0;
    std::string baudrateText;  // the rate as the user wrote it
    SRecordFile *file = nullptr;
    SendState send;
    // A port that runs off the chip's rate: changeBaudrate leaves the warning
    // here, to be printed on a line of its own once the start is done.
    std::string rateWarning;
    std::function<quorb::ConnectionInterface *()> makeChannel;
};

namespace writer {

// Above ONE_STAGE_HIGHEST_RATE the boot firmware takes the loader, which then
// takes the write program at the write rate.
bool twoStageStart(uint32_t baudrate);
// Boot firmware: bit-rate matching, handshake, upload with echo check, erase;
// of the write program, or of the loader when the start has two stages.
bool sendWriteProgram(FlashWriterState &state);
bool sendBootProgram(FlashWriterState &state, const uint8_t *image, uint32_t size);
// The loader's part of a two-stage start: its greeting, the baud frame, the
// write program's upload and the write program's greeting at the write rate.
bool startLoadedWriteProgram(FlashWriterState &state);
// The upload frame (wire_protocol.h) and the loader's answer.
bool uploadWriteProgram(FlashWriterState &state);
// Reads one byte (time-out REPLY_TIMEOUT_MS unless given); sets errorText to noByteText or
// otherByteText.
bool expectByte(FlashWriterState &state, uint8_t expected, const char *noByteText, const char *otherByteText,
                int32_t timeout = REPLY_TIMEOUT_MS);
// The program's greeting at the start rate and the baud frame that moves
// both ends to the write rate: "fail connection.", "? X2" or
// "changeBaudrate() is FAIL!" when they fail.
bool greetingAndBaudChange(FlashWriterState &state);
// Greeting and baud change (unless a two-stage start did them), then the
// file's records, from the copy its check kept.
bool startWriting(FlashWriterState &state);

// Write program frames. changeBaudrate leaves a warning in rateWarning for a
// port that cannot make the chip's rate.
bool changeBaudrate(FlashWriterState &state);
// Prints rateWarning, if any, and clears it.
void printRateWarning(FlashWriterState &state);
// The address frame for blockAddress.
bool sendAddress(SendState &send);
// The data frame for block, to go to blockAddress; its reply is taken later,
// so the next blocks are assembled and sent while the chip programs this one.
bool sendData(SendState &send);
// The one way a frame goes out: first the oldest owed replies are taken
// until the frame fits in the chip's receive ring beside the frames still
// unanswered, then it is written and its reply becomes owed. A short write
// takes every owed reply before it reports itself, so that a failure is
// always reported at the first frame that failed.
bool request(SendState &send, OwedReply::Frame frame, const uint8_t *bytes, int32_t size, uint32_t address);
// Reads and judges the oldest owed reply; a '0' counts its frame in
// framesAnswered. A reply other than '0', or none within its time-out from
// the start of this wait, ends the stream: streamError, failedFrame and
// failureNotice say how. The frame transport prints nothing of the stream.
bool takeReply(SendState &send);
// Takes every owed reply, oldest first.
bool takeAllReplies(SendState &send);
// Asks the chip for the CRC of its whole flash and compares it with the
// image of what was sent.
bool checkFlash(SendState &send);

// A new stream of total records to a freshly started write program.
void startStream(SendState &send, uint32_t total);
// Turns the file's records into address and data frames. A block that the
// file gives whole as 0xFF is left as the erase left it.
bool SendDataHandler(const SRecord *record, void *user);
// After the reading: takes the replies still owed and prints the progress
// lines they held back, or reports the frame that failed. Progress lines
// are the streaming layer's alone: a line waits until every frame that went
// out before its record is answered, so that standard error gets the bytes
// it would get if each reply were read before the next record.
bool finishStream(SendState &send);

// The rates the write program can switch to.
bool isSupportedBaudrate(uint32_t baudrate);

}  // namespace writer
