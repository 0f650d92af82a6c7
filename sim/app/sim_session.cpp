#include "sim_session.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "line_faults.h"
#include "pacing.h"
#include "sim_board.h"
#include "strprintf.h"
#include "wire_protocol.h"

namespace sim {

using namespace sh7045;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kNever = UINT64_MAX;
constexpr uint32_t kBootStack = Board::kBootStack;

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
        : options_(options),
          line_(line),
          board_(options.chip),
          chip_(board_.chip()),
          cpu_(board_.cpu()),
          start_(Clock::now()),
          pacing_(makePacing(options.fast, start_, options.chip.clockHz)),
          toChip_({options.loseToChip, options.damageToChip, options.cutAfterBlocks},
                  options.swallowDataFrame),
          toHost_({options.loseToHost, options.damageToHost, options.cutAfterBlocks}, options.latencyMs) {
        chip_.setTrace(options.traceProtocol);
        chip_.setLog([](const std::string &text) { std::fprintf(stderr, "%s\n", text.c_str()); });
        if (options.traceCpu) cpu_.setTraceHook(traceInstruction, nullptr);
    }

    uint8_t *flash() { return chip_.flash(); }
    SessionResult run();

private:
    double ms(uint64_t cycles) const {
        return static_cast<double>(cycles) / (options_.chip.clockHz / 1000.0);
    }
    double hostBitCycles() {
        int baud = line_.hostBaud();
        return static_cast<double>(options_.chip.clockHz) / (baud > 0 ? baud : 19200);
    }
    void trace(uint64_t time, const char *direction, uint8_t value, const char *note) {
        if (options_.traceProtocol)
            std::fprintf(stderr, "line: %10.3f ms %s %02X%s\n", ms(time), direction, value, note);
    }
    bool takeHostBytes();
    void takeChipBytes();
    void answerInPlace(uint64_t time);
    void flushOutput();
    bool runSlice();
    void passIdleTime(Clock::time_point deadline);
    void runOnAfterClose(Clock::time_point deadline);
    // Whether waking at wakeAt gives the host a byte, so that the wake-up must be on time.
    bool handsByteToHost(Clock::time_point wakeAt, uint64_t next) const {
        if (!out_.empty() && wakeAt == out_.front().release) return true;
        return options_.latencyMs <= 0 && next != kNever && next == chip_.nextTransmitEvent() &&
               wakeAt == pacing_->wallTimeOf(next);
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
    Board board_;
    Sh7045Chip &chip_;
    Sh2Cpu &cpu_;
    const Clock::time_point start_;
    const std::unique_ptr<Pacing> pacing_;
    bool timedOut_ = false;
    HostToChipLine toChip_;
    ChipToHostLine toHost_;
    std::deque<OutByte> out_;

    // Once the program runs: the chip's time from a host frame to its answer,
    // and the host's from an answer to its next frame, both start bit to stop bit.
    Turnarounds chipTurns_, hostTurns_;
    uint64_t lastHostEnd_ = 0, lastChipEnd_ = 0;
    bool chipOwesAnswer_ = false, hostOwesAnswer_ = false;
    std::vector<int64_t> lateWritesUs_;  // how long after its stop bit a byte reached the terminal
    Clock::time_point answerWritten_;    // when the program's last answer went to the terminal
};

void Session::noteHostFrame(uint64_t end, double bitCycles) {
    const uint64_t start = end - static_cast<uint64_t>(10 * bitCycles + 0.5);
    if (hostOwesAnswer_ && start >= lastChipEnd_) hostTurns_.add(start - lastChipEnd_);
    hostOwesAnswer_ = false;
    chipOwesAnswer_ = board_.programRunning();
    lastHostEnd_ = end;
}

void Session::noteChipFrame(const LineFrame &frame) {
    const uint64_t start = frame.time - static_cast<uint64_t>(10 * frame.bitCycles + 0.5);
    if (chipOwesAnswer_ && start >= lastHostEnd_) chipTurns_.add(start - lastHostEnd_);
    chipOwesAnswer_ = false;
    hostOwesAnswer_ = board_.programRunning();
    lastChipEnd_ = frame.time;
}

// Returns false when the host has closed the port.
bool Session::takeHostBytes() {
    std::vector<uint8_t> bytes;
    PtyLine::ReadResult r = line_.read(bytes);
    if (r == PtyLine::ReadResult::Closed) return false;
    if (bytes.empty()) return true;
    const double bit = hostBitCycles();
    // The bytes were written at wall time; the CPU may be a little ahead of it
    // or, when busy, behind it.
    const uint64_t ready = std::max(board_.now(), pacing_->present(board_.now()));
    for (uint8_t value : bytes) {
        const LineByte byte = toChip_.pass(value, chip_.blocksStarted());
        trace(ready, "host->chip", value, byte.note);
        if (byte.arrives) noteHostFrame(chip_.sendFromHost(byte.value, bit, ready), bit);
        if (byte.answerInPlace) answerInPlace(ready + static_cast<uint64_t>(10 * bit));
    }
    return true;
}

// The reply a swallowed frame gets, as if the chip had answered it at
// `time`; every reply before it was '0' too, so its place among them does
// not show.
void Session::answerInPlace(uint64_t time) {
    trace(time, "chip->host", REPLY_ACCEPTED, " (in place of the swallowed frame)");
    const Clock::time_point release = pacing_->wallTimeOf(time) + toHost_.latency();
    auto at = std::find_if(out_.begin(), out_.end(), [&](const OutByte &b) { return b.release > release; });
    out_.insert(at, OutByte{REPLY_ACCEPTED, release});
}

void Session::takeChipBytes() {
    std::vector<LineFrame> frames = chip_.takeSent();
    if (frames.empty()) return;
    const double hostBit = hostBitCycles();
    for (const LineFrame &frame : frames) {
        const LineByte byte = toHost_.pass(frame.value, frame.bitCycles, hostBit, chip_.blocksStarted());
        trace(frame.time, "chip->host", frame.value, byte.note);
        if (!byte.arrives) continue;
        noteChipFrame(frame);
        out_.push_back({byte.value, pacing_->wallTimeOf(frame.time) + byte.delay});
    }
}

void Session::flushOutput() {
    const Clock::time_point now = Clock::now();
    std::vector<uint8_t> due;
    while (!out_.empty() && out_.front().release <= now) {
        due.push_back(out_.front().value);
        if (board_.programRunning() && pacing_->realTime())
            lateWritesUs_.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(now - out_.front().release).count());
        out_.pop_front();
    }
    if (due.empty()) return;
    line_.write(due.data(), due.size());
    answerWritten_ = Clock::now();
}

SessionResult Session::run() {
    const Clock::time_point deadline = options_.maxSeconds > 0
                                           ? start_ + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(options_.maxSeconds))
                                           : Clock::time_point::max();
    for (;;) {
        if (Clock::now() >= deadline) {
            timedOut_ = true;
            break;
        }
        if (!takeHostBytes()) {
            runOnAfterClose(deadline);
            break;
        }
        if (board_.catchUp()) toChip_.programStarted();
        takeChipBytes();
        flushOutput();
        if (board_.programRunning() && !board_.cpuDead() && runSlice()) continue;
        takeChipBytes();
        flushOutput();
        passIdleTime(deadline);
    }
    takeChipBytes();
    out_.clear();
    if (board_.programRunning()) chip_.noteLowestStack(cpu_.lowestStackPointer());

    SessionResult result;
    result.clean = clean() && !board_.cpuDead();
    result.summary = summary();
    return result;
}

// The host has closed the port. Like a real chip, this one still takes every
// byte the host wrote before (on the simulated line at its rate) and the
// program goes on with them: the run ends once the program waits with
// nothing scheduled, the chip has halted, or a simulated second has passed
// since the last of them arrived (at a slow rate they can take seconds).
// Nobody listens any more, so time runs free; what the chip sends is counted
// and dropped.
void Session::runOnAfterClose(Clock::time_point deadline) {
    const uint64_t bound =
        std::max(board_.now(), lastHostEnd_) + static_cast<uint64_t>(options_.chip.clockHz);
    out_.clear();
    while (board_.now() < bound) {
        if (Clock::now() >= deadline) {
            timedOut_ = true;
            return;
        }
        if (board_.catchUp()) toChip_.programStarted();
        takeChipBytes();
        out_.clear();
        if (board_.programRunning() && board_.run(bound)) continue;
        if (board_.cpuDead()) return;
        const uint64_t next = chip_.nextEventTime();
        if (next == kNever) return;  // a wait that only the host could end
        const uint64_t before = board_.now();
        board_.moveTimeTo(std::min(next, bound));
        // An event within one round of the wait: interpret across it.
        if (board_.now() == before && board_.programRunning()) board_.run(bound);
    }
}

// Runs the CPU up to the chip's next event or the end of the slice. Returns
// false when the program waits in a poll loop that only an event can end.
bool Session::runSlice() {
    if (!board_.run(pacing_->present(board_.now()) + pacing_->slice())) return false;
    if (board_.now() > pacing_->present(board_.now()) + pacing_->slice() / 2)
        line_.wait(microsecondsUntil(pacing_->wallTimeOf(board_.now())));  // ahead of the wall clock
    return true;
}

// Nothing to interpret: moves simulated time to the chip's next event, or
// waits for it, for the host, or for a byte due to the host.
void Session::passIdleTime(Clock::time_point deadline) {
    const uint64_t next = chip_.nextEventTime();
    if (!pacing_->realTime() && next != kNever) {
        board_.moveTimeTo(next);
        return;
    }
    Clock::time_point wakeAt = deadline;
    if (!out_.empty()) wakeAt = std::min(wakeAt, out_.front().release);
    if (next != kNever) wakeAt = std::min(wakeAt, pacing_->wallTimeOf(next));
    // Waking from sleep costs tens of microseconds, and the host's next
    // frame is due a moment after the answer: watch the line meanwhile, so
    // that the frame is on the simulated line as soon as it is written.
    const bool staysAwake =
        pacing_->realTime() && hostOwesAnswer_ && out_.empty() && next == kNever && options_.stayAwakeUs > 0;
    const Clock::time_point awakeUntil =
        answerWritten_ + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double, std::micro>(options_.stayAwakeUs));
    if (staysAwake && line_.watch(std::min(awakeUntil, wakeAt))) {
        // The host has written: no wait.
    } else if (wakeAt == Clock::time_point::max()) {
        line_.wait(-1);
    } else {
        line_.wait(microsecondsUntil(wakeAt), handsByteToHost(wakeAt, next));
    }
    board_.moveTimeTo(std::min(next, pacing_->present(board_.now())));
}

// The write program reads the line even while it programs, and the host
// keeps no more on the line than its ring holds, so an overrun that the
// program went on to read SSR1 after means it missed a byte: as much a
// defect as a breach of the chip's rules.
bool Session::clean() const {
    const Sh7045Chip::Summary s = chip_.summary();
    return s.faults == 0 && chip_.violationCount() == 0 && s.overruns == s.overrunsUnread;
}

std::string Session::summary() const {
    const Sh7045Chip::Summary s = chip_.summary();
    const std::string unread =
        s.overrunsUnread ? " (" + std::to_string(s.overrunsUnread) + " after the program's last read of SSR1)"
                         : "";
    std::vector<int64_t> late = lateWritesUs_;
    std::sort(late.begin(), late.end());
    return strprintf(
               "zolvane-sim summary (%.3f s simulated%s):\n"
               "  program: %s, %" PRIu32
               " bytes uploaded\n"
               "  blocks programmed: %" PRIu64 ", pulses: %" PRIu64 ", most pulses for one block: %" PRIu64
               "\n"
               "  violations: %" PRIu64 " (over-programmed bits: %" PRIu64
               ")\n"
               "  lowest SP: 0x%08" PRIX32 ", writes at or above 0x%08" PRIX32 ": %" PRIu64
               "\n"
               "  faults: %" PRIu64 " (watchdog resets: %" PRIu64 ", unmodelled accesses: %" PRIu64
               ")\n"
               "  line: %" PRIu64 " bytes host->chip, %" PRIu64 " bytes chip->host; SCI1 overruns %" PRIu64
               "%s, framing errors %" PRIu64
               "\n"
               "  marginal frames: %" PRIu64 " (receive margin under %.0f %%: %" PRIu64
               " host->chip, %" PRIu64
               " chip->host)\n"
               "  result: %s\n",
               ms(board_.now()) / 1000, timedOut_ ? ", ended by --max-seconds" : "",
               s.programStarted ? "started" : "not started", s.imageSize, s.flash.sessions, s.flash.pulses,
               s.flash.mostPulsesInSession, chip_.violationCount(), s.flash.overProgrammedBits,
               board_.programRunning() ? cpu_.lowestStackPointer() : kBootStack,
               options_.chip.programRam.stackTop, s.stackWrites, s.faults, s.watchdogResets,
               s.unmodelledAccesses, toChip_.bytes(), toHost_.bytes(), s.overruns, unread.c_str(),
               s.framingErrors, s.marginalFrames + toHost_.marginalFrames(), kLeastSoundMargin * 100,
               s.marginalFrames, toHost_.marginalFrames(), clean() ? "clean" : "FAULTY") +
           chip_.settingsLine() + chip_.timingLine() + chip_.streamLine() + chip_.receptionLine() +
           strprintf(
               "  turnarounds: chip %zu, median %.3f ms, total %.3f s; host %zu, median %.3f ms, "
               "total %.3f s; bytes to the host written late by %" PRId64 " us (median)\n",
               chipTurns_.cycles.size(), ms(chipTurns_.median()), ms(chipTurns_.total) / 1000,
               hostTurns_.cycles.size(), ms(hostTurns_.median()), ms(hostTurns_.total) / 1000,
               late.empty() ? int64_t(0) : late[late.size() / 2]);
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
