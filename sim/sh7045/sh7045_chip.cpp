#include "sh7045_chip.h"

#include <algorithm>

#include "strprintf.h"

namespace sim::sh7045 {

Sh7045Chip::Sh7045Chip(ChipClock &clock, const ChipSettings &settings)
    : clock_(clock),
      settings_(settings),
      flash_(settings.flashTiming),
      devices_{&flash_, &ram_, &sci_, &watchdog_, &cmt_, &pins_},
      boot_(sci_, flash_, ram_.data(), kRamSize, pins_.pacrl2()),
      checks_(
          settings.programRam, [this](uint32_t address, const std::string &what) { problem(address, what); },
          [this](const std::string &text) { note(text); }) {
    // Flash and RAM first: most accesses that reach the bus are theirs.
    for (Device *device : devices_)
        for (const BusRange &range : device->ranges()) map_.push_back({range, device});
    for (const StuckBit &s : settings_.stuckBits) flash_.addStuckBit(s.address, s.bit);
    flash_.setViolationSink([this](uint32_t address, const std::string &what) {
        note(strprintf("0x%08X: %s", address, what.c_str()));
    });
    auto toProblem = [this](uint32_t address, const std::string &what) { problem(address, what); };
    watchdog_.setViolationSink(toProblem);
    cmt_.setViolationSink(toProblem);
    sci_.setViolationSink(toProblem);
    watchdog_.setResetSink([this](bool powerOn, uint64_t) {
        ++counts_.watchdogResets;
        haltForFault(std::string("watchdog overflow: ") + (powerOn ? "power-on" : "manual") +
                     " reset of the chip");
        flash_.reset();
    });
    sci_.setFrameSent([this](uint8_t value, double bitCycles, uint64_t end) {
        if (pins_.txd1()) hostLine_.frameSent({value, bitCycles, end});
    });
    boot_.configure(settings_.boot,
                    BootFirmware::Timing{settings_.eraseMs, settings_.blankCheckMs, settings_.erasePulsesMs,
                                         settings_.handOffAfterTend, static_cast<double>(settings_.clockHz)});
    flash_.setClockHz(settings_.clockHz);
    cmt_.setPhase(settings_.timerPhase, settings_.timerSeed);
    sci_.setClockHz(settings_.clockHz);
    boot_.setLog([this](const std::string &text) {
        if (trace_ && log_) log_(text);
    });
    if (!settings_.bootMode) programStarted_ = true;
}

Sh7045Chip::~Sh7045Chip() = default;

void Sh7045Chip::note(const std::string &text) {
    if (!log_) return;
    log_(strprintf("chip: %.3f ms, PC 0x%08X: ",
                   static_cast<double>(clock_.now()) / (cyclesPerMicrosecond() * 1000), clock_.pc()) +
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
    if (programStarted_) checks_.lowestStack(sp, kRamBase + boot_.imageSize());
}

uint32_t Sh7045Chip::plainRamSize() const { return settings_.programRam.belowStackTop(); }

// ---- the host's side of the line ----

uint64_t Sh7045Chip::sendFromHost(uint8_t value, double hostBitCycles, uint64_t readyTime) {
    const uint64_t end = hostLine_.send(value, hostBitCycles, readyTime);
    if (programStarted_) stream_.bytesAhead(hostLine_.onTheWay() + (sci_.holdsUnreadByte() ? 1 : 0));
    return end;
}

std::vector<LineFrame> Sh7045Chip::takeSent() { return hostLine_.takeSent(); }

void Sh7045Chip::deliver(const LineFrame &frame, uint64_t now) {
    if (!programStarted_ && boot_.measuring())
        boot_.measureFrame(frame.value, frame.bitCycles, now);
    else if (pins_.rxd1())
        sci_.frameArrived(frame.value, frame.bitCycles, now);
}

// ---- events ----

uint64_t Sh7045Chip::nextEventTime() const {
    uint64_t next = boot_.nextEventTime();
    for (const Device *device : devices_)
        if (ticking(device)) next = std::min(next, device->nextEventTime());
    next = std::min(next, hostLine_.nextArrival());
    return next;
}

void Sh7045Chip::advanceTo(uint64_t until) {
    for (;;) {
        const uint64_t t = nextEventTime();
        if (t > until || t == UINT64_MAX) break;
        for (Device *device : devices_)
            if (ticking(device)) device->advanceTo(t);
        LineFrame frame;
        while (hostLine_.takeArrived(t, frame)) deliver(frame, t);
        if (!programStarted_) {
            boot_.service(t);
            if (boot_.handedOver()) startProgram(t);
        }
        // The program must run again to see what the event changed.
        breakRound();
    }
}

// What the boot firmware leaves behind when it jumps to the program.
void Sh7045Chip::startProgram(uint64_t now) {
    programStarted_ = true;
    programStartPending_ = true;
    if (settings_.entryWatchdogCks >= 0) {
        // RSTE is set before the second write starts the counter, so the reset is already enabled
        // when counting begins.
        watchdog_.writeWord(kRstcsrWrite, 0x5A00 | kRstcsrRste, now);
        watchdog_.writeWord(kWtcsrWrite, 0xA500 | kWtcsrWtIt | kWtcsrTme | (settings_.entryWatchdogCks & 7),
                            now);
    }
    clock_.stopCpu();
}

bool Sh7045Chip::takeProgramStart() {
    bool pending = programStartPending_;
    programStartPending_ = false;
    return pending;
}

bool Sh7045Chip::takeIdleRequest() {
    bool idle = idleRequest_;
    idleRequest_ = false;
    idleGranted_ = idle;
    return idle;
}

// The rounds repeat exactly: the same reads at the same offsets with the same
// values, the CPU in the same state at the end of each. Skipping k of them
// moves every time by k rounds and changes nothing else.
uint64_t Sh7045Chip::idleRoundsBefore(uint64_t until) {
    if (!idleGranted_) return 0;
    idleGranted_ = false;
    const uint64_t length = polls_.roundLength(), end = polls_.roundEnd();
    const uint64_t ssr = polls_.lastReadOf(kSsr1);
    breakRound();  // the round's times are stale after the skip
    if (!settings_.idleSkip || length == 0 || until == UINT64_MAX || until <= end + 1) return 0;
    const uint64_t rounds = (until - 1 - end) / length;
    if (rounds && ssr != UINT64_MAX) stream_.skippedSsrRead(ssr + rounds * length);
    return rounds * length;
}

// ---- the idle shortcut ----

// The request holds only while the program keeps going round the loop.
void Sh7045Chip::noteSteadyRead(uint32_t address, uint32_t value) {
    // Without the skip, a wait is still announced when nothing is scheduled
    // at all: only the host can end it, and the CPU stops where it would
    // with the skip, so that the host's bytes come at the same time.
    if (!settings_.idleSkip && nextEventTime() != UINT64_MAX) return;
    idleRequest_ = polls_.noteSteadyRead(clock_.pc(), clock_.stateSignature(), address, value, clock_.now());
    if (idleRequest_) clock_.stopCpu();
}

void Sh7045Chip::breakRound() {
    polls_.reset();
    idleRequest_ = idleGranted_ = false;
}

// ---- bus ----

const Sh7045Chip::MapEntry *Sh7045Chip::entryAt(uint32_t address) const {
    for (const MapEntry &entry : map_)
        if (address >= entry.range.first && address <= entry.range.last) return &entry;
    return nullptr;
}

void Sh7045Chip::chargeAccess(const MapEntry &entry, uint32_t address, unsigned size) {
    const bool memory =
        entry.device == &ram_ || (entry.device == &flash_ && address < kFlashBase + kFlashSize);
    const unsigned extra = memory
                               ? settings_.access.memoryWait
                               : settings_.access.peripheralExtra(size, entry.device->registerWidth(address));
    if (extra) clock_.addAccessCycles(extra);
}

// An address in no range, or an access of a size its range refuses,
// reaches nothing; so does one the device itself turns down.
bool Sh7045Chip::read(uint32_t address, unsigned size, uint32_t &value) {
    const uint64_t now = clock_.now();
    advanceTo(now);
    const MapEntry *entry = entryAt(address);
    value = 0;
    if (!entry || !(entry->range.readSizes & (1u << size)) ||
        !entry->device->read(address, size, value, now)) {
        value = 0;
        breakRound();
        ++counts_.unmodelledAccesses;
        note(strprintf("read of %u byte(s) at 0x%08X: nothing modelled there", size, address));
        return false;
    }
    if (entry->device == &sci_) {
        if (programStarted_) checks_.sciAccess(address, clock_.interruptMask());
        if (address == kSsr1) stream_.ssrRead(now, sci_.overruns(), programStarted_);
    }
    if (entry->device->steadyBetweenEvents(address))
        noteSteadyRead(address, value);
    else
        breakRound();
    checks_.ramAccess(address, false);
    chargeAccess(*entry, address, size);
    return true;
}

bool Sh7045Chip::write(uint32_t address, unsigned size, uint32_t value) {
    const uint64_t now = clock_.now();
    advanceTo(now);
    breakRound();
    const MapEntry *entry = entryAt(address);
    if (!entry || !(entry->range.writeSizes & (1u << size)) ||
        !entry->device->write(address, size, value, now)) {
        ++counts_.unmodelledAccesses;
        note(strprintf("write of %u byte(s) at 0x%08X: nothing modelled there", size, address));
        return false;
    }
    if (entry->device == &sci_ && programStarted_) checks_.sciAccess(address, clock_.interruptMask());
    checks_.ramAccess(address, true);
    chargeAccess(*entry, address, size);
    return true;
}

uint64_t Sh7045Chip::violationCount() const {
    // Faults, watchdog resets, unmodelled accesses and stack reads are left out of this sum.
    return flash_.stats().violations + counts_.otherViolations + checks_.stackWrites();
}

}  // namespace sim::sh7045
