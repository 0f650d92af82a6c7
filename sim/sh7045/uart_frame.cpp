#include "uart_frame.h"

#include <cmath>

#include "chip_constants.h"

namespace sim::sh7045 {

bool ratesMatch(double bitTimeA, double bitTimeB) {
    if (bitTimeA <= 0 || bitTimeB <= 0) return false;
    return std::fabs(bitTimeA / bitTimeB - 1.0) <= kUartTolerance;
}

double receiveMargin(double senderBitTime, double receiverBitTime) {
    if (senderBitTime <= 0 || receiverBitTime <= 0) return 0;
    const double rateError = senderBitTime / receiverBitTime - 1.0;
    return kFullMargin - kMarginPerRateError * std::fabs(rateError);
}

bool marginal(double senderBitTime, double receiverBitTime) {
    return receiveMargin(senderBitTime, receiverBitTime) < kLeastSoundMargin;
}

namespace {

// What a receiver at receiverBitTime reads, given the line level as a
// function of the time since the falling edge of the start bit.
template <typename Level>
ReceivedFrame sampleFrame(Level level, double receiverBitTime) {
    const double edgeDelay = receiverBitTime / 16;
    auto sample = [&](int bit) { return level(edgeDelay + (bit + 0.5) * receiverBitTime); };
    uint8_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<uint8_t>(sample(1 + i) << i);
    return {value, sample(9) == 0};
}

// The level of bit number `bit` of an 8N1 frame; after the stop bit the line
// idles high.
int levelOfBit(uint8_t sent, int bit) {
    if (bit <= 0) return 0;
    if (bit <= 8) return (sent >> (bit - 1)) & 1;
    return 1;
}

}  // namespace

ReceivedFrame receiveFrame(uint8_t sent, double senderBitTime, double receiverBitTime) {
    if (ratesMatch(senderBitTime, receiverBitTime)) return {sent, false};
    // Beyond the tolerance the receiver samples the sender's waveform at its
    // own bit times (16x oversampling, start edge found up to one sample late).
    return sampleFrame([&](double t) { return levelOfBit(sent, static_cast<int>(t / senderBitTime)); },
                       receiverBitTime);
}

ReceivedFrame receiveFrame(uint8_t sent, const std::vector<RateSegment> &sender, double receiverBitTime) {
    auto level = [&](double t) {
        const RateSegment *segment = &sender.front();
        for (const RateSegment &s : sender)
            if (s.start <= t) segment = &s;
        return levelOfBit(sent,
                          static_cast<int>(segment->bitsDone + (t - segment->start) / segment->bitTime));
    };
    return sampleFrame(level, receiverBitTime);
}

}  // namespace sim::sh7045
