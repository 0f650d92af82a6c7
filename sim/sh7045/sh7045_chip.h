#pragma once
// The SH7045F around its CPU: the memory map over its devices (serial
// channel 1, flash, watchdog, compare match timer, pin functions, RAM), the
// event loop, the idle shortcut and the boot firmware, as one bus. The chip
// keeps no clock of its own: simulated time is the CPU's cycle count.
//
// The model knows only the chip. What a program running on it has declared
// of itself (its stack top, the RAM it uses above it) comes in ChipSettings,
// so that the chip checks the program instead of sharing its assumptions.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access_cycles.h"
#include "boot_firmware.h"
#include "bus.h"
#include "chip_constants.h"
#include "cmt.h"
#include "device.h"
#include "flash.h"
#include "host_line.h"
#include "poll_watch.h"
#include "program_checks.h"
#include "sci.h"
#include "small_devices.h"
#include "stream_figures.h"
#include "watchdog.h"

namespace sim::sh7045 {

// What the chip needs from the CPU that runs on it.
class ChipClock {
public:
    virtual ~ChipClock() = default;
    virtual uint64_t now() const = 0;            // simulated cycles
    virtual uint32_t pc() const = 0;             // for reports
    virtual unsigned interruptMask() const = 0;  // SR.I3-I0
    virtual void stopCpu() = 0;                  // ends the current run of the CPU soon
    // A digest of the CPU's registers at the access. A poll loop comes round
    // to the same instruction with the same registers; a routine that polls
    // once for each of its callers does not (its return address differs).
    virtual uint64_t stateSignature() const { return 0; }
    // An access costs this many cycles beyond the instruction's count; the
    // CPU's clock moves on by them before its next access.
    virtual void addAccessCycles(uint64_t) {}
};

struct StuckBit {
    uint32_t address;
    unsigned bit;
};

struct ChipSettings {
    // The board's clock: CPU and Pphi. The bit rates follow from it, as do
    // the microseconds of the flash's waits.
    uint32_t clockHz = kDefaultClockHz;
    // What accesses cost beyond the instructions' counts. The CPU charges
    // memoryWait itself for the RAM and flash it maps as plain memory.
    AccessCycles access = kWorstAccess;
    // When the compare match timer's first count and its flag come (cmt.h);
    // the seed draws them for Random.
    Cmt::Phase timerPhase = Cmt::Phase::Earliest;
    uint64_t timerSeed = 1;
    // Whether a poll loop that nothing but an event can end is skipped
    // round by round up to the event. Without it, only a wait with nothing
    // scheduled (one that the host alone can end) stops the CPU.
    bool idleSkip = true;
    bool bootMode = true;  // reset into boot mode; else SCI1 is left to the program from the start
    // The boot firmware's erase: a fixed time when eraseMs >= 0; else a blank
    // check over the whole flash, plus the erase pulses with their verifies
    // when anything is written (the family's figures; unverified for this chip).
    double eraseMs = -1;
    double blankCheckMs = 150;
    double erasePulsesMs = 1350;
    // The firmware starts the program as soon as its last 0xAA is in the
    // transmitter, not after it has left (the chip's behaviour is unknown).
    bool handOffAfterTend = false;
    // SR.I when the program starts (unknown on the chip; interrupts are not
    // modelled, so the mask at the first SCI1 access is checked instead).
    unsigned entryInterruptMask = 0;
    // The watchdog when the program starts: -1 stopped; 0 to 7 counting
    // from 0 in watchdog mode with RSTE set, at that clock select (the
    // firmware's use of it is unknown).
    int entryWatchdogCks = -1;
    FlashTiming flashTiming;
    BootFaults boot;
    std::vector<StuckBit> stuckBits;
    // The program's own rules for the RAM (from the program, not the chip).
    ProgramRam programRam;
};

class Sh7045Chip : public Bus {
public:
    using Log = std::function<void(const std::string &)>;

    Sh7045Chip(ChipClock &clock, const ChipSettings &settings);
    ~Sh7045Chip() override;
    Sh7045Chip(const Sh7045Chip &) = delete;
    Sh7045Chip &operator=(const Sh7045Chip &) = delete;

    // Problems (violations, faults) and, with tracing on, boot steps.
    void setLog(Log log) { log_ = std::move(log); }
    void setTrace(bool on) { trace_ = on; }

    bool read(uint32_t address, unsigned size, uint32_t &value) override;
    bool write(uint32_t address, unsigned size, uint32_t value) override;

    uint8_t *flash() { return flash_.cells(); }
    uint8_t *ram() { return ram_.data(); }
    // The part of the RAM from kRamBase that a CPU may map as plain memory;
    // the rest stays on the bus so that every access at or above the
    // program's stack top is seen.
    uint32_t plainRamSize() const;

    // The host's UART puts a byte on the line, ready at readyTime, sending at
    // hostBitCycles per bit; bytes follow each other without gaps. Returns
    // when the byte's stop bit ends.
    uint64_t sendFromHost(uint8_t value, double hostBitCycles, uint64_t readyTime);
    // Frames that left TXD1 since the last call.
    std::vector<LineFrame> takeSent();
    double sciBitCycles() const { return sci_.bitCycles(); }

    // Handles every event due up to `until`.
    void advanceTo(uint64_t until);
    uint64_t nextEventTime() const;  // UINT64_MAX when nothing is scheduled
    // When the frame on TXD1 ends, or the transmitter next changes; UINT64_MAX when it is idle.
    uint64_t nextTransmitEvent() const { return sci_.nextEventTime(); }

    // The boot firmware has started the program in RAM (once).
    bool takeProgramStart();
    // The program waits in a loop over registers that cannot change before
    // the next event; any event handled since then voids the request.
    bool takeIdleRequest();
    // After a request: how many cycles the CPU may skip so that it lands
    // where interpreting the loop would have brought it, the largest number
    // of whole rounds whose last read comes before `until` (the next event,
    // or the present). The CPU then interprets across the event.
    uint64_t idleRoundsBefore(uint64_t until);
    // A watchdog reset or a fault has stopped the program for good.
    bool halted() const { return halted_; }
    void haltForFault(const std::string &text);

    // Lowest SP seen by the CPU, for the check against the end of the program.
    void noteLowestStack(uint32_t sp);

    struct Summary {
        Flash::Stats flash;
        uint64_t stackWrites = 0, stackReads = 0;
        uint64_t watchdogResets = 0, unmodelledAccesses = 0, otherViolations = 0, faults = 0;
        uint64_t overruns = 0, framingErrors = 0, framesLost = 0, marginalFrames = 0;
        // Overruns after the program's last read of SSR1: bytes sent to a
        // program that no longer reads the line, not bytes it missed.
        uint64_t overrunsUnread = 0;
        uint32_t imageSize = 0;
        bool programStarted = false;
        double eraseMs = 0;           // how long the boot firmware's erase took
        int firstSciMask = -1;        // SR.I at the program's first SCI1 access; -1: none
        double longestGuardedUs = 0;  // watchdog started to stopped
        // While the program runs: the most host bytes on the line or in RDR1
        // that it had not read yet, and the longest stretch between two of
        // its SSR1 reads (-1: fewer than two), counted from its first one.
        uint64_t mostBytesAhead = 0;
        int64_t longestSsrGap = -1;
        // The longest a received byte waited from RDRF set to the program's
        // read of RDR1 that took it (-1: none taken), and one frame's time
        // at the channel's rate then; both in cycles.
        int64_t longestReceiveWait = -1;
        double receiveFrameCycles = 0;
    };
    // The timing figures of the summary in one line: pulses, guarded
    // stretch, erase, the interrupt mask at the first SCI1 access.
    std::string timingLine() const;
    // The host's lead over the program's reads and the longest SSR1 gap.
    std::string streamLine() const;
    // The longest a received byte waited for the program.
    std::string receptionLine() const;
    // The settings that decide the chip's timing: clock, access cycles,
    // timer phase (with its seed when drawn).
    std::string settingsLine() const;
    Summary summary() const;
    // Blocks whose programming has begun (cheap, for a check on every byte).
    uint64_t blocksStarted() const { return flash_.stats().sessionsStarted; }
    uint64_t violationCount() const;  // breaches of the chip's rules
    double cyclesPerMicrosecond() const { return settings_.clockHz / 1e6; }

private:
    // One line of the memory map: a device's range.
    struct MapEntry {
        BusRange range;
        Device *device;
    };
    const MapEntry *entryAt(uint32_t address) const;
    void chargeAccess(const MapEntry &entry, uint32_t address, unsigned size);
    void problem(uint32_t address, const std::string &what);
    void note(const std::string &text);
    void deliver(const LineFrame &frame, uint64_t now);
    bool ticking(const Device *device) const { return !(halted_ && device == &watchdog_); }
    void startProgram(uint64_t now);
    void noteSteadyRead(uint32_t address, uint32_t value);
    void breakRound();

    ChipClock &clock_;
    ChipSettings settings_;
    Ram ram_;
    Flash flash_;
    Sci sci_;
    Watchdog watchdog_;
    Cmt cmt_;
    PinFunctions pins_;
    std::vector<Device *> devices_;
    std::vector<MapEntry> map_;
    BootFirmware boot_;
    ProgramChecks checks_;
    PollWatch polls_;
    Log log_;
    bool trace_ = false;

    HostLine hostLine_;
    StreamFigures stream_;

    bool programStartPending_ = false, programStarted_ = false;
    bool idleRequest_ = false, idleGranted_ = false;
    bool halted_ = false;

    Summary counts_;
};

}  // namespace sim::sh7045
