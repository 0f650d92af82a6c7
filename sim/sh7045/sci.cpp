#include "sci.h"

#include <cmath>

#include "chip_constants.h"
#include "strprintf.h"
#include "uart_frame.h"

namespace sim::sh7045 {

namespace {
constexpr uint8_t kClearableFlags = kSsrTdre | kSsrRdrf | kSsrOrer | kSsrFer | kSsrPer;
constexpr uint8_t kReceiveErrors = kSsrOrer | kSsrFer | kSsrPer;
constexpr unsigned kFrameBits = 10;  // start, 8 data, stop
}  // namespace

Sci::Sci() : brr_(kBrrReset), tdr_(kTdrReset), ssr_(kSsrReset) {}

double Sci::bitCycles() const {
    unsigned cks = smr_ & 3;
    return 32.0 * static_cast<double>(1u << (2 * cks)) * (brr_ + 1);
}

uint8_t Sci::readRegister(unsigned reg) {
    switch (reg) {
    case 0: return smr_;
    case 1: return brr_;
    case 2: return scr_;
    case 3: return tdr_;
    case 4: readAsOne_ |= ssr_ & kClearableFlags; return ssr_;
    default: unreadByte_ = false; return rdr_;
    }
}

void Sci::writeRegister(unsigned reg, uint8_t value, uint64_t now) {
    switch (reg) {
    case 0:
    case 1: {
        const double oldBitCycles = bitCycles();
        (reg == 0 ? smr_ : brr_) = value;
        if (reg == 1) {
            brrWritten_ = true;
            brrWrittenAt_ = now;
        }
        rateChanged(oldBitCycles, now);
        break;
    }
    case 2: {
        const uint8_t rising = value & ~scr_ & (kScrTe | kScrRe);
        // The channel needs one bit time at the new rate after BRR is
        // written before the transmitter or receiver is switched on.
        if (rising && brrWritten_ && static_cast<double>(now - brrWrittenAt_) < bitCycles() && violation_) {
            violation_(kSmr1 + 2,
                       strprintf("%s set %.1f us after BRR1 was written; one bit time is %.1f us",
                                 (rising & kScrTe) ? ((rising & kScrRe) ? "TE and RE" : "TE") : "RE",
                                 static_cast<double>(now - brrWrittenAt_) / cyclesPerUs_,
                                 bitCycles() / cyclesPerUs_));
        }
        bool wasTe = scr_ & kScrTe;
        scr_ = value;
        if (!(scr_ & kScrTe)) {
            // While TE is clear the transmitter is idle: TDRE and TEND are set
            // and a frame in progress is cut off.
            if (shifting_ && violation_) {
                violation_(kSmr1 + 2,
                           strprintf("TE cleared while 0x%02X was being sent: the byte is cut", shiftValue_));
            }
            shifting_ = false;
            ssr_ |= kSsrTdre | kSsrTend;
        } else if (!wasTe) {
            startNextFrame(now);
        }
        break;
    }
    case 3: tdr_ = value; break;  // TDRE stays as it is
    case 4: {
        // A flag read as 1 is cleared by writing 0; the CPU cannot set flags.
        uint8_t clear = ~value & kClearableFlags & readAsOne_;
        if (!(scr_ & kScrTe)) clear &= ~kSsrTdre;
        ssr_ &= ~clear;
        readAsOne_ &= ~clear;
        if (clear & kSsrTdre) {
            ssr_ &= ~kSsrTend;
            startNextFrame(now);
        }
        ssr_ = (ssr_ & ~kSsrMpbt) | (value & kSsrMpbt);
        break;
    }
    default: break;  // RDR is read-only
    }
}

// The baud-rate generator drives the shift register directly: a new divisor
// takes effect for the rest of a frame already on its way, which a receiver
// at the old rate then reads garbled.
void Sci::rateChanged(double oldBitCycles, uint64_t now) {
    const double newBitCycles = bitCycles();
    if (!shifting_ || newBitCycles == oldBitCycles) return;
    if (shiftSegments_.empty()) shiftSegments_.push_back({0, 0, shiftBitCycles_});
    const RateSegment &last = shiftSegments_.back();
    const double elapsed = static_cast<double>(now - shiftStart_);
    const double bitsDone = last.bitsDone + (elapsed - last.start) / last.bitTime;
    if (bitsDone >= kFrameBits) return;
    shiftSegments_.push_back({elapsed, bitsDone, newBitCycles});
    shiftEnd_ = now + static_cast<uint64_t>(std::llround((kFrameBits - bitsDone) * newBitCycles));
}

void Sci::startNextFrame(uint64_t now) {
    if (shifting_ || (ssr_ & kSsrTdre) || !(scr_ & kScrTe)) return;
    shifting_ = true;
    shiftValue_ = tdr_;
    shiftBitCycles_ = bitCycles();
    shiftSegments_.clear();
    shiftStart_ = now;
    shiftEnd_ = now + static_cast<uint64_t>(std::llround(kFrameBits * shiftBitCycles_));
    ssr_ |= kSsrTdre;  // TDR has moved to the shift register
    ssr_ &= ~kSsrTend;
}

void Sci::advanceTo(uint64_t until) {
    while (shifting_ && shiftEnd_ <= until) {
        shifting_ = false;
        uint64_t end = shiftEnd_;
        uint8_t sent = isAsync8N1() ? shiftValue_ : static_cast<uint8_t>(~shiftValue_);
        // Sent at a changing rate: what a receiver at the frame's first rate reads.
        if (!shiftSegments_.empty()) sent = receiveFrame(sent, shiftSegments_, shiftBitCycles_).value;
        if (frameSent_) frameSent_(sent, shiftBitCycles_, end);
        if (ssr_ & kSsrTdre)
            ssr_ |= kSsrTend;
        else
            startNextFrame(end);
    }
}

uint64_t Sci::nextEventTime() const { return shifting_ ? shiftEnd_ : UINT64_MAX; }

void Sci::frameArrived(uint8_t value, double senderBitCycles, uint64_t now) {
    if (!(scr_ & kScrRe) || (ssr_ & kReceiveErrors)) {
        // Receiver off, or stopped until the program clears its error flags.
        ++framesLost_;
        return;
    }
    if (marginal(senderBitCycles, bitCycles())) ++marginalFrames_;
    ReceivedFrame frame = receiveFrame(value, senderBitCycles, bitCycles());
    if (!isAsync8N1()) frame.framingError = true;
    if (ssr_ & kSsrRdrf) {
        ssr_ |= kSsrOrer;  // the new byte is lost
        ++overruns_;
    } else if (frame.framingError) {
        ssr_ |= kSsrFer;
        rdr_ = frame.value;
        ++framingErrors_;
    } else {
        rdr_ = frame.value;
        ssr_ |= kSsrRdrf;
        unreadByte_ = true;
        rdrfSetAt_ = now;
    }
}

std::vector<BusRange> Sci::ranges() const { return {{kSmr1, kRdr1, kByteAccess, kByteAccess}}; }

bool Sci::read(uint32_t address, unsigned, uint32_t &value, uint64_t now) {
    if (address == kRdr1 && unreadByte_ && (ssr_ & kSsrRdrf)) {
        const int64_t waited = static_cast<int64_t>(now - rdrfSetAt_);
        if (waited > longestReceiveWait_) {
            longestReceiveWait_ = waited;
            receiveWaitFrameCycles_ = kFrameBits * bitCycles();
        }
    }
    value = readRegister(address - kSmr1);
    return true;
}

bool Sci::write(uint32_t address, unsigned, uint32_t value, uint64_t now) {
    writeRegister(address - kSmr1, static_cast<uint8_t>(value), now);
    return true;
}

void Sci::firmwareSetUp(uint8_t brr, uint64_t now) {
    smr_ = 0;
    brr_ = brr;
    brrWritten_ = false;
    writeRegister(2, kScrTe | kScrRe, now);
}

bool Sci::firmwareTake(uint8_t &value) {
    if (!(ssr_ & kSsrRdrf)) return false;
    value = rdr_;
    unreadByte_ = false;
    ssr_ &= ~kSsrRdrf;
    readAsOne_ &= ~kSsrRdrf;
    return true;
}

bool Sci::firmwareSend(uint8_t value, uint64_t now) {
    if (!(ssr_ & kSsrTdre) || !(scr_ & kScrTe)) return false;
    tdr_ = value;
    ssr_ &= ~(kSsrTdre | kSsrTend);
    readAsOne_ &= ~kSsrTdre;
    startNextFrame(now);
    return true;
}

}  // namespace sim::sh7045
