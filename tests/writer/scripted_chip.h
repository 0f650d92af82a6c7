#pragma once
// A ConnectionInterface that plays the chip for the writer's tests. It reads
// the writer's bytes as one stream, as the chip does, whatever the writes
// that carry them: the boot firmware's steps, the baud frame, the loader's
// upload frame when the boot firmware took the loader, then the write
// program's frames, each answered from a script. It models what the writer
// cannot see: the write address, the flash (blank after the upload) and its
// CRC, and how many bytes of unanswered frames the writer had on the line.
// Every call is logged; a read that finds nothing returns short at once.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "connection_interface.h"
#include "wire_protocol.h"
#include "write_program_image.h"

using Bytes = std::vector<uint8_t>;

// What the writer is sending, told by the bytes of one write (for the log).
enum class Step {
    Matching,
    Handshake,
    Size,
    Image,
    Baud,
    Confirmation,
    Upload,
    Address,
    Data,
    FlashCheck,
    Other
};

// The chip's answers. Defaults are those of a chip that does everything right.
struct ChipScript {
    int silentMatchingTries = 0;             // 0x00 bytes that go unanswered first
    std::vector<Bytes> matching = {{0x00}};  // answer to each later 0x00 (last one repeats)
    Bytes handshake = {0xAA};
    std::unique_ptr<Bytes> sizeEcho;   // null: echo the bytes sent
    std::unique_ptr<Bytes> imageEcho;  // null: echo the image
    Bytes erase = {0xAA};
    Bytes greeting = {REPLY_GREETING};  // of the program the boot firmware took
    Bytes baud = {REPLY_ACCEPTED};
    // The loader's answer to the upload frame; null: '0' for the write
    // program with its CRC, else 'E'. Then, after '0', the write program's greeting.
    std::unique_ptr<Bytes> upload;
    Bytes loadedGreeting = {REPLY_GREETING};
    // The write program's frames, counted from 0 in the order the chip reads them.
    std::map<int, Bytes> address;        // reply to an address frame; '0' when absent
    std::map<int, Bytes> data;           // reply to a data frame; '0' when absent
    std::unique_ptr<Bytes> flashCheck;   // null: '0' and the CRC of the modelled flash
    int silentFrom = -1;                 // from this frame of any kind on, nothing is read or answered
    int skipAdvance = -1;                // data frame programmed without the write address moving on
    std::map<size_t, uint8_t> damage;    // byte of all the writer wrote, from 0: bits the line flips
    std::set<size_t> lose;               // bytes of all the writer wrote that never reach the chip
    std::map<Step, int32_t> shortWrite;  // writes of this step report this count; the rest is not sent
    std::map<Step, int> shortWriteFrom;  // index of the first such write (0 when absent)
    std::set<int32_t> refusedRates;      // rates the port cannot take: the line stays as it was
    bool openFails = false;
    bool inCommandLoop = false;  // the write program runs already: no upload, no baud frame
};

// One call the writer made, in order.
struct ChannelCall {
    enum Kind { Write, Read, SetBaudrate } kind;
    Step step = Step::Other;  // writes
    Bytes bytes;              // bytes written, or bytes read
    int32_t length = 0;       // read: bytes asked for; set baud rate: the rate
    int32_t timeout = 0;      // read
    long stderrBytes = 0;     // size of the captured standard error at the call
};

struct ChipLog {
    std::vector<ChannelCall> calls;
    std::string openedPort;
    int32_t openedBaudrate = 0;
    int32_t lineRate = 0;  // the rate the port runs at
    bool destroyed = false;
    Bytes flash;                 // the chip's flash as the frames left it
    int32_t mostUnanswered = 0;  // most bytes of frames whose replies the writer had not yet read

    Bytes written() const {
        Bytes all;
        for (const ChannelCall &c : calls)
            if (c.kind == ChannelCall::Write) all.insert(all.end(), c.bytes.begin(), c.bytes.end());
        return all;
    }
    std::vector<const ChannelCall *> writes(Step step) const {
        std::vector<const ChannelCall *> found;
        for (const ChannelCall &c : calls)
            if (c.kind == ChannelCall::Write && c.step == step) found.push_back(&c);
        return found;
    }
};

// The common CRC-32, bit by bit: the stand-in's own, apart from the writer's.
inline uint32_t bitwiseCrc32(const Bytes &bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// The chip's answer to the flash check for that flash.
inline Bytes flashCheckAnswer(const Bytes &flash) {
    const uint32_t crc = bitwiseCrc32(flash);
    return {REPLY_ACCEPTED, static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
            static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
}

class ScriptedChip : public quorb::ConnectionInterface {
public:
    ScriptedChip(const ChipScript &script, ChipLog &log)
        : script_(script), log_(log), phase_(script.inCommandLoop ? Phase::Commands : Phase::Matching) {
        log_.flash.assign(FLASH_SIZE, 0xFF);
    }
    ~ScriptedChip() override { log_.destroyed = true; }

    const char *lastError() const override { return "cannot open the port."; }
    bool open(const char *port, int32_t baudRate) override {
        log_.openedPort = port;
        log_.openedBaudrate = baudRate;
        log_.lineRate = baudRate;
        open_ = !script_.openFails;
        return open_;
    }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    bool setBaudrate(int32_t baudRate) override {
        log_.calls.push_back({ChannelCall::SetBaudrate, Step::Other, {}, baudRate, 0, stderrSize()});
        if (script_.refusedRates.count(baudRate)) return false;
        log_.lineRate = baudRate;
        return true;
    }

    int32_t write(const void *bytes, int32_t length) override {
        if (!open_) return 0;
        const uint8_t *p = static_cast<const uint8_t *>(bytes);
        const Bytes sent(p, p + length);
        const Step step = stepOf(sent);
        log_.calls.push_back({ChannelCall::Write, step, sent, length, 0, stderrSize()});
        const int index = writesOf_[step]++;
        int32_t taken = length;
        auto shortened = script_.shortWrite.find(step);
        auto from = script_.shortWriteFrom.find(step);
        if (shortened != script_.shortWrite.end() &&
            index >= (from == script_.shortWriteFrom.end() ? 0 : from->second))
            taken = shortened->second;
        for (int32_t i = 0; i < taken; ++i) {
            const size_t at = written_ + static_cast<size_t>(i);
            if (script_.lose.count(at)) continue;
            auto flipped = script_.damage.find(at);
            receive(flipped == script_.damage.end() ? sent[i]
                                                    : static_cast<uint8_t>(sent[i] ^ flipped->second));
        }
        written_ += static_cast<size_t>(length);
        log_.mostUnanswered = std::max(log_.mostUnanswered, static_cast<int32_t>(loopBytes_ - answeredUpTo_));
        return taken;
    }

    int32_t read(void *destination, int32_t length, int32_t timeout) override {
        if (!open_ || length <= 0) return 0;
        Bytes got;
        while (static_cast<int32_t>(got.size()) < length && !incoming_.empty()) {
            got.push_back(incoming_.front().first);
            answeredUpTo_ = std::max(answeredUpTo_, incoming_.front().second);
            incoming_.pop_front();
        }
        std::copy(got.begin(), got.end(), static_cast<uint8_t *>(destination));
        log_.calls.push_back({ChannelCall::Read, Step::Other, got, length, timeout, stderrSize()});
        return static_cast<int32_t>(got.size());
    }

    int32_t available(int32_t) override { return static_cast<int32_t>(incoming_.size()); }
    void clearInput() override { incoming_.clear(); }
    void drainInput(int32_t) override { incoming_.clear(); }
    bool flush() override { return true; }

private:
    enum class Phase { Matching, Size, Image, Baud, Confirmation, Upload, Commands, Dead };

    static Step stepOf(const Bytes &b) {
        if (b.size() == WriteProgramImageSize || b.size() == LoaderImageSize) return Step::Image;
        if (b.size() == UPLOAD_SIZE_BYTES + WriteProgramImageSize + UPLOAD_CRC_BYTES) return Step::Upload;
        if (b.size() == FLASH_CHECK_FRAME_SIZE && b[0] == COMMAND_FLASH_CHECK && b[1] == COMMAND_FLASH_CHECK)
            return Step::FlashCheck;
        if (b.size() == 2) return Step::Size;
        if (b.size() == VALUE_FRAME_SIZE && b[0] == COMMAND_BAUD) return Step::Baud;
        if (b.size() == VALUE_FRAME_SIZE && b[0] == COMMAND_ADDRESS) return Step::Address;
        if (b.size() == DATA_FRAME_SIZE && b[0] == COMMAND_DATA) return Step::Data;
        if (b.size() == 1 && b[0] == 0x00) return Step::Matching;
        if (b.size() == 1 && b[0] == 0x55) return Step::Handshake;
        if (b.size() == 1 && b[0] == REPLY_ACCEPTED) return Step::Confirmation;
        return Step::Other;
    }

    // Standard error is a file while a test captures it: its size tells how much
    // the writer had printed when it made a call.
    static long stderrSize() {
        std::fflush(stderr);
        struct stat st;
        return fstat(2, &st) == 0 ? static_cast<long>(st.st_size) : 0;
    }

    static uint8_t sumOf(const Bytes &b, size_t count) {
        unsigned sum = 0;
        for (size_t i = 0; i < count; ++i) sum += b[i];
        return static_cast<uint8_t>(sum);
    }

    // Each reply byte carries how far into the frames the chip had read when
    // it answered: once the writer has read it, those frames are answered.
    void queue(const Bytes &bytes) {
        for (uint8_t b : bytes) incoming_.emplace_back(b, loopBytes_);
    }

    void receive(uint8_t byte) {
        switch (phase_) {
        case Phase::Matching:
            if (byte == 0x00) answerMatching();
            if (byte == 0x55) {
                queue(script_.handshake);
                phase_ = Phase::Size;
            }
            break;
        case Phase::Size:
            got_.push_back(byte);
            if (got_.size() < 2) break;
            queue(script_.sizeEcho ? *script_.sizeEcho : got_);
            imageSize_ = size_t(got_[0]) << 8 | got_[1];
            got_.clear();
            phase_ = Phase::Image;
            break;
        case Phase::Image:
            got_.push_back(byte);
            if (got_.size() < imageSize_) break;
            queue(script_.imageEcho ? *script_.imageEcho : got_);
            queue(script_.erase);
            queue(script_.greeting);
            loader_ = imageSize_ == LoaderImageSize && std::equal(got_.begin(), got_.end(), LoaderImage);
            got_.clear();
            phase_ = Phase::Baud;
            break;
        case Phase::Baud:
            got_.push_back(byte);
            if (got_.size() < VALUE_FRAME_SIZE) break;
            queue(script_.baud);
            got_.clear();
            phase_ = script_.baud == Bytes{REPLY_ACCEPTED} ? Phase::Confirmation : Phase::Dead;
            break;
        case Phase::Confirmation: phase_ = loader_ ? Phase::Upload : Phase::Commands; break;
        case Phase::Upload: upload(byte); break;
        case Phase::Commands: command(byte); break;
        case Phase::Dead: break;
        }
    }

    void answerMatching() {
        if (matchingTries_++ < script_.silentMatchingTries) return;
        const size_t i =
            std::min<size_t>(matchingTries_ - 1 - script_.silentMatchingTries, script_.matching.size() - 1);
        queue(script_.matching[i]);
    }

    // The loader's upload frame: size, image, CRC-32.
    void upload(uint8_t byte) {
        got_.push_back(byte);
        if (got_.size() < UPLOAD_SIZE_BYTES) return;
        const size_t size = size_t(got_[0]) << 8 | got_[1];
        if (got_.size() < UPLOAD_SIZE_BYTES + size + UPLOAD_CRC_BYTES) return;
        const Bytes image(got_.begin() + UPLOAD_SIZE_BYTES, got_.end() - UPLOAD_CRC_BYTES);
        const uint8_t *crc = got_.data() + got_.size() - UPLOAD_CRC_BYTES;
        const uint32_t sent =
            uint32_t(crc[0]) << 24 | uint32_t(crc[1]) << 16 | uint32_t(crc[2]) << 8 | crc[3];
        const bool good =
            sent == bitwiseCrc32(image) && std::equal(image.begin(), image.end(), WriteProgramImage,
                                                      WriteProgramImage + WriteProgramImageSize);
        const Bytes answer = script_.upload
                                 ? *script_.upload
                                 : Bytes{static_cast<uint8_t>(good ? REPLY_ACCEPTED : REPLY_ERROR)};
        queue(answer);
        got_.clear();
        if (answer != Bytes{REPLY_ACCEPTED}) {
            phase_ = Phase::Dead;
            return;
        }
        queue(script_.loadedGreeting);
        phase_ = Phase::Commands;
    }

    // The write program's command loop, one byte at a time.
    void command(uint8_t byte) {
        ++loopBytes_;
        if (skipOne_) {  // after a bad address frame
            skipOne_ = false;
            return;
        }
        if (got_.empty()) {
            if (script_.silentFrom >= 0 && frames_ >= script_.silentFrom) {
                phase_ = Phase::Dead;
                return;
            }
            switch (byte) {
            case COMMAND_ADDRESS: frameSize_ = VALUE_FRAME_SIZE; break;
            case COMMAND_DATA: frameSize_ = DATA_FRAME_SIZE; break;
            case COMMAND_FLASH_CHECK: frameSize_ = FLASH_CHECK_FRAME_SIZE; break;
            case COMMAND_QUIT: phase_ = Phase::Dead; return;
            default: queue({REPLY_ERROR}); return;
            }
        }
        got_.push_back(byte);
        if (got_.size() == frameSize_) frame();
    }

    void frame() {
        ++frames_;
        const bool good = got_.back() == sumOf(got_, got_.size() - 1);
        if (got_[0] == COMMAND_ADDRESS) {
            const int index = addressFrames_++;
            if (!good) {
                // The program drops one byte and reads the address and checksum again.
                queue({REPLY_BAD_ADDRESS_FRAME});
                got_.resize(1);
                skipOne_ = true;
                return;
            }
            writeAddress_ =
                uint32_t(got_[1]) << 24 | uint32_t(got_[2]) << 16 | uint32_t(got_[3]) << 8 | got_[4];
            queue(reply(script_.address, index));
        } else if (got_[0] == COMMAND_DATA) {
            const int index = dataFrames_++;
            if (good && writeAddress_ <= FLASH_SIZE - FLASH_BLOCK_SIZE) {
                std::copy(got_.begin() + 1, got_.end() - 1, log_.flash.begin() + writeAddress_);
                if (index != script_.skipAdvance) writeAddress_ += FLASH_BLOCK_SIZE;
                queue(reply(script_.data, index));
            } else if (good) {
                queue({REPLY_ERROR});
            }
        } else if (!good) {
            queue({REPLY_ERROR});
        } else if (script_.flashCheck) {
            queue(*script_.flashCheck);
        } else {
            queue(flashCheckAnswer(log_.flash));
        }
        got_.clear();
    }

    static Bytes reply(const std::map<int, Bytes> &replies, int index) {
        auto found = replies.find(index);
        return found == replies.end() ? Bytes{REPLY_ACCEPTED} : found->second;
    }

    const ChipScript &script_;
    ChipLog &log_;
    bool open_ = false;
    std::deque<std::pair<uint8_t, long>> incoming_;  // reply bytes, each with the frames it answers
    std::map<Step, int> writesOf_;
    Phase phase_;
    size_t written_ = 0;  // bytes the writer wrote so far
    Bytes got_;           // the step's or frame's bytes so far
    size_t imageSize_ = 0;
    bool loader_ = false;  // the boot firmware took the loader
    size_t frameSize_ = 0;
    bool skipOne_ = false;
    int matchingTries_ = 0;
    int frames_ = 0;
    int addressFrames_ = 0;
    int dataFrames_ = 0;
    uint32_t writeAddress_ = 0;
    long loopBytes_ = 0;     // bytes of the command loop received
    long answeredUpTo_ = 0;  // of them, those of frames whose replies the writer has read
};
