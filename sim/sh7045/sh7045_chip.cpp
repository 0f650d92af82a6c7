#include "sh7045_chip.h"

#include <algorithm>
#include <cstdio>

#include "strprintf.h"

namespace sim::sh7045 {

namespace {
constexpr int kIdlePolls = 2;  // identical status reads in a row that mean "waiting"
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
    cmt_.setViolationSink([this](uint32_t address, const std::string &what) { problem(address, what); });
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
    boot_.configure(settings_.boot,
                    BootFirmware::Timing{settings_.eraseMs, settings_.blankCheckMs, settings_.erasePulsesMs,
                                         settings_.handOffAfterTend});
    boot_.setLog([this](const std::string &text) {
        if (trace_ && log_) log_(text);
    });
    if (!settings_.bootMode) programStarted_ = true;
}

Sh7045Chip::~Sh7045Chip() = default;

void Sh7045Chip::note(const std::string &text) {
    if (!log_) return;
    log_(strprintf("chip: %.3f ms, PC 0x%08X: ",
                   static_cast<double>(clock_.now()) / (kCyclesPerMicrosecond * 1000), clock_.pc()) +
         text);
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
    if (!programStarted_ && boot_.measuring())
        boot_.measureFrame(frame.value, frame.bitCycles, now);
    else if (pacrl2_ & kPacrl2Rxd1)
        sci_.frameArrived(frame.value, frame.bitCycles, now);
}

uint64_t Sh7045Chip::nextEventTime() const {
    uint64_t next = std::min(
        {sci_.nextEventTime(), watchdog_.nextEventTime(), cmt_.nextEventTime(), boot_.nextEventTime()});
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
        cmt_.advanceTo(t);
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
        problem(address, "first SCI1 access with the interrupt mask at " +
                             std::to_string(counts_.firstSciMask) +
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

namespace {
// Access sizes a region answers to, one bit per size in bytes.
constexpr uint8_t kBytes = 1 << 1, kBytesAndWords = 1 << 1 | 1 << 2, kAnySize = 1 << 1 | 1 << 2 | 1 << 4;
}  // namespace

// The memory map. The peripheral registers take byte accesses only, except
// where the chip documents words: PACRL2, the watchdog's keyed writes and
// the compare match timer.
// An address in no region, or an access of a size its region refuses,
// reaches nothing.
const Sh7045Chip::Region Sh7045Chip::kRegions[] = {
    {kFlashBase, kFlashBase + kFlashSize - 1, kAnySize, kAnySize, &Sh7045Chip::readFlash,
     &Sh7045Chip::writeFlash},
    {kRamBase, kRamBase + (kRamSize - 1), kAnySize, kAnySize, &Sh7045Chip::readRam, &Sh7045Chip::writeRam},
    {kSmr1, kRdr1, kBytes, kBytes, &Sh7045Chip::readSci, &Sh7045Chip::writeSci},
    {kFlmcr1, kFlmcr2, kBytes, kBytes, &Sh7045Chip::readFlashControl, &Sh7045Chip::writeFlashControl},
    {kEbr1, kEbr2, kBytes, kBytes, &Sh7045Chip::readEraseBlocks, &Sh7045Chip::writeEraseBlocks},
    {kWtcsrRead, kRstcsrRead, kBytes, kBytesAndWords, &Sh7045Chip::readWatchdog, &Sh7045Chip::writeWatchdog},
    {kPacrl2, kPacrl2 + 1, kBytesAndWords, kBytesAndWords, &Sh7045Chip::readPinFunctions,
     &Sh7045Chip::writePinFunctions},
    {kCmstr, kCmcor1 + 1, kBytesAndWords, kBytesAndWords, &Sh7045Chip::readTimer, &Sh7045Chip::writeTimer},
};

const Sh7045Chip::Region *Sh7045Chip::regionAt(uint32_t address) {
    for (const Region &region : kRegions)
        if (address >= region.first && address <= region.last) return &region;
    return nullptr;
}

bool Sh7045Chip::readFlash(uint32_t address, unsigned size, uint32_t &value) {
    const uint64_t now = clock_.now();
    for (unsigned i = 0; i < size; ++i) value = (value << 8) | flash_.readCell(address + i, now);
    return true;
}

bool Sh7045Chip::writeFlash(uint32_t address, unsigned size, uint32_t value) {
    const uint64_t now = clock_.now();
    for (unsigned i = 0; i < size; ++i)
        flash_.writeCell(address + i, static_cast<uint8_t>(value >> (8 * (size - 1 - i))), now);
    return true;
}

bool Sh7045Chip::readRam(uint32_t address, unsigned size, uint32_t &value) {
    for (unsigned i = 0; i < size; ++i) value = (value << 8) | ram_[address - kRamBase + i];
    return true;
}

bool Sh7045Chip::writeRam(uint32_t address, unsigned size, uint32_t value) {
    for (unsigned i = 0; i < size; ++i)
        ram_[address - kRamBase + i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
    return true;
}

bool Sh7045Chip::readSci(uint32_t address, unsigned, uint32_t &value) {
    noteSciAccess(address);
    value = sci_.read(address - kSmr1);
    return true;
}

bool Sh7045Chip::writeSci(uint32_t address, unsigned, uint32_t value) {
    noteSciAccess(address);
    sci_.write(address - kSmr1, static_cast<uint8_t>(value), clock_.now());
    return true;
}

bool Sh7045Chip::readFlashControl(uint32_t address, unsigned, uint32_t &value) {
    value = flash_.readControl(address - kFlmcr1, clock_.now());
    return true;
}

bool Sh7045Chip::writeFlashControl(uint32_t address, unsigned, uint32_t value) {
    flash_.writeControl(address - kFlmcr1, static_cast<uint8_t>(value), clock_.now());
    return true;
}

bool Sh7045Chip::readEraseBlocks(uint32_t address, unsigned, uint32_t &value) {
    problem(address, "erase block register read: the program must not touch it");
    value = 0;
    return true;
}

bool Sh7045Chip::writeEraseBlocks(uint32_t address, unsigned, uint32_t) {
    problem(address, "erase block register written: the program must not touch it");
    return true;
}

// Byte reads of WTCSR, WTCNT and RSTCSR; the fourth address answers only the
// keyed word write to RSTCSR.
bool Sh7045Chip::readWatchdog(uint32_t address, unsigned, uint32_t &value) {
    if (address != kWtcsrRead && address != kWtcntRead && address != kRstcsrRead) return false;
    value = watchdog_.read(address, clock_.now());
    return true;
}

// Words carry a key and go to WTCSR/WTCNT or RSTCSR; the chip ignores bytes.
bool Sh7045Chip::writeWatchdog(uint32_t address, unsigned size, uint32_t value) {
    if (size == 2)
        watchdog_.write(address, static_cast<uint16_t>(value), clock_.now());
    else
        problem(address, "byte write to the watchdog: the chip ignores it");
    return true;
}

bool Sh7045Chip::readPinFunctions(uint32_t address, unsigned size, uint32_t &value) {
    value = size == 2 ? pacrl2_ : address == kPacrl2 ? pacrl2_ >> 8 : pacrl2_ & 0xFF;
    return true;
}

bool Sh7045Chip::writePinFunctions(uint32_t address, unsigned size, uint32_t value) {
    if (size == 2)
        pacrl2_ = static_cast<uint16_t>(value);
    else if (address == kPacrl2)
        pacrl2_ = static_cast<uint16_t>((pacrl2_ & 0x00FF) | (value << 8));
    else
        pacrl2_ = static_cast<uint16_t>((pacrl2_ & 0xFF00) | value);
    return true;
}

// The timer refuses byte accesses to CMCSR itself.
bool Sh7045Chip::readTimer(uint32_t address, unsigned size, uint32_t &value) {
    return cmt_.read(address, size, value, clock_.now());
}

bool Sh7045Chip::writeTimer(uint32_t address, unsigned size, uint32_t value) {
    return cmt_.write(address, size, value, clock_.now());
}

bool Sh7045Chip::read(uint32_t address, unsigned size, uint32_t &value) {
    advanceTo(clock_.now());
    const Region *region = regionAt(address);
    value = 0;
    if (!region || !(region->readSizes & (1u << size)) || !(this->*region->read)(address, size, value)) {
        value = 0;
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
    if (address >= kStackTop && ++counts_.stackReads <= 3)
        note(strprintf("0x%08X: read at or above the stack top", address));
    return true;
}

bool Sh7045Chip::write(uint32_t address, unsigned size, uint32_t value) {
    advanceTo(clock_.now());
    pollCount_ = 0;
    const Region *region = regionAt(address);
    if (!region || !(region->writeSizes & (1u << size)) || !(this->*region->write)(address, size, value)) {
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
                  static_cast<double>(s.flash.longestPulse) / kCyclesPerMicrosecond, s.longestGuardedUs,
                  s.eraseMs, s.firstSciMask < 0 ? "-" : std::to_string(s.firstSciMask).c_str());
    return text;
}

uint64_t Sh7045Chip::violationCount() const {
    return flash_.stats().violations + counts_.otherViolations + counts_.stackWrites;
}

}  // namespace sim::sh7045
