#include "boot_firmware.h"

#include <algorithm>
#include <cmath>

#include "chip_constants.h"
#include "flash.h"
#include "sci.h"
#include "strprintf.h"
#include "uart_frame.h"

namespace sim::sh7045 {

namespace {
// Indexed by the BootStep value, so the order must follow the enumerators.
const char *const kStepNames[kBootStepCount] = {"bitrate", "handshake", "size", "image", "erase"};
}

const char *bootStepName(BootStep step) { return kStepNames[static_cast<int>(step)]; }

// On an unknown name, step keeps its old value.
bool parseBootStep(const std::string &name, BootStep &step) {
    for (int i = 0; i < kBootStepCount; ++i)
        if (name == kStepNames[i]) {
            step = static_cast<BootStep>(i);
            return true;
        }
    return false;
}

BootFirmware::BootFirmware(Sci &sci, Flash &flash, uint8_t *ram, uint32_t ramSize, uint16_t &pacrl2)
    : sci_(sci), flash_(flash), ram_(ram), ramSize_(ramSize), pacrl2_(pacrl2) {}

// More than a query: when it returns true the machine is already Halted, so callers just leave.
// Answers queued earlier are still sent.
bool BootFirmware::silentAt(BootStep step) {
    if (faults_.silentFrom < 0 || static_cast<int>(step) < faults_.silentFrom) return false;
    if (state_ != State::Halted) trace(std::string("boot: silent from step ") + bootStepName(step));
    state_ = State::Halted;
    return true;
}

void BootFirmware::answer(uint8_t value) { toSend_.push_back(value); }

void BootFirmware::measureFrame(uint8_t value, double senderBitCycles, uint64_t now) {
    if (state_ != State::BitRate || value != 0x00) return;
    if (silentAt(BootStep::BitRate)) return;
    // The low period of a 0x00 frame is nine bit times: from it the firmware
    // picks the divisor nearest to the host's rate.
    const long divisor = std::lround(senderBitCycles / 32.0) - 1;
    if (divisor < 0 || divisor > 255 || !ratesMatch(32.0 * (divisor + 1), senderBitCycles)) {
        trace(strprintf("boot: no divisor for a host rate of %.0f bit/s", timing_.clockHz / senderBitCycles));
        return;
    }
    pacrl2_ |= kPacrl2Txd1 | kPacrl2Rxd1;
    sci_.firmwareSetUp(static_cast<uint8_t>(divisor), now);
    trace(strprintf("boot: bit rate matched, BRR1 = %ld (%.0f bit/s)", divisor,
                    timing_.clockHz / (32.0 * (divisor + 1))));
    state_ = State::Handshake;
    answer(wrong(BootStep::BitRate) ? 0xFF : 0x00);
    service(now);
}

void BootFirmware::service(uint64_t now) {
    uint8_t byte;
    while (state_ != State::BitRate && sci_.firmwareTake(byte)) {
        switch (state_) {
        case State::Handshake:
            // Further 0x00 bytes of the bit-rate matching are ignored.
            if (byte != 0x55 || silentAt(BootStep::Handshake)) break;
            answer(wrong(BootStep::Handshake) ? 0xFF : 0xAA);
            state_ = State::SizeHigh;
            break;
        case State::SizeHigh:
            if (silentAt(BootStep::Size)) break;
            size_ = static_cast<uint32_t>(byte) << 8;
            answer(byte);
            state_ = State::SizeLow;
            break;
        case State::SizeLow:
            size_ |= byte;
            answer(wrong(BootStep::Size) ? byte ^ 0x01 : byte);
            if (size_ > ramSize_) {
                trace("boot: program size " + std::to_string(size_) + " does not fit the RAM; halted");
                state_ = State::Halted;
            } else {
                trace("boot: program size " + std::to_string(size_));
                received_ = 0;
                state_ = size_ == 0 ? State::Draining : State::Image;
            }
            break;
        case State::Image:
            if (received_ == 0 && silentAt(BootStep::Image)) break;
            ram_[received_++] = byte;
            if (received_ == size_) {
                answer(wrong(BootStep::Image) ? byte ^ 0x01 : byte);
                state_ = State::Draining;
                trace("boot: program received");
            } else {
                answer(byte);
            }
            break;
        default: break;  // after the upload the firmware reads nothing more
        }
    }
    // The echo is sent from RAM, so it may lag behind the reception without
    // an overrun.
    while (!toSend_.empty() && sci_.firmwareSend(toSend_.front(), now)) toSend_.pop_front();

    if (state_ == State::Draining && toSend_.empty() && sci_.transmitterIdle()) {
        if (silentAt(BootStep::Erase)) return;
        state_ = State::Erasing;
        const uint8_t *cells = flash_.cells();
        const bool blank = std::all_of(cells, cells + kFlashSize, [](uint8_t b) { return b == 0xFF; });
        eraseMs_ =
            timing_.fixedMs >= 0 ? timing_.fixedMs : timing_.blankCheckMs + (blank ? 0 : timing_.pulsesMs);
        eraseEnd_ = now + static_cast<uint64_t>(eraseMs_ * timing_.clockHz / 1000);
        trace(strprintf("boot: erasing the flash (%s): %.0f ms", blank ? "blank" : "written", eraseMs_));
    }
    if (state_ == State::Erasing && now >= eraseEnd_) {
        if (faults_.eraseFails) {
            trace("boot: erase failed (injected); halted");
            answer(0xFF);
            state_ = State::Halted;
        } else {
            flash_.eraseAll();
            trace("boot: flash erased");
            answer(wrong(BootStep::Erase) ? 0x55 : 0xAA);
            state_ = State::Ending;
        }
        while (!toSend_.empty() && sci_.firmwareSend(toSend_.front(), now)) toSend_.pop_front();
    }
    if (state_ == State::Ending && toSend_.empty() && (!timing_.afterTend || sci_.transmitterIdle())) {
        leaveWorkBehind();
        state_ = State::Started;
        trace(strprintf("boot: starting the program at 0x%08X", kRamBase));
    }
    if (state_ == State::Halted)
        while (!toSend_.empty() && sci_.firmwareSend(toSend_.front(), now)) toSend_.pop_front();
}

// Where the firmware kept its stack, its variables and its buffers is not
// known; the program may take nothing about the RAM outside its own image.
// The bytes are the same from run to run, so that a failure repeats.
void BootFirmware::leaveWorkBehind() {
    // The seed must not be zero, since shifts and XORs would then yield zeros forever.
    uint32_t x = 0x2545F491u;
    for (uint32_t i = size_; i < ramSize_; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        ram_[i] = static_cast<uint8_t>(x >> 24);
    }
}

// Only the erase ends by time alone; UINT64_MAX means no timed event is pending.
uint64_t BootFirmware::nextEventTime() const { return state_ == State::Erasing ? eraseEnd_ : UINT64_MAX; }

}  // namespace sim::sh7045
