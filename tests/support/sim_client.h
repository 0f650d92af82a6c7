#pragma once
// The host's side of a conversation with zolvane-sim, for tests that must say
// what the host tool never says: a serial port on the simulator's terminal,
// the boot handshake, and the write program's frames, sent one at a time or
// as a stream of several frames ahead of their replies.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace simclient {

// A serial port on the terminal, 8N1 raw.
class Port {
public:
    ~Port();
    bool open(const std::string &path, int baud, std::string &error);
    bool setBaud(int baud);
    // Any bytes: one frame, several, or a frame cut short.
    bool write(const std::vector<uint8_t> &bytes);
    // One byte, or -1 after timeoutMs without one.
    int readByte(int timeoutMs);
    // Up to n bytes, waiting up to timeoutMs for each.
    std::vector<uint8_t> read(size_t n, int timeoutMs);
    void close();

private:
    int fd_ = -1;
};

// Frames of the write program: the last byte is the sum of the others.
std::vector<uint8_t> frame(uint8_t command, const std::vector<uint8_t> &payload);
std::vector<uint8_t> bigEndian32(uint32_t value);
std::vector<uint8_t> addressFrame(uint32_t address);
std::vector<uint8_t> dataFrame(const std::vector<uint8_t> &block);  // FLASH_BLOCK_SIZE bytes
// Frames one after another, as one write.
std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>> &frames);

// Bit-rate matching, handshake, upload with echo check and erase end, at the
// port's rate; on failure `error` tells the step.
bool bootUpload(Port &port, const uint8_t *image, size_t size, std::string &error);
// Greeting, baud frame, switch, confirmation byte.
bool startWriting(Port &port, int baud, std::string &error);
// One frame, then its reply: the reply byte, or -1 when none came.
int sendAddress(Port &port, uint32_t address);
int sendData(Port &port, const std::vector<uint8_t> &block);

// Frames in flight: each frame goes out as soon as the bytes of the frames
// still unanswered, its own included, fit in `windowBytes`; until then the
// owed replies are read, oldest first. A frame that expects no reply (one
// sent damaged on purpose) is taken as read once a later frame's reply is.
class FrameStream {
public:
    FrameStream(Port &port, size_t windowBytes, int replyTimeoutMs);
    // False when a reply it had to wait for did not come.
    bool send(const std::vector<uint8_t> &frame, size_t replyBytes = 1);
    // Frames of one reply byte each, in one write: they reach the chip
    // together, whenever the host is scheduled. Their bytes must fit the
    // window behind what is owed.
    bool sendTogether(const std::vector<std::vector<uint8_t>> &frames);
    // Reads every owed reply; false when one did not come.
    bool drain();
    // Every reply byte so far, in order.
    const std::vector<uint8_t> &replies() const { return replies_; }
    // The most bytes of unanswered frames that were on the line at once.
    size_t mostAhead() const { return mostAhead_; }

private:
    struct Owed {
        size_t frameBytes, replyBytes;
    };
    bool readOldest();

    Port &port_;
    size_t window_;
    int timeoutMs_;
    std::deque<Owed> owed_;
    size_t ahead_ = 0, mostAhead_ = 0;
    std::vector<uint8_t> replies_;
};

}  // namespace simclient
