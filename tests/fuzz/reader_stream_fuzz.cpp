// The reader's check pass with the flash window, then the writer's stream of
// the same file into a model of the chip. A file that passes the check must
// be written whole: every block programmed once, and the flash holding the
// records' bytes (0x00 in the bytes of a written block that no record gives,
// 0xFF in every block that none touches).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "connection_interface.h"
#include "flash_crc.h"
#include "flash_writer.h"
#include "fuzz_support.h"
#include "srecord.h"
#include "srecord_file.h"

namespace {

constexpr uint32_t kFlashSize = FLASH_SIZE;
constexpr uint32_t kBlocks = kFlashSize / FLASH_BLOCK_SIZE;

// The chip as the writer meets it: boot firmware, then the write program's
// frames. Whatever a real chip would refuse is answered with 'E' and noted.
struct ChipModel {
    std::vector<uint8_t> flash = std::vector<uint8_t>(kFlashSize, 0xFF);
    std::vector<uint8_t> programmed = std::vector<uint8_t>(kBlocks, 0);
    std::string violation;  // first thing the chip would not have done
    bool erased = false;
    uint32_t dataFrames = 0;

    // Keeps the first violation only, since later ones often follow from it. It sends no answer
    // and stops nothing; the caller replies and returns.
    void refuse(const char *what) {
        if (violation.empty()) violation = what;
    }
};

class ModelChannel : public quorb::ConnectionInterface {
public:
    explicit ModelChannel(ChipModel &chip) : chip_(chip) {}

    const char *lastError() const override { return "model channel"; }
    bool open(const char *, int32_t) override { return open_ = true; }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    bool setBaudrate(int32_t) override { return true; }
    int32_t write(const void *bytes, int32_t length) override {
        if (!open_) return 0;
        const uint8_t *p = static_cast<const uint8_t *>(bytes);
        for (int32_t i = 0; i < length; ++i) take(p[i]);
        return length;
    }
    // Never waits, so the timeout is ignored: the answers to earlier writes are already queued,
    // and nothing more can arrive during the call. An empty queue gives 0, a short one fewer bytes
    // than asked for.
    int32_t read(void *destination, int32_t length, int32_t) override {
        if (!open_ || length <= 0) return 0;
        int32_t n = 0;
        uint8_t *out = static_cast<uint8_t *>(destination);
        while (n < length && head_ < replies_.size()) out[n++] = replies_[head_++];
        return n;
    }
    int32_t available(int32_t) override { return static_cast<int32_t>(replies_.size() - head_); }
    void clearInput() override { head_ = replies_.size(); }
    // Nothing can arrive later, so draining is the same as clearing: the read position jumps to
    // the end of the queue.
    void drainInput(int32_t) override { head_ = replies_.size(); }
    bool flush() override { return true; }

private:
    // The phases follow in this order up to Commands; Confirmation is entered only after a 'B'
    // frame and lasts for one byte.
    enum class Phase { Matching, Handshake, Size, Image, Commands, Confirmation };

    void reply(uint8_t byte) { replies_.push_back(byte); }

    void take(uint8_t byte) {
        switch (phase_) {
        case Phase::Matching:
            // Other bytes are ignored here without an answer or a violation.
            if (byte == 0x00) {
                reply(0x00);
                phase_ = Phase::Handshake;
            }
            break;
        case Phase::Handshake:
            // Further 0x00 bytes are accepted silently, as a sender may have several under way
            // before it sees the first answer.
            if (byte == 0x55) {
                reply(0xAA);
                phase_ = Phase::Size;
            } else if (byte != 0x00) {
                chip_.refuse("boot firmware got neither 0x00 nor 0x55");
            }
            break;
        case Phase::Size:
            reply(byte);
            // High byte first: 0x01 then 0x80 gives 0x0180, an image of 384 bytes. The counter
            // returns to 0 afterwards because the image phase counts with it too.
            imageSize_ = (imageSize_ << 8) | byte;
            if (++got_ == 2) {
                got_ = 0;
                phase_ = Phase::Image;
            }
            break;
        case Phase::Image:
            reply(byte);
            if (++got_ == imageSize_) {
                // The firmware erases the flash and starts the write program.
                std::fill(chip_.flash.begin(), chip_.flash.end(), 0xFF);
                chip_.erased = true;
                reply(0xAA);
                reply('S');
                phase_ = Phase::Commands;
            }
            break;
        case Phase::Confirmation:
            phase_ = Phase::Commands;  // one byte at the new rate
            break;
        case Phase::Commands:
            // command() runs after every byte and returns early until the frame has its full
            // length, so a frame may be split over any number of writes.
            frame_.push_back(byte);
            command();
            break;
        }
    }

    static uint8_t sum(const std::vector<uint8_t> &bytes, size_t count) {
        unsigned total = 0;
        for (size_t i = 0; i < count; ++i) total += bytes[i];
        return static_cast<uint8_t>(total);
    }

    // The flash check's answer: '0', then the CRC-32 of the whole flash, big-endian.
    void answerFlashCheck() {
        const uint32_t crc = writer::flashCrc(chip_.flash.data(), chip_.flash.size());
        reply('0');
        // The shift is signed so that the loop can end below 0. A CRC of 0x12345678 goes out as
        // 0x12, 0x34, 0x56, 0x78.
        for (int shift = 24; shift >= 0; shift -= 8) reply(static_cast<uint8_t>(crc >> shift));
    }

    void command() {
        const uint8_t letter = frame_[0];
        const size_t length = letter == 'D'                      ? 2 + FLASH_BLOCK_SIZE
                              : (letter == 'A' || letter == 'B') ? 6
                              : letter == 'C'                    ? 2
                                                                 : 0;
        if (length == 0) {
            chip_.refuse("unknown command letter");
            frame_.clear();
            reply('E');
            return;
        }
        if (frame_.size() < length) return;
        if (sum(frame_, length - 1) != frame_[length - 1]) {
            chip_.refuse("frame checksum");
            reply('E');
        } else if (letter == 'C') {
            answerFlashCheck();
        } else if (letter == 'B') {
            reply('0');
            phase_ = Phase::Confirmation;
        } else if (letter == 'A') {
            const uint32_t address =
                uint32_t(frame_[1]) << 24 | uint32_t(frame_[2]) << 16 | uint32_t(frame_[3]) << 8 | frame_[4];
            if (address % FLASH_BLOCK_SIZE != 0 || address > kFlashWindow.last) {
                chip_.refuse("address frame outside the flash or not on a block");
                reply('E');
            } else {
                writeAddress_ = address;
                reply('0');
            }
        } else {
            program();
        }
        frame_.clear();
    }

    void program() {
        ++chip_.dataFrames;
        if (writeAddress_ > kFlashWindow.last) {
            chip_.refuse("data frame past the flash");
            reply('E');
            return;
        }
        const uint32_t block = writeAddress_ / FLASH_BLOCK_SIZE;
        if (chip_.programmed[block]) {
            // Programming the same block twice never verifies on the chip.
            chip_.refuse("block programmed twice");
            reply('E');
            return;
        }
        chip_.programmed[block] = 1;
        std::memcpy(&chip_.flash[writeAddress_], &frame_[1], FLASH_BLOCK_SIZE);
        writeAddress_ += FLASH_BLOCK_SIZE;
        reply('0');
    }

    ChipModel &chip_;
    bool open_ = false;
    Phase phase_ = Phase::Matching;
    uint32_t imageSize_ = 0;
    uint32_t got_ = 0;
    std::vector<uint8_t> frame_;
    uint32_t writeAddress_ = 0;
    std::vector<uint8_t> replies_;
    // Index of the first unread reply. Replies are never erased, so it only grows and never
    // exceeds the queue's size.
    size_t head_ = 0;
};

// The flash that the records call for, built from the records the reader hands over.
struct ExpectedFlash {
    std::vector<uint8_t> flash = std::vector<uint8_t>(kFlashSize, 0xFF);
    std::vector<uint8_t> touched = std::vector<uint8_t>(kBlocks, 0);
    std::vector<uint8_t> given = std::vector<uint8_t>(kFlashSize, 0);
    uint32_t records = 0;
    bool outside = false;
    bool conflict = false;  // a byte given twice with two values

    static bool collect(const SRecord *record, void *user) {
        ExpectedFlash &self = *static_cast<ExpectedFlash *>(user);
        ++self.records;
        if (record->type < 1 || record->type > 3) return true;
        for (int i = 0; i < record->length; ++i) {
            const uint64_t address = uint64_t(record->address) + i;
            if (address > kFlashWindow.last) {
                self.outside = true;
                return true;
            }
            const uint32_t block = static_cast<uint32_t>(address / FLASH_BLOCK_SIZE);
            if (!self.touched[block]) {
                self.touched[block] = 1;
                std::memset(&self.flash[block * FLASH_BLOCK_SIZE], 0x00, FLASH_BLOCK_SIZE);
            }
            if (self.given[address] && self.flash[address] != record->data[i]) self.conflict = true;
            self.given[address] = 1;
            self.flash[address] = record->data[i];
        }
        return true;
    }
};

bool knownCheckError(const std::string &text) {
    return text == "S-format syntax error." || text == "S-format address decrease." ||
           text == "S-format address out of flash." || text == "S-format data conflict.";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    InputFile &input = InputFile::instance();
    input.fill(bytes, size);

    // The driver's check pass.
    SRecordFile file(input.path());
    file.setDataWindow(kFlashWindow);
    if (!file.read(nullptr, nullptr)) {
        FUZZ_CHECK(knownCheckError(file.lastError()));
        return 0;
    }
    const uint32_t checked = file.recordCount();

    // The same file read again hands over the same records.
    ExpectedFlash expected;
    FUZZ_CHECK(file.read(ExpectedFlash::collect, &expected));
    FUZZ_CHECK(file.recordCount() == checked);
    FUZZ_CHECK(expected.records == checked);
    FUZZ_CHECK(!expected.outside);
    FUZZ_CHECK(!expected.conflict);

    ChipModel chip;
    bool written = false;
    {
        QuietStderr quiet;
        FlashWriter writer([&chip] { return new ModelChannel(chip); });
        // The stream is the same at every rate; at 19200 the boot firmware
        // takes the write program itself, which is the start the model plays.
        FUZZ_CHECK(writer.connect("model", 19200));
        written = writer.write(file);
    }
    if (!chip.violation.empty()) std::fprintf(stderr, "chip model: %s\n", chip.violation.c_str());
    FUZZ_CHECK(chip.violation.empty());
    FUZZ_CHECK(written);
    FUZZ_CHECK(chip.erased);
    FUZZ_CHECK(chip.programmed == expected.touched);
    FUZZ_CHECK(chip.flash == expected.flash);
    return 0;
}
