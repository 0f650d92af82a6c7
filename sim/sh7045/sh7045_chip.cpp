#include "sh7045_chip.h"

#include <algorithm>
#include <cstdio>

#include "strprintf.h"

namespace sim::sh7045 {

namespace {
constexpr int kIdlePolls = 2;   // identical status reads in a row that mean "waiting"
}  // namespace

Sh7045Chip::Sh7045Chip(ChipClock &clock, const ChipSettings &settings)
    : clock_(clock),
      settings_(settings),
      ram_(kRamSize, 0),
      flash_(settings.flashTiming),
      boot_(sci_, flash_, ram_.data(), kRamSize, pacrl2_) {
    for (const StuckBit &s : settings_.stuckBits) flash_.addStuckBit(s.address, s.bit);
    flash_.setViolationSink([this](uint32_t address, const std::string &what) {
        note(strprintf("0x%08X: %s", address, what.c_str()));
    });
    watchdog_.setViolationSink([this](uint32_t address, const std::string &what) { problem(address, what); });
    sci_.setViolationSink([this](uint32_t address, const std::string &what) { problem(address, what); });
    watchdog_.setResetSink([this](bool powerOn, uint64_t) {
        ++counts_.watchdogResets;
        haltForFault(std::string("watchdog overflow: ") + (powerOn ? "power-on" : "manual") +
                     " reset of the chip");
        flash_.reset();
    });
    sci_.setFrameSent([this](uint8_t value, double bitCycles, uint64_t end) {
        if (pacrl2_ & kPacrl2Txd1) sent_.push_back({value, bitCycles, end});
    });
    boot_.configure(settings_.boot, BootFirmware::Timing{settings_.eraseMs, settings_.blankCheckMs,
                                                         settings_.erasePulsesMs, settings_.handOffAfterTend});
    boot_.setLog([this](const std::string &text) { if (trace_ && log_) log_(text); });
    if (!settings_.bootMode) programStarted_ = true;
}

Sh7045Chip::~Sh7045Chip() = default;

void Sh7045Chip::note(const std::string &text) {
    if (!log_) return;
    log_(strprintf("chip: %.3f ms, PC 0x%08X: ", static_cast<double>(clock_.now()) / (kCyclesPerMicrosecond * 1000),
                   clock_.pc()) + text);
}

void Sh7045Chip::problem(uint32_t address, const std::string &what) {
    ++counts_.otherViolations;
    note(strprintf("0x%08X: %s", address, what.c_str()));
}

void Sh7045Chip::haltForFault(const std::string &text) {
    ++counts_.faults;
    halted_ = true;
    note(text);
    clock_.stopCpu();
}

void Sh7045Chip::noteLowestStack(uint32_t sp) {
    const uint32_t imageEnd = kRamBase + boot_.imageSize();
    if (!stackOverlapReported_ && programStarted_ && sp < imageEnd && sp >= kRamBase - 0x100) {
        stackOverlapReported_ = true;
        problem(sp, strprintf("the stack reached into the program (which ends at 0x%08X)", imageEnd));
    }
}

// ---- line and events ----

uint64_t Sh7045Chip::sendFromHost(uint8_t value, double hostBitCycles, uint64_t readyTime) {
    const uint64_t start = std::max(readyTime, hostLineFree_);
    hostLineFree_ = start + static_cast<uint64_t>(10 * hostBitCycles + 0.5);
    fromHost_.push_back({value, hostBitCycles, hostLineFree_});
    return hostLineFree_;
}

std::vector<LineFrame> Sh7045Chip::takeSent() {
    std::vector<LineFrame> out;
    out.swap(sent_);
    return out;
}

void Sh7045Chip::deliver(const HostFrame &frame, uint64_t now) {
    if (!programStarted_ && boot_.measuring()) boot_.measureFrame(frame.value, frame.bitCycles, now);
    else if (pacrl2_ & kPacrl2Rxd1) sci_.frameArrived(frame.value, frame.bitCycles, now);
}

uint64_t Sh7045Chip::nextEventTime() const {
    uint64_t next = std::min({sci_.nextEventTime(), watchdog_.nextEventTime(), boot_.nextEventTime()});
    if (!fromHost_.empty()) next = std::min(next, fromHost_.front().end);
    return next;
}

void Sh7045Chip::advanceTo(uint64_t until) {
    for (;;) {
        const uint64_t t = nextEventTime();
        if (t > until) break;
        eventTime_ = t;
        sci_.advanceTo(t);
        if (!halted_) watchdog_.advanceTo(t);
        while (!fromHost_.empty() && fromHost_.front().end <= t) {
            HostFrame frame = fromHost_.front();
            fromHost_.pop_front();
            deliver(frame, t);
        }
        if (!programStarted_) {
            boot_.service(t);
            if (boot_.handedOver()) {
                programStarted_ = true;
                programStartPending_ = true;
                clock_.stopCpu();
            }
        }
        // The program must run again to see what the event changed.
        pollCount_ = 0;
        idleRequest_ = false;
    }
}

// Interrupts are not modelled; the program has no vector table, so any
// interrupt it lets through would jump into erased flash. The mask is checked
// where the program starts to drive SCI1, whose interrupts are the first a
// program could enable.
void Sh7045Chip::noteSciAccess(uint32_t address) {
    if (sciTouched_ || !programStarted_) return;
    sciTouched_ = true;
    counts_.firstSciMask = static_cast<int>(clock_.interruptMask());
    if (counts_.firstSciMask < 15)
        problem(address, "first SCI1 access with the interrupt mask at " + std::to_string(counts_.firstSciMask) +
                             ": an interrupt would leave the program (set SR.I to 15 first)");
}

bool Sh7045Chip::takeProgramStart() {
    bool pending = programStartPending_;
    programStartPending_ = false;
    return pending;
}

bool Sh7045Chip::takeIdleRequest() {
    bool idle = idleRequest_;
    idleRequest_ = false;
    return idle;
}

void Sh7045Chip::notePoll(uint8_t ssr) {
    const uint32_t pc = clock_.pc();
    if (pollCount_ > 0 && ssr == lastPoll_ && pc == lastPollPc_) {
        if (++pollCount_ >= kIdlePolls) {
            idleRequest_ = true;
            clock_.stopCpu();
        }
    } else {
        pollCount_ = 1;
        lastPoll_ = ssr;
        lastPollPc_ = pc;
    }
}

// ---- bus ----

bool Sh7045Chip::readByte(uint32_t address, uint8_t &value) {
    const uint64_t now = clock_.now();
    if (address < kFlashBase + kFlashSize) {
        value = flash_.readCell(address, now);
        return true;
    }
    if (address >= kRamBase) {
        value = ram_[address - kRamBase];
        return true;
    }
    if (address >= kSmr1 && address <= kRdr1) {
        noteSciAccess(address);
        value = sci_.read(address - kSmr1);
        return true;
    }
    if (address == kFlmcr1 || address == kFlmcr2) {
        value = flash_.readControl(address - kFlmcr1, now);
        return true;
    }
    if (address == kEbr1 || address == kEbr2) {
        problem(address, "erase block register read: the program must not touch it");
        value = 0;
        return true;
    }
    if (address == kWtcsrRead || address == kWtcntRead || address == kRstcsrRead) {
        value = watchdog_.read(address, now);
        return true;
    }
    if (address == kPacrl2 || address == kPacrl2 + 1) {
        value = address == kPacrl2 ? pacrl2_ >> 8 : pacrl2_ & 0xFF;
        return true;
    }
    return false;
}

bool Sh7045Chip::writeByte(uint32_t address, uint8_t value) {
    const uint64_t now = clock_.now();
    if (address < kFlashBase + kFlashSize) {
        flash_.writeCell(address, value, now);
        return true;
    }
    if (address >= kRamBase) {
        ram_[address - kRamBase] = value;
        return true;
    }
    if (address >= kSmr1 && address <= kRdr1) {
        noteSciAccess(address);
        sci_.write(address - kSmr1, value, now);
        return true;
    }
    if (address == kFlmcr1 || address == kFlmcr2) {
        flash_.writeControl(address - kFlmcr1, value, now);
        return true;
    }
    if (address == kEbr1 || address == kEbr2) {
        problem(address, "erase block register written: the program must not touch it");
        return true;
    }
    if (address == kPacrl2 || address == kPacrl2 + 1) {
        pacrl2_ = address == kPacrl2 ? static_cast<uint16_t>((pacrl2_ & 0x00FF) | (value << 8))
                                     : static_cast<uint16_t>((pacrl2_ & 0xFF00) | value);
        return true;
    }
    if (address >= kWtcsrWrite && address <= kRstcsrRead) {
        problem(address, "byte write to the watchdog: the chip ignores it");
        return true;
    }
    return false;
}

bool Sh7045Chip::read(uint32_t address, unsigned size, uint32_t &value) {
    advanceTo(clock_.now());
    const bool isRegister = address >= kPeripheralBase && address < kPeripheralEnd;
    bool ok = true;
    if (isRegister && size != 1 && !(size == 2 && address == kPacrl2)) ok = false;
    value = 0;
    for (unsigned i = 0; ok && i < size; ++i) {
        uint8_t byte = 0;
        ok = readByte(address + i, byte);
        value = (value << 8) | byte;
    }
    if (!ok) {
        ++counts_.unmodelledAccesses;
        note(strprintf("read of %u byte(s) at 0x%08X: nothing modelled there", size, address));
        return false;
    }
    if (address == kSsr1) {
        overrunsSeen_ = sci_.overruns();
        notePoll(static_cast<uint8_t>(value));
    } else {
        pollCount_ = 0;
    }
    if (address >= kStackTop && ++counts_.stackReads <= 3) note(strprintf("0x%08X: read at or above the stack top", address));
    return true;
}

bool Sh7045Chip::write(uint32_t address, unsigned size, uint32_t value) {
    advanceTo(clock_.now());
    pollCount_ = 0;
    const uint64_t now = clock_.now();
    if (size == 2 && (address == kWtcsrWrite || address == kRstcsrWrite)) {
        watchdog_.write(address, static_cast<uint16_t>(value), now);
        return true;
    }
    const bool isRegister = address >= kPeripheralBase && address < kPeripheralEnd;
    bool ok = !(isRegister && size != 1 && !(size == 2 && address == kPacrl2));
    for (unsigned i = 0; ok && i < size; ++i)
        ok = writeByte(address + i, static_cast<uint8_t>(value >> (8 * (size - 1 - i))));
    if (!ok) {
        ++counts_.unmodelledAccesses;
        note(strprintf("write of %u byte(s) at 0x%08X: nothing modelled there", size, address));
        return false;
    }
    if (address >= kStackTop && ++counts_.stackWrites <= 3)
        note(strprintf("0x%08X: write at or above the stack top", address));
    return true;
}

Sh7045Chip::Summary Sh7045Chip::summary() const {
    Summary s = counts_;
    s.flash = flash_.stats();
    s.overruns = sci_.overruns();
    s.framingErrors = sci_.framingErrors();
    s.framesLost = sci_.framesLost();
    s.marginalFrames = sci_.marginalFrames();
    s.overrunsUnread = s.overruns - overrunsSeen_;
    s.imageSize = boot_.imageSize();
    s.programStarted = programStarted_;
    s.eraseMs = boot_.eraseMs();
    s.longestGuardedUs = static_cast<double>(watchdog_.longestRun()) / kCyclesPerMicrosecond;
    return s;
}

std::string Sh7045Chip::timingLine() const {
    const Summary s = summary();
    char text[256];
    std::snprintf(text, sizeof text,
                  "  timing: program pulses %.1f to %.1f us, longest guarded stretch %.1f us, erase %.0f ms, "
                  "interrupt mask at the first SCI1 access %s\n",
                  static_cast<double>(s.flash.shortestPulse) / kCyclesPerMicrosecond,
                  static_cast<double>(s.flash.longestPulse) / kCyclesPerMicrosecond, s.longestGuardedUs, s.eraseMs,
                  s.firstSciMask < 0 ? "-" : std::to_string(s.firstSciMask).c_str());
    return text;
}

uint64_t Sh7045Chip::violationCount() const {
    return flash_.stats().violations + counts_.otherViolations + counts_.stackWrites;
}

}  // namespace sim::sh7045
