#pragma once
// What an asynchronous receiver reads from one 8N1 frame sent at another rate.

#include <cstdint>
#include <vector>

namespace sim::sh7045 {

struct ReceivedFrame {
    uint8_t value;
    bool framingError;  // the stop bit was sampled low
};

// senderBitTime and receiverBitTime in any common unit. Within the UART
// tolerance the frame arrives as sent; beyond it the receiver samples the
// sender's waveform at its own bit times (16x oversampling, start edge found
// up to one sample late) and reads whatever the line holds then.
ReceivedFrame receiveFrame(uint8_t sent, double senderBitTime, double receiverBitTime);

// A frame whose sender changed its bit rate while sending it: from `start`
// (time since the falling edge of the start bit), when `bitsDone` bit times
// had gone out, the rest of the frame goes at `bitTime`. The first segment
// starts at 0 with no bits done.
struct RateSegment {
    double start;
    double bitsDone;
    double bitTime;
};
ReceivedFrame receiveFrame(uint8_t sent, const std::vector<RateSegment> &sender, double receiverBitTime);

// True when the two rates are close enough for clean reception.
bool ratesMatch(double bitTimeA, double bitTimeB);

// The receive margin (a fraction of a bit) left when a receiver at
// receiverBitTime takes a frame sent at senderBitTime: 0.46875 - 9.5 |F|,
// F the receiver's rate error against the sender's.
double receiveMargin(double senderBitTime, double receiverBitTime);
// Received, but with less margin than a sound design leaves.
bool marginal(double senderBitTime, double receiverBitTime);

}  // namespace sim::sh7045
