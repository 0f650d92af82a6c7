#pragma once
// Serial communication interface channel 1 (asynchronous mode).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chip_constants.h"
#include "device.h"
#include "uart_frame.h"

namespace sim::sh7045 {

class Sci : public Device {
public:
    // Called when a frame has left the transmitter: the byte, the bit time
    // in cycles, and the time its stop bit ended.
    using FrameSent = std::function<void(uint8_t value, double bitCycles, uint64_t endTime)>;
    // A breach of the channel's rules by the program: the register and a text.
    using Violation = std::function<void(uint32_t address, const std::string &what)>;

    Sci();
    void setClockHz(double hz) { cyclesPerUs_ = hz / 1e6; }  // for reports in microseconds
    void setFrameSent(FrameSent sink) { frameSent_ = std::move(sink); }
    void setViolationSink(Violation sink) { violation_ = std::move(sink); }

    // SMR1 to RDR1, bytes only. Every register changes only by a write or
    // at an event (a frame sent or received), so all of them may be polled.
    std::vector<BusRange> ranges() const override;
    bool read(uint32_t address, unsigned size, uint32_t &value, uint64_t now) override;
    bool write(uint32_t address, unsigned size, uint32_t value, uint64_t now) override;
    bool steadyBetweenEvents(uint32_t) const override { return true; }
    unsigned registerWidth(uint32_t) const override { return 1; }

    // Register access; reg is the offset from SMR (0 SMR .. 5 RDR).
    uint8_t readRegister(unsigned reg);
    void writeRegister(unsigned reg, uint8_t value, uint64_t now);

    // A frame sent at senderBitCycles per bit has just completed at the RXD pin.
    void frameArrived(uint8_t value, double senderBitCycles, uint64_t now);

    // Completes transmissions due up to `until`.
    void advanceTo(uint64_t until) override;
    uint64_t nextEventTime() const override;  // UINT64_MAX when the transmitter is idle

    // Cycles per bit from BRR and the clock select of SMR.
    double bitCycles() const;
    // Frames that would not be received as 8N1 (synchronous, 7 bit, parity,
    // multiprocessor) are not modelled: they arrive as framing errors.
    bool isAsync8N1() const { return (smr_ & 0xE4) == 0; }

    uint8_t ssr() const { return ssr_; }
    // A byte has come into RDR and the program has not read RDR since.
    bool holdsUnreadByte() const { return unreadByte_; }
    uint8_t scr() const { return scr_; }
    uint8_t brr() const { return brr_; }

    // The boot firmware's own use of the channel (it does not go through the
    // read-then-clear sequence of a program).
    void firmwareSetUp(uint8_t brr, uint64_t now);
    bool firmwareTake(uint8_t &value);
    bool firmwareSend(uint8_t value, uint64_t now);  // false while TDR is full
    bool transmitterIdle() const { return (ssr_ & 0x04) != 0; }

    uint64_t overruns() const { return overruns_; }
    uint64_t framingErrors() const { return framingErrors_; }
    uint64_t framesLost() const { return framesLost_; }
    // Frames taken with a receive margin under kLeastSoundMargin.
    uint64_t marginalFrames() const { return marginalFrames_; }
    // The longest a received byte waited from RDRF set to the read of RDR
    // that took it, in cycles (-1: none taken yet), and the frame time of
    // the channel's rate when it came.
    int64_t longestReceiveWait() const { return longestReceiveWait_; }
    double receiveWaitFrameCycles() const { return receiveWaitFrameCycles_; }

private:
    void startNextFrame(uint64_t now);
    void rateChanged(double oldBitCycles, uint64_t now);

    uint8_t smr_ = 0, brr_, scr_ = 0, tdr_, rdr_ = 0, ssr_;
    uint8_t readAsOne_ = 0;  // SSR flags read as 1 since they were last cleared
    bool unreadByte_ = false;
    uint64_t rdrfSetAt_ = 0;
    int64_t longestReceiveWait_ = -1;
    double receiveWaitFrameCycles_ = 0;
    bool shifting_ = false;
    uint8_t shiftValue_ = 0;
    double shiftBitCycles_ = 0;
    uint64_t shiftStart_ = 0, shiftEnd_ = 0;
    // Rate changes (BRR or SMR written) while the frame is shifted out; empty
    // when the whole frame goes at shiftBitCycles_.
    std::vector<RateSegment> shiftSegments_;
    double cyclesPerUs_ = kDefaultClockHz / 1e6;
    FrameSent frameSent_;
    Violation violation_;
    bool brrWritten_ = false;  // by the program, since the firmware set the channel up
    uint64_t brrWrittenAt_ = 0;
    uint64_t overruns_ = 0, framingErrors_ = 0, framesLost_ = 0, marginalFrames_ = 0;
};

}  // namespace sim::sh7045
