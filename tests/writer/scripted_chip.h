#pragma once
// A ConnectionInterface that plays the chip for the writer's tests: it answers
// each write of the writer from a script, keeps every byte written, and lets a
// read that finds nothing return short at once.

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connection_interface.h"
#include "wire_protocol.h"
#include "write_program_image.h"

using Bytes = std::vector<uint8_t>;

// What the writer is sending, told by the bytes of one write.
enum class Step { Matching, Handshake, Size, Image, Baud, Confirmation, Address, Data, Other };

// The chip's answers. Defaults are those of a chip that does everything right.
struct ChipScript {
    int silentMatchingTries = 0;             // 0x00 bytes that go unanswered first
    std::vector<Bytes> matching = {{0x00}};  // answer to each later 0x00 (last one repeats)
    Bytes handshake = {0xAA};
    std::unique_ptr<Bytes> sizeEcho;   // null: echo the bytes sent
    std::unique_ptr<Bytes> imageEcho;  // null: echo the image
    Bytes erase = {0xAA};
    Bytes greeting = {REPLY_GREETING};
    Bytes baud = {REPLY_ACCEPTED};
    std::map<int, Bytes> address;        // by address frame index; '0' when absent
    std::map<int, Bytes> data;           // by data frame index; '0' when absent
    std::map<Step, int32_t> shortWrite;  // writes of this step report this count and get no answer
    std::map<Step, int> shortWriteFrom;  // index of the first such write (0 when absent)
    bool openFails = false;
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
    bool destroyed = false;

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

class ScriptedChip : public quorb::ConnectionInterface {
public:
    ScriptedChip(const ChipScript &script, ChipLog &log) : script_(script), log_(log) {}
    ~ScriptedChip() override { log_.destroyed = true; }

    const char *lastError() const override { return "cannot open the port."; }
    bool open(const char *port, int32_t baudRate) override {
        log_.openedPort = port;
        log_.openedBaudrate = baudRate;
        open_ = !script_.openFails;
        return open_;
    }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    bool setBaudrate(int32_t baudRate) override {
        log_.calls.push_back({ChannelCall::SetBaudrate, Step::Other, {}, baudRate, 0, stderrSize()});
        return true;
    }

    int32_t write(const void *bytes, int32_t length) override {
        if (!open_) return 0;
        const uint8_t *p = static_cast<const uint8_t *>(bytes);
        const Bytes sent(p, p + length);
        const Step step = stepOf(sent);
        log_.calls.push_back({ChannelCall::Write, step, sent, length, 0, stderrSize()});
        const int index = writesOf_[step]++;
        auto shortened = script_.shortWrite.find(step);
        auto from = script_.shortWriteFrom.find(step);
        if (shortened != script_.shortWrite.end() &&
            index >= (from == script_.shortWriteFrom.end() ? 0 : from->second))
            return shortened->second;
        answer(step, sent);
        return length;
    }

    int32_t read(void *destination, int32_t length, int32_t timeout) override {
        if (!open_ || length <= 0) return 0;
        Bytes got;
        while (static_cast<int32_t>(got.size()) < length && !incoming_.empty()) {
            got.push_back(incoming_.front());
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
    static Step stepOf(const Bytes &b) {
        if (b.size() == WriteProgramImageSize) return Step::Image;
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

    void queue(const Bytes &bytes) { incoming_.insert(incoming_.end(), bytes.begin(), bytes.end()); }

    void answer(Step step, const Bytes &sent) {
        switch (step) {
        case Step::Matching:
            if (matchingTries_++ >= script_.silentMatchingTries) {
                const size_t i = std::min<size_t>(matchingTries_ - 1 - script_.silentMatchingTries,
                                                  script_.matching.size() - 1);
                queue(script_.matching[i]);
            }
            break;
        case Step::Handshake: queue(script_.handshake); break;
        case Step::Size: queue(script_.sizeEcho ? *script_.sizeEcho : sent); break;
        case Step::Image:
            queue(script_.imageEcho ? *script_.imageEcho : sent);
            queue(script_.erase);
            queue(script_.greeting);
            break;
        case Step::Baud: queue(script_.baud); break;
        case Step::Address: queue(reply(script_.address, addressFrames_++)); break;
        case Step::Data: queue(reply(script_.data, dataFrames_++)); break;
        case Step::Confirmation:
        case Step::Other: break;
        }
    }

    static Bytes reply(const std::map<int, Bytes> &replies, int index) {
        auto found = replies.find(index);
        return found == replies.end() ? Bytes{REPLY_ACCEPTED} : found->second;
    }

    const ChipScript &script_;
    ChipLog &log_;
    bool open_ = false;
    std::deque<uint8_t> incoming_;
    int matchingTries_ = 0;
    std::map<Step, int> writesOf_;
    int addressFrames_ = 0;
    int dataFrames_ = 0;
};
