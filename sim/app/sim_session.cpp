#include "sim_session.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "sh2_cpu.h"
#include "sh7045_chip.h"
#include "uart_frame.h"

namespace sim {

using namespace sh7045;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kNever = UINT64_MAX;
constexpr uint32_t kProgramEntry = 0xFFFFF000;
constexpr uint32_t kBootStack = 0xFFFFFFF0;    // where the boot firmware leaves SP (unknown on the chip)
const uint64_t kPacedSlice = kClockHz / 500;   // the CPU runs at most 2 ms ahead of the wall clock
const uint64_t kFastSlice = kClockHz / 200;    // the line is looked at every 5 ms of simulated time

// Simulated time is the CPU's cycle count plus an offset that survives the
// CPU's reset to zero when the program starts.
class CpuClock : public ChipClock {
public:
    Sh2Cpu *cpu = nullptr;
    uint64_t offset = 0;
    uint64_t now() const override { return offset + cpu->cycles(); }
    uint32_t pc() const override { return cpu->registers().pc; }
    unsigned interruptMask() const override { return (cpu->registers().sr >> 4) & 15; }
    void stopCpu() override { cpu->requestStop(); }
    void advanceTo(uint64_t t) {
        if (t > now()) cpu->addCycles(t - now());
    }
};

struct OutByte {
    uint8_t value;
    Clock::time_point release;
};

// Gaps on the line while one side waits for the other to answer.
struct Turnarounds {
    std::vector<uint64_t> cycles;
    uint64_t total = 0;
    void add(uint64_t gap) {
        cycles.push_back(gap);
        total += gap;
    }
    uint64_t median() const {
        if (cycles.empty()) return 0;
        std::vector<uint64_t> sorted = cycles;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        return sorted[sorted.size() / 2];
    }
};

void traceInstruction(void *, uint32_t pc, uint16_t opcode) {
    std::fprintf(stderr, "cpu %08" PRIX32 " %04X\n", pc, opcode);
}

class Session {
public:
    Session(const SimOptions &options, PtyLine &line)
        : options_(options), line_(line), chip_(clock_, options.chip), cpu_(chip_) {
        clock_.cpu = &cpu_;
        cpu_.mapMemory(kRamBase, Sh7045Chip::kPlainRamSize, chip_.ram(), true);
        chip_.setTrace(options.traceProtocol);
        chip_.setLog([](const std::string &text) { std::fprintf(stderr, "%s\n", text.c_str()); });
        if (options.traceCpu) cpu_.setTraceHook(traceInstruction, nullptr);
        start_ = Clock::now();
    }

    uint8_t *flash() { return chip_.flash(); }
    SessionResult run();

private:
    double ms(uint64_t cycles) const { return static_cast<double>(cycles) / (kClockHz / 1000.0); }
    uint64_t wallCycles() const {
        auto elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        return static_cast<uint64_t>(elapsed * kClockHz);
    }
    Clock::time_point wallOf(uint64_t cycles) const {
        return start_ + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(cycles) / kClockHz));
    }
    double hostBitCycles() {
        int baud = line_.hostBaud();
        return static_cast<double>(kClockHz) / (baud > 0 ? baud : 19200);
    }
    bool lineCut() const {
        return options_.cutAfterBlocks >= 0 &&
               chip_.summary().flash.sessionsStarted > static_cast<uint64_t>(options_.cutAfterBlocks);
    }
    void trace(uint64_t time, const char *direction, uint8_t value, const char *note = "") {
        if (options_.traceProtocol)
            std::fprintf(stderr, "line: %10.3f ms %s %02X%s\n", ms(time), direction, value, note);
    }
    bool takeHostBytes();
    void takeChipBytes();
    void flushOutput();
    void startProgram();
    // Whether waking at wakeAt gives the host a byte, so that the wake-up must be on time.
    bool handsByteToHost(Clock::time_point wakeAt, uint64_t next) const {
        if (!out_.empty() && wakeAt == out_.front().release) return true;
        return options_.latencyMs <= 0 && next != kNever && next == chip_.nextTransmitEvent() &&
               wakeAt == wallOf(next);
    }
    void noteHostFrame(uint64_t end, double bitCycles);
    void noteChipFrame(const LineFrame &frame);
    // Rounded up, so that a wait never ends before the event it waits for.
    int64_t microsecondsUntil(Clock::time_point t) const {
        auto d = std::chrono::ceil<std::chrono::microseconds>(t - Clock::now()).count();
        return std::clamp<int64_t>(d, 0, 1000000);
    }
    std::string summary() const;
    bool clean() const;

    const SimOptions &options_;
    PtyLine &line_;
    CpuClock clock_;
    Sh7045Chip chip_;
    Sh2Cpu cpu_;
    Clock::time_point start_;
    bool programRunning_ = false, cpuDead_ = false, timedOut_ = false;
    uint64_t toChip_ = 0, toHost_ = 0;
    uint64_t marginalToHost_ = 0;   // chip->host frames the host takes with too little margin
    bool pastMatching_ = false;   // a byte other than 0x00 has come from the host
    std::deque<OutByte> out_;

    // Once the program runs: the chip's time from a host frame to its answer,
    // and the host's from an answer to its next frame, both start bit to stop bit.
    Turnarounds chipTurns_, hostTurns_;
    uint64_t lastHostEnd_ = 0, lastChipEnd_ = 0;
    bool chipOwesAnswer_ = false, hostOwesAnswer_ = false;
    std::vector<int64_t> lateWritesUs_;   // how long after its stop bit a byte reached the terminal
};

void Session::noteHostFrame(uint64_t end, double bitCycles) {
    const uint64_t start = end - static_cast<uint64_t>(10 * bitCycles + 0.5);
    if (hostOwesAnswer_ && start >= lastChipEnd_) hostTurns_.add(start - lastChipEnd_);
    hostOwesAnswer_ = false;
    chipOwesAnswer_ = programRunning_;
    lastHostEnd_ = end;
}

void Session::noteChipFrame(const LineFrame &frame) {
    const uint64_t start = frame.time - static_cast<uint64_t>(10 * frame.bitCycles + 0.5);
    if (chipOwesAnswer_ && start >= lastHostEnd_) chipTurns_.add(start - lastHostEnd_);
    chipOwesAnswer_ = false;
    hostOwesAnswer_ = programRunning_;
    lastChipEnd_ = frame.time;
}

// Returns false when the host has closed the port.
bool Session::takeHostBytes() {
    std::vector<uint8_t> bytes;
    PtyLine::ReadResult r = line_.read(bytes);
    if (r == PtyLine::ReadResult::Closed) return false;
    if (bytes.empty()) return true;
    const double bit = hostBitCycles();
    uint64_t ready = clock_.now();
    // The bytes were written at wall time; the CPU may be a little ahead of it
    // or, when busy, behind it.
    if (!options_.fast) ready = std::max(ready, wallCycles());
    for (uint8_t value : bytes) {
        // How many 0x00 bytes a host sends to match the bit rate depends on
        // its timing, so only the first of the opening run counts: the fault
        // positions of the later bytes stay the same from run to run.
        const bool extraMatchingZero = value == 0x00 && toChip_ > 0 && !pastMatching_;
        if (value != 0x00) pastMatching_ = true;
        const int64_t index = extraMatchingZero ? -2 : static_cast<int64_t>(toChip_++);
        if (lineCut()) { trace(ready, "host->chip", value, " (line cut)"); continue; }
        if (index >= 0 && index == options_.loseToChip) { trace(ready, "host->chip", value, " (lost)"); continue; }
        if (index >= 0 && index == options_.damageToChip) {
            trace(ready, "host->chip", value, " (damaged)");
            value ^= 0x01;
        } else {
            trace(ready, "host->chip", value);
        }
        noteHostFrame(chip_.sendFromHost(value, bit, ready), bit);
    }
    return true;
}

void Session::takeChipBytes() {
    std::vector<LineFrame> frames = chip_.takeSent();
    if (frames.empty()) return;
    const double hostBit = hostBitCycles();
    const auto latency = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(options_.latencyMs));
    for (const LineFrame &frame : frames) {
        const uint64_t index = toHost_++;
        if (marginal(frame.bitCycles, hostBit)) ++marginalToHost_;
        uint8_t value = receiveFrame(frame.value, frame.bitCycles, hostBit).value;
        const char *note = value != frame.value ? " (garbled: rates differ)" : "";
        if (lineCut()) { trace(frame.time, "chip->host", frame.value, " (line cut)"); continue; }
        if (static_cast<int64_t>(index) == options_.loseToHost) { trace(frame.time, "chip->host", frame.value, " (lost)"); continue; }
        if (static_cast<int64_t>(index) == options_.damageToHost) {
            value ^= 0x01;
            note = " (damaged)";
        }
        trace(frame.time, "chip->host", frame.value, note);
        noteChipFrame(frame);
        const Clock::time_point sent = options_.fast ? Clock::now() : wallOf(frame.time);
        out_.push_back({value, sent + latency});
    }
}

void Session::flushOutput() {
    const Clock::time_point now = Clock::now();
    std::vector<uint8_t> due;
    while (!out_.empty() && out_.front().release <= now) {
        due.push_back(out_.front().value);
        if (programRunning_ && !options_.fast)
            lateWritesUs_.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(now - out_.front().release).count());
        out_.pop_front();
    }
    if (!due.empty()) line_.write(due.data(), due.size());
}

void Session::startProgram() {
    const uint64_t t = clock_.now();
    cpu_.reset(kProgramEntry, kBootStack);
    CpuRegisters &regs = cpu_.registers();
    regs.sr = (regs.sr & ~0xF0u) | ((options_.chip.entryInterruptMask & 15) << 4);
    clock_.offset = t - cpu_.cycles();
    programRunning_ = true;
}

SessionResult Session::run() {
    const Clock::time_point deadline =
        options_.maxSeconds > 0 ? start_ + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(options_.maxSeconds))
                                : Clock::time_point::max();
    for (;;) {
        if (Clock::now() >= deadline) {
            timedOut_ = true;
            break;
        }
        if (!takeHostBytes()) break;
        chip_.advanceTo(clock_.now());
        if (chip_.takeProgramStart()) startProgram();
        takeChipBytes();
        flushOutput();

        bool idle = !programRunning_ || cpuDead_;
        if (!idle) {
            uint64_t limit = options_.fast ? clock_.now() + kFastSlice : wallCycles() + kPacedSlice;
            uint64_t stopAt = std::min(chip_.nextEventTime(), limit);
            if (stopAt > clock_.now()) {
                if (!cpu_.run(stopAt - clock_.offset) && cpu_.fault() != CpuFault::None) {
                    chip_.haltForFault(cpu_.describe());
                }
            }
            if (chip_.halted()) cpuDead_ = true;
            chip_.advanceTo(clock_.now());
            if (chip_.takeIdleRequest()) idle = true;
            else if (!options_.fast && clock_.now() > wallCycles() + kPacedSlice / 2)
                line_.wait(microsecondsUntil(wallOf(clock_.now())));   // ahead of the wall clock
            if (!idle) continue;
        }
        if (chip_.halted()) cpuDead_ = true;

        // Nothing to interpret: move simulated time to the next line event,
        // or wait for the host.
        takeChipBytes();
        flushOutput();
        const uint64_t next = chip_.nextEventTime();
        Clock::time_point wakeAt = deadline;
        if (!out_.empty()) wakeAt = std::min(wakeAt, out_.front().release);
        if (options_.fast) {
            if (next != kNever) {
                clock_.advanceTo(next);
                chip_.advanceTo(next);
                continue;
            }
        } else if (next != kNever) {
            wakeAt = std::min(wakeAt, wallOf(next));
        }
        if (wakeAt == Clock::time_point::max()) line_.wait(-1);
        else line_.wait(microsecondsUntil(wakeAt), handsByteToHost(wakeAt, next));
        if (!options_.fast) {
            const uint64_t t = std::min(next, wallCycles());
            clock_.advanceTo(t);
            chip_.advanceTo(t);
        }
    }
    takeChipBytes();
    out_.clear();
    if (programRunning_) chip_.noteLowestStack(cpu_.lowestStackPointer());

    SessionResult result;
    result.clean = clean() && !cpuDead_;
    result.summary = summary();
    return result;
}

// The host never sends while the chip is busy, so an overrun that the
// program went on to read SSR1 after means it missed a byte: as much a
// defect as a breach of the chip's rules.
bool Session::clean() const {
    const Sh7045Chip::Summary s = chip_.summary();
    return s.faults == 0 && chip_.violationCount() == 0 && s.overruns == s.overrunsUnread;
}

std::string Session::summary() const {
    const Sh7045Chip::Summary s = chip_.summary();
    const std::string unread =
        s.overrunsUnread ? " (" + std::to_string(s.overrunsUnread) + " after the program's last read of SSR1)" : "";
    char text[1024];
    std::snprintf(
        text, sizeof text,
        "zolvane-sim summary (%.3f s simulated%s):\n"
        "  program: %s, %" PRIu32 " bytes uploaded\n"
        "  blocks programmed: %" PRIu64 ", pulses: %" PRIu64 ", most pulses for one block: %" PRIu64 "\n"
        "  violations: %" PRIu64 " (over-programmed bits: %" PRIu64 ")\n"
        "  lowest SP: 0x%08" PRIX32 ", writes at or above 0x%08" PRIX32 ": %" PRIu64 "\n"
        "  faults: %" PRIu64 " (watchdog resets: %" PRIu64 ", unmodelled accesses: %" PRIu64 ")\n"
        "  line: %" PRIu64 " bytes host->chip, %" PRIu64 " bytes chip->host; SCI1 overruns %" PRIu64
        "%s, framing errors %" PRIu64 "\n"
        "  marginal frames: %" PRIu64 " (receive margin under %.0f %%: %" PRIu64 " host->chip, %" PRIu64
        " chip->host)\n"
        "  result: %s\n",
        ms(clock_.now()) / 1000, timedOut_ ? ", ended by --max-seconds" : "",
        s.programStarted ? "started" : "not started", s.imageSize, s.flash.sessions, s.flash.pulses,
        s.flash.mostPulsesInSession, chip_.violationCount(), s.flash.overProgrammedBits,
        programRunning_ ? cpu_.lowestStackPointer() : kBootStack, kStackTop, s.stackWrites, s.faults,
        s.watchdogResets, s.unmodelledAccesses, toChip_, toHost_, s.overruns, unread.c_str(), s.framingErrors,
        s.marginalFrames + marginalToHost_, kLeastSoundMargin * 100, s.marginalFrames, marginalToHost_,
        clean() ? "clean" : "FAULTY");
    std::string all = text + chip_.timingLine();
    std::vector<int64_t> late = lateWritesUs_;
    std::sort(late.begin(), late.end());
    std::snprintf(text, sizeof text,
                  "  turnarounds: chip %zu, median %.3f ms, total %.3f s; host %zu, median %.3f ms, "
                  "total %.3f s; bytes to the host written late by %" PRId64 " us (median)\n",
                  chipTurns_.cycles.size(), ms(chipTurns_.median()), ms(chipTurns_.total) / 1000,
                  hostTurns_.cycles.size(), ms(hostTurns_.median()), ms(hostTurns_.total) / 1000,
                  late.empty() ? int64_t(0) : late[late.size() / 2]);
    return all + text;
}

}  // namespace

SessionResult runSession(const SimOptions &options, PtyLine &line, uint8_t *preloadedFlash) {
    auto session = std::make_unique<Session>(options, line);
    if (preloadedFlash) std::memcpy(session->flash(), preloadedFlash, kFlashSize);
    SessionResult result = session->run();
    if (preloadedFlash) std::memcpy(preloadedFlash, session->flash(), kFlashSize);
    return result;
}

}  // namespace sim
