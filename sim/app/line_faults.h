#pragma once
// The two directions of the line between the host and the chip, with the
// faults the options put on them: each direction counts its bytes, then
// loses, damages, cuts off or delays them.

#include <chrono>
#include <cstdint>

namespace sim {

// Where a direction's faults strike; -1 = never. Positions count the bytes
// that pass before the fault; the cut comes once more blocks than
// cutAfterBlocks have started programming.
struct LineFaultSettings {
    int64_t loseAt = -1;
    int64_t damageAt = -1;
    int64_t cutAfterBlocks = -1;
};

// What becomes of one byte on its way.
struct LineByte {
    bool arrives = true;                          // false: lost, or the line is cut
    uint8_t value = 0;                            // as the far end receives it
    const char *note = "";                        // for the trace: why it differs, or ""
    std::chrono::steady_clock::duration delay{};  // on top of its own time on the line
    bool answerInPlace = false;                   // the last byte of a swallowed frame: say '0' for it
};

class LineFaults {
public:
    explicit LineFaults(const LineFaultSettings &settings) : settings_(settings) {}
    uint64_t bytes() const { return bytes_; }  // counted so far, the lost and cut ones included

protected:
    // The fate of a byte at `position` (-1: a byte that is not counted).
    LineByte judge(uint8_t value, int64_t position, uint64_t blocksStarted) const;
    uint64_t bytes_ = 0;

private:
    LineFaultSettings settings_;
};

// Host to chip. How many 0x00 bytes a host sends to match the bit rate
// depends on its timing, so the opening run counts as one byte: the fault
// positions of the later bytes stay the same from run to run.
// Once the write program runs, the line also reads the host's frames, so
// that it can swallow one data frame whole (swallowDataFrame: the data
// frames that pass first; -1 never).
class HostToChipLine : public LineFaults {
public:
    explicit HostToChipLine(const LineFaultSettings &settings, int64_t swallowDataFrame = -1)
        : LineFaults(settings), swallowDataFrame_(swallowDataFrame) {}
    LineByte pass(uint8_t value, uint64_t blocksStarted);
    // From here on the bytes are the write program's frames.
    void programStarted() { framesStarted_ = true; }

private:
    bool swallows(uint8_t value, bool &lastOfFrame);

    bool pastMatching_ = false;  // a byte other than 0x00 has come
    int64_t swallowDataFrame_;
    bool framesStarted_ = false;
    unsigned frameLeft_ = 0;  // bytes of the current frame still to come
    bool swallowing_ = false;
    int64_t dataFrames_ = 0;
};

// Chip to host: the host's UART reads each frame at its own rate, so a
// frame may arrive garbled or with too little margin; then come the faults,
// and every byte is delayed by the same latency.
class ChipToHostLine : public LineFaults {
public:
    ChipToHostLine(const LineFaultSettings &settings, double latencyMs);
    LineByte pass(uint8_t sent, double chipBitCycles, double hostBitCycles, uint64_t blocksStarted);
    // Frames the host took with less margin than a sound design leaves.
    uint64_t marginalFrames() const { return marginal_; }
    std::chrono::steady_clock::duration latency() const { return latency_; }

private:
    std::chrono::steady_clock::duration latency_;
    uint64_t marginal_ = 0;
};

}  // namespace sim
