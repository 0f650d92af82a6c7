#pragma once
// The chip's boot-mode firmware as the host sees it: it matches the host's
// bit rate, takes the program size and the program with an echo of every
// byte, erases the whole flash and starts the program at the start of the on-chip RAM.
// Its bytes and steps come from the chip's documents and are written out here,
// apart from the host's and the program's sources, so that the model
// checks the host independently instead of sharing its assumptions.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "chip_constants.h"

namespace sim::sh7045 {

class Sci;
class Flash;

enum class BootStep { BitRate, Handshake, Size, Image, Erase };
constexpr int kBootStepCount = 5;
const char *bootStepName(BootStep step);
bool parseBootStep(const std::string &name, BootStep &step);

struct BootFaults {
    int silentFrom = -1;      // a BootStep: from there on the firmware answers nothing
    int wrongAt = -1;         // a BootStep whose answer is wrong
    bool eraseFails = false;  // the erase ends with 0xFF and the firmware halts
};

class BootFirmware {
public:
    using Log = std::function<void(const std::string &)>;

    BootFirmware(Sci &sci, Flash &flash, uint8_t *ram, uint32_t ramSize, uint16_t &pacrl2);
    // How long the erase takes: fixedMs when it is 0 or more, else a blank
    // check (blankCheckMs) plus, when anything is written, the erase pulses
    // (pulsesMs). With afterTend the program starts once the last 0xAA has
    // left the transmitter, else as soon as it is in it.
    struct Timing {
        double fixedMs = -1, blankCheckMs = 150, pulsesMs = 1350;
        bool afterTend = false;
        double clockHz = kDefaultClockHz;
    };
    void configure(const BootFaults &faults, const Timing &timing) {
        faults_ = faults;
        timing_ = timing;
    }
    double eraseMs() const { return eraseMs_; }  // of the erase that ran; 0 before
    void setLog(Log log) { log_ = std::move(log); }

    // True until the bit rate is matched: frames are then measured on the pin.
    bool measuring() const { return state_ == State::BitRate; }
    void measureFrame(uint8_t value, double senderBitCycles, uint64_t now);

    // Takes what SCI1 received, keeps the echo flowing, runs the erase.
    void service(uint64_t now);
    uint64_t nextEventTime() const;

    bool handedOver() const { return state_ == State::Started; }
    uint32_t imageSize() const { return size_; }

private:
    // Fills the RAM outside the program with what the firmware's work left there.
    void leaveWorkBehind();
    enum class State {
        BitRate,
        Handshake,
        SizeHigh,
        SizeLow,
        Image,
        Draining,
        Erasing,
        Ending,
        Started,
        Halted
    };
    void answer(uint8_t value);
    bool silentAt(BootStep step);
    bool wrong(BootStep step) const { return faults_.wrongAt == static_cast<int>(step); }
    void trace(const std::string &text) {
        if (log_) log_(text);
    }

    Sci &sci_;
    Flash &flash_;
    uint8_t *ram_;
    uint32_t ramSize_;
    uint16_t &pacrl2_;
    BootFaults faults_;
    Timing timing_;
    double eraseMs_ = 0;
    Log log_;

    State state_ = State::BitRate;
    uint32_t size_ = 0, received_ = 0;
    uint64_t eraseEnd_ = 0;
    std::deque<uint8_t> toSend_;
};

}  // namespace sim::sh7045
