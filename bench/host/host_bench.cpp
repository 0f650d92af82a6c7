// Host-side costs that do not depend on the line: the check pass over a full
// 256 KB image, and the writer's own work per 32-byte block with a chip that
// answers at once. srec_cat reading the same file is the reference.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "connection_interface.h"
#include "flash_crc.h"
#include "flash_writer.h"
#include "srecord.h"
#include "srecord_file.h"
#include "write_program_image.h"

namespace {

// A file of the given lines in /tmp, written once per run.
std::string writeImage(const std::vector<std::string> &lines) {
    char name[] = "/tmp/zolvane-bench-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) std::abort();
    std::FILE *file = fdopen(fd, "w");
    for (const std::string &line : lines) std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
    return name;
}

// The byte of the full image at an address.
uint8_t fullImageByte(uint32_t address) {
    return static_cast<uint8_t>(address - address % 32 + (address % 32) * 7);
}

// A full flash image as S2 records of 32 data bytes.
const std::string &fullImagePath() {
    static const std::string path = [] {
        const uint8_t name[] = {'f', 'u', 'l', 'l', '.', 'm', 'o', 't'};
        std::vector<std::string> lines = {formatLine(0, 0, name, sizeof name)};
        for (uint32_t address = 0; address < FLASH_SIZE; address += 32) {
            uint8_t data[32];
            for (uint32_t i = 0; i < 32; ++i) data[i] = fullImageByte(address + i);
            lines.push_back(formatLine(2, address, data, sizeof data));
        }
        lines.push_back(formatLine(8, 0, nullptr, 0));
        return writeImage(lines);
    }();
    return path;
}

// The same image in records of one data byte each: the largest file a full
// flash gives in practice (about 4 MB).
const std::string &oneByteImagePath() {
    static const std::string path = [] {
        std::vector<std::string> lines;
        for (uint32_t address = 0; address < FLASH_SIZE; ++address) {
            const uint8_t byte = static_cast<uint8_t>(address * 7);
            lines.push_back(formatLine(2, address, &byte, 1));
        }
        lines.push_back(formatLine(8, 0, nullptr, 0));
        return writeImage(lines);
    }();
    return path;
}

// The check pass of a run: a fresh object each time, so the file is opened and read.
void checkPass(benchmark::State &state, const std::string &path) {
    for (auto _ : state) {
        SRecordFile file(path);
        file.setDataWindow(kFlashWindow);
        if (!file.read(nullptr, nullptr)) state.SkipWithError(file.lastError());
        benchmark::DoNotOptimize(file.recordCount());
    }
    state.SetBytesProcessed(state.iterations() * FLASH_SIZE);
}

void BM_CheckPassFullImage(benchmark::State &state) { checkPass(state, fullImagePath()); }
BENCHMARK(BM_CheckPassFullImage)->Unit(benchmark::kMillisecond);

void BM_CheckPassOneByteRecords(benchmark::State &state) { checkPass(state, oneByteImagePath()); }
BENCHMARK(BM_CheckPassOneByteRecords)->Unit(benchmark::kMillisecond);

// The same file through srec_cat, process start included.
void BM_SrecCatReference(benchmark::State &state) {
    if (std::system("command -v srec_cat >/dev/null 2>&1") != 0) {
        state.SkipWithError("srec_cat is not installed");
        return;
    }
    const std::string command = "srec_cat " + fullImagePath() + " -o /dev/null -binary";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("srec_cat failed");
    }
}
BENCHMARK(BM_SrecCatReference)->Unit(benchmark::kMillisecond);

// The flash check's answer for the full image, worked out once, outside the timing.
const std::vector<uint8_t> &fullImageCheckAnswer() {
    static const std::vector<uint8_t> answer = [] {
        std::vector<uint8_t> flash(FLASH_CHECK_SIZE);
        for (uint32_t address = 0; address < FLASH_CHECK_SIZE; ++address)
            flash[address] = fullImageByte(address);
        const uint32_t crc = writer::flashCrc(flash.data(), flash.size());
        return std::vector<uint8_t>{REPLY_ACCEPTED, static_cast<uint8_t>(crc >> 24),
                                    static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8),
                                    static_cast<uint8_t>(crc)};
    }();
    return answer;
}

// A chip that answers every step of the conversation at once, and the flash
// check as a chip holding the full image would.
class InstantChip : public quorb::ConnectionInterface {
public:
    const char *lastError() const override { return "no error"; }
    bool open(const char *, int32_t) override { return true; }
    void close() override {}
    bool isOpen() const override { return true; }
    bool setBaudrate(int32_t) override { return true; }
    int32_t write(const void *bytes, int32_t length) override {
        const uint8_t *b = static_cast<const uint8_t *>(bytes);
        switch (stage_) {
        case 0:
            reply({0x00});
            if (length == 1 && b[0] == 0x00) stage_ = 1;
            break;
        case 1:
            reply({0xAA});
            stage_ = 2;
            break;  // 0x55
        case 2:
            reply({b[0], b[1]});
            stage_ = 3;
            break;  // size
        case 3:     // image
            replies_.insert(replies_.end(), b, b + length);
            reply({0xAA, REPLY_GREETING});
            stage_ = 4;
            break;
        case 4:
            reply({REPLY_ACCEPTED});
            stage_ = 5;
            break;                  // baud frame
        case 5: stage_ = 6; break;  // confirmation
        default:
            if (length == FLASH_CHECK_FRAME_SIZE && b[0] == COMMAND_FLASH_CHECK)
                replies_.insert(replies_.end(), fullImageCheckAnswer().begin(), fullImageCheckAnswer().end());
            else
                reply({REPLY_ACCEPTED});  // address and data frames
            break;
        }
        return length;
    }
    int32_t read(void *destination, int32_t length, int32_t) override {
        uint8_t *out = static_cast<uint8_t *>(destination);
        int32_t n = 0;
        while (n < length && !replies_.empty()) {
            out[n++] = replies_.front();
            replies_.pop_front();
        }
        return n;
    }
    int32_t available(int32_t) override { return static_cast<int32_t>(replies_.size()); }
    void clearInput() override { replies_.clear(); }
    void drainInput(int32_t) override { replies_.clear(); }
    bool flush() override { return true; }

private:
    void reply(std::initializer_list<uint8_t> bytes) { replies_.insert(replies_.end(), bytes); }
    int stage_ = 0;
    std::deque<uint8_t> replies_;
};

// Whole write of the full image (8192 blocks) against the instant chip;
// reports the host's time per block, the CRC of the image for the flash
// check included. Progress output goes to /dev/null.
void BM_WriterPerBlock(benchmark::State &state) {
    SRecordFile file(fullImagePath());
    file.setDataWindow(kFlashWindow);
    if (!file.read(nullptr, nullptr)) {
        state.SkipWithError(file.lastError());
        return;
    }
    fullImageCheckAnswer();
    std::FILE *savedStderr = stderr;
    std::FILE *sink = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        FlashWriter writer([] { return static_cast<quorb::ConnectionInterface *>(new InstantChip); });
        stderr = sink;
        bool ok = writer.connect("instant", 115200) && writer.write(file);
        stderr = savedStderr;
        if (!ok) state.SkipWithError(writer.lastError());
    }
    std::fclose(sink);
    const double blocks = FLASH_SIZE / FLASH_BLOCK_SIZE;
    state.counters["per_block"] = benchmark::Counter(
        state.iterations() * blocks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WriterPerBlock)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
