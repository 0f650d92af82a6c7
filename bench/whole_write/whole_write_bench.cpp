// The whole write, measured: the real zolvane writes an image into the paced
// zolvane-sim (each byte takes its ten bit times, the chip runs in real
// time), and the time it takes is set against three limits:
// - stop-and-wait: every byte on the line at the rate the chip really runs
//   at, each frame after the reply to the one before, plus the chip's
//   turnarounds as the simulator measured them;
// - the line: the boot phase as measured (zolvane's start to the stream's
//   first frame), then every frame of the stream back to back at the chip's
//   rate;
// - the chip: the boot phase as measured, then for every block sent the
//   chip's own time for one, as the simulator measures it.
// The goals of the runs are checked at the end, each against the line
// limit, a time, or another run of the same benchmark.
// A preloaded library notes in zolvane when its stream starts, its own time
// from a reply to the next data frame, and the flash check's frame and the
// last reply.
//
//   bench_whole_write            every run that has no "only when named" mark
//   bench_whole_write --smoke    one short run, to see that it all still works
//   bench_whole_write NAME...    only the runs named

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bare_pty_round_trip.h"
#include "chip_bit_rate.h"
#include "e2e_harness.h"
#include "sim_client.h"
#include "wire_protocol.h"
#include "write_program_image.h"

using namespace e2e;

namespace {

constexpr double kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
// Frames of the stream that can be unanswered at once: whole data frames in the chip's ring.
constexpr int kFramesInFlight = RECEIVE_RING_SIZE / DATA_FRAME_SIZE;

// The rate SCI1 really runs at for a nominal rate, unrounded; 0 for one the write program lacks.
double chipRate(unsigned baud) {
    const int divisor = writer::chipRateDivisor(baud);
    return divisor < 0 ? 0 : writer::kChipPeripheralClockHz / (32.0 * (divisor + 1));
}
double byteSeconds(double rate) { return kBitsPerByte / rate; }

// What a goal is set against.
enum class GoalOf {
    lineLimit,    // the run's time over its line limit
    seconds,      // the run's time, start to exit
    bootSeconds,  // the run's boot phase
    otherRun,     // the run's time over that of the run named
};

struct Goal {
    GoalOf of;
    double most;
    const char *otherRun = nullptr;
};

struct Case {
    const char *name;
    uint32_t imageBytes;  // random data from address 0
    unsigned baud;
    int latencyMs = 0;
    std::vector<Goal> goals;  // none: the figures are reported
    bool byDefault = true;    // else only when named
    bool ringCapped = false;  // the reply latency may outlast the frames the ring holds: give that figure too
    bool padded = false;      // then 0xFF to the end of the flash, as srec_cat -fill makes it
    bool written = false;     // the flash holds a program before the boot: its erase takes longer

    Case(const char *n, uint32_t bytes, unsigned b) : name(n), imageBytes(bytes), baud(b) {}
    Case &latency(int ms) {
        latencyMs = ms;
        return *this;
    }
    Case &goal(GoalOf of, double most, const char *otherRun = nullptr) {
        goals.push_back({of, most, otherRun});
        return *this;
    }
    Case &onlyWhenNamed() {
        byDefault = false;
        return *this;
    }
    Case &withRingCap() {
        ringCapped = true;
        return *this;
    }
    Case &paddedToTheEnd() {
        padded = true;
        return *this;
    }
    Case &overAWrittenFlash() {
        written = true;
        return *this;
    }
};

struct HostTimes {
    int64_t streamStart = -1, flashCheckSent = -1, lastRead = -1;
    std::vector<int64_t> gaps;
};

struct Outcome {
    bool ok = false;
    std::string problem;
    double seconds = 0, hostCpuSeconds = 0;
    double bootSeconds = -1;      // zolvane's start to its first frame of the stream
    double stopAndWaitTurn = -1;  // the chip's turnaround per block when the host waits for each reply
    SimSummary sim;
    HostTimes host;
};

double cpuSeconds(const rusage &usage) {
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

HostTimes readHostTimes(const std::string &path) {
    HostTimes t;
    std::ifstream in(path);
    std::string name;
    long long value;
    while (in >> name >> value) {
        if (name == "stream_start") t.streamStart = value;
        if (name == "flash_check_sent") t.flashCheckSent = value;
        if (name == "last_read") t.lastRead = value;
        if (name == "gap") t.gaps.push_back(value);
    }
    return t;
}

int64_t monotonicNs(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The chip's turnaround for a host that waits for every reply: a data
// frame's end to its reply's start, median, in seconds, as the simulated chip
// measures it in its own time when the test client sends blocks one at a time
// at `baud`. (The host tool keeps frames in flight, so its runs cannot show
// it.) -1 when the exchange failed.
double stopAndWaitChipTurn(unsigned baud) {
    constexpr int kBlocks = 32;
    Workspace ws;
    SimChip sim(ws, "turnaround");
    std::string error;
    simclient::Port port;
    if (!sim.start({"--fast"}, error, 60) || !port.open(sim.ptyPath(), START_BAUD_RATE, error) ||
        !simclient::bootUpload(port, WriteProgramImage, WriteProgramImageSize, error) ||
        !simclient::startWriting(port, static_cast<int>(baud), error))
        return -1;
    for (int i = 0; i < kBlocks; ++i)
        if (simclient::sendData(port, std::vector<uint8_t>(FLASH_BLOCK_SIZE, static_cast<uint8_t>(i))) !=
            REPLY_ACCEPTED)
            return -1;
    port.close();
    sim.finish(20);
    const SimSummary turns = sim.summary().from("turnarounds: chip ");
    return turns.count("turnarounds: chip ") >= kBlocks ? turns.number(", median ") / 1000 : -1;
}

constexpr uint32_t kImageSeed = 1;  // the same bytes for every run's image
constexpr uint32_t kOlderProgramSeed = 99;

// The image in records of one block each.
std::string randomFile(const Workspace &ws, const Case &c, std::string &error) {
    SrecLayout layout;
    layout.pieces = {{0, c.imageBytes}};
    layout.lineBytes = FLASH_BLOCK_SIZE;
    layout.seed = kImageSeed;
    return makeSrecFile(ws, std::string(c.name) + ".mot", layout, error);
}

// The same image, then 0xFF up to the end of the flash.
std::string paddedFile(const Workspace &ws, const Case &c, std::string &error) {
    const std::string piece = ws.path(std::string(c.name) + ".bin");
    const std::string file = ws.path(std::string(c.name) + ".mot");
    if (!writeBinary(piece, patternBytes(c.imageBytes, kImageSeed))) {
        error = "cannot write " + piece;
        return "";
    }
    const bool made =
        runCommand(ws,
                   {srecCatPath(), piece, "-binary", "-fill", "0xFF", "0", std::to_string(FLASH_SIZE), "-o",
                    file, "-address-length=3", "-obs=" + std::to_string(FLASH_BLOCK_SIZE)},
                   error);
    return made ? file : "";
}

Outcome runCase(const Workspace &ws, const Case &c) {
    Outcome o;
    std::string error;
    const std::string file = c.padded ? paddedFile(ws, c, error) : randomFile(ws, c, error);
    if (file.empty()) {
        o.problem = error;
        return o;
    }
    SimChip sim(ws, std::string(c.name) + ".sim");
    std::vector<std::string> simArgs;
    if (c.latencyMs > 0) simArgs.push_back("--latency-ms=" + std::to_string(c.latencyMs));
    if (c.written) {
        const std::string older = ws.path("older_program.bin");
        if (!writeBinary(older, patternBytes(FLASH_SIZE, kOlderProgramSeed))) {
            o.problem = "cannot write " + older;
            return o;
        }
        simArgs.push_back("--preload=" + older);
    }
    if (!sim.start(simArgs, error, 600)) {
        o.problem = error;
        return o;
    }
    const std::string timesPath = ws.path(std::string(c.name) + ".host-times");
    Process tool;
    const auto started = std::chrono::steady_clock::now();
    if (!tool.start(
            ws, c.name, {toolPath(), "--port=" + sim.ptyPath(), "--baudrate=" + std::to_string(c.baud), file},
            {std::string("LD_PRELOAD=") + HOST_TIMING_PRELOAD, "ZOLVANE_BENCH_HOST_TIMES=" + timesPath})) {
        o.problem = "zolvane did not run";
        return o;
    }
    tool.wait(600);
    o.seconds = tool.wallSeconds();
    o.hostCpuSeconds = tool.cpuSeconds();
    sim.finish(30);
    o.sim = sim.summary();
    o.host = readHostTimes(timesPath);
    if (o.host.streamStart >= 0) o.bootSeconds = double(o.host.streamStart - monotonicNs(started)) / 1e9;

    o.stopAndWaitTurn = stopAndWaitChipTurn(c.baud);

    std::vector<uint8_t> expected;
    if (tool.status() != 0) {
        o.problem = "zolvane ended with status " + std::to_string(tool.status()) + ": " + tool.out();
    } else if (!expectedFlash(file, expected, error)) {
        o.problem = error;
    } else if (const std::string diff = flashDifference(expected, sim.flash()); !diff.empty()) {
        o.problem = "the flash does not hold the file: " + diff;
    } else {
        o.ok = true;
    }
    return o;
}

// Stop-and-wait: the boot at 19200 (the chip's boot rate is its nearest
// divisor, the slower side), the erase, then for every block a data frame and
// its reply at the chip's real rate and the chip's turnaround; the erase and
// the turnaround as the simulator measured them. Above 19200 the boot
// firmware takes the loader, which takes the write program at the write rate.
double stopAndWaitLimit(const Case &c, double blocks, double eraseSeconds, double chipTurnSeconds) {
    const double boot = byteSeconds(chipRate(START_BAUD_RATE));
    const double write = byteSeconds(chipRate(c.baud));
    const bool twoStages = c.baud > ONE_STAGE_HIGHEST_RATE;
    const double bootImage = twoStages ? LoaderImageSize : WriteProgramImageSize;
    double bootSeconds = (2 + 2 + 3) * boot         // bit-rate match, handshake, size and its echo
                         + (bootImage + 1) * boot   // the image and the tail of its echo
                         + eraseSeconds + 2 * boot  // erase, 0xAA, greeting
                         + (VALUE_FRAME_SIZE + 1) * boot + write;  // baud frame, reply, confirmation
    if (twoStages)  // the upload frame, the loader's answer, the write program's greeting
        bootSeconds += (UPLOAD_SIZE_BYTES + WriteProgramImageSize + UPLOAD_CRC_BYTES + 2) * write;
    return bootSeconds + blocks * ((DATA_FRAME_SIZE + 1) * write + chipTurnSeconds);
}

// The line: the measured boot, then the data frames back to back. (The file
// starts at 0 and has no gaps, so the stream has no address frame.)
double lineLimit(const Case &c, double blocks, double bootSeconds) {
    return bootSeconds + blocks * DATA_FRAME_SIZE * byteSeconds(chipRate(c.baud));
}

// What the ring allows when a reply takes longer than the frames it holds:
// kFramesInFlight frames per round trip of the first of them (its bytes, the
// chip's turnaround, the reply byte and the adapter's latency).
double ringCappedLimit(const Case &c, double blocks, double bootSeconds, double chipTurnSeconds) {
    const double byte = byteSeconds(chipRate(c.baud));
    const double roundTrip = DATA_FRAME_SIZE * byte + chipTurnSeconds + byte + c.latencyMs / 1000.0;
    const double perRound = std::max(roundTrip, kFramesInFlight * DATA_FRAME_SIZE * byte);
    return bootSeconds + std::ceil(blocks / kFramesInFlight) * perRound;
}

// The chip: the measured boot, then every block sent in the chip's own time
// for one, the frame's end to its reply's start when nothing else is on the
// line (the stop-and-wait turnaround). With frames in flight the chip takes
// the next frame while it programs, so it can go no faster than this.
double chipLimit(double blocks, double bootSeconds, double chipTurnSeconds) {
    return bootSeconds + blocks * chipTurnSeconds;
}

// A run's figures, for its lines and for the goals.
struct Figures {
    bool ran = false, ok = false;
    double seconds = 0, line = 0, boot = 0;
};

Figures report(const Case &c, const Outcome &o) {
    if (!o.ok) {
        std::printf("%-26s FAILED: %s\n", c.name, o.problem.c_str());
        return {true, false};
    }
    const double blocks = std::max(o.sim.count("blocks programmed: "), int64_t(0));
    const SimSummary turns = o.sim.from("turnarounds: chip ");
    const double lateUs = turns.number("written late by ");
    const double eraseSeconds = std::max(o.sim.number(", erase "), 0.0) / 1000;
    const double stopAndWait = stopAndWaitLimit(c, blocks, eraseSeconds, o.stopAndWaitTurn);
    const double line = lineLimit(c, blocks, o.bootSeconds);
    const double chip = chipLimit(blocks, o.bootSeconds, o.stopAndWaitTurn);

    std::vector<double> own;
    for (int64_t ns : o.host.gaps) own.push_back(double(ns) / 1000);
    char goal[16] = "-";
    for (const Goal &g : c.goals)
        if (g.of == GoalOf::lineLimit) std::snprintf(goal, sizeof goal, "<= %.2f", g.most);
    std::printf("%-26s %8.3f s %8.3f s %8.3f s %8.3f s %7.4f %8s %7.2f %%", c.name, o.seconds, stopAndWait,
                line, chip, o.seconds / line, goal, 100 * o.hostCpuSeconds / o.seconds);
    const bool checked = o.host.flashCheckSent >= 0 && o.host.lastRead > o.host.flashCheckSent;
    const double checkSeconds = checked ? double(o.host.lastRead - o.host.flashCheckSent) / 1e9 : 0;
    if (checked)
        std::printf(" %8.1f ms\n", checkSeconds * 1000);
    else
        std::printf(" %11s\n", "-");
    std::printf(
        "%-26s boot %.3f s (erase %.3f s); %.0f blocks sent at %.1f baud; without the flash check %.3f s, "
        "%.4f of the line limit\n",
        "", o.bootSeconds, eraseSeconds, blocks, chipRate(c.baud), o.seconds - checkSeconds,
        (o.seconds - checkSeconds) / line);
    std::printf(
        "%-26s medians: chip turn %.3f ms (stop-and-wait), host own %.1f us (%zu waits); sim writes "
        "replies %.0f us late",
        "", o.stopAndWaitTurn * 1000, median(own), own.size(), lateUs);
    const int64_t ahead = o.sim.count("most bytes sent ahead of the program's reads ");
    if (ahead >= 0) std::printf("; most bytes ahead %lld", static_cast<long long>(ahead));
    std::printf("\n");
    if (c.ringCapped) {
        const double capped = ringCappedLimit(c, blocks, o.bootSeconds, o.stopAndWaitTurn);
        std::printf(
            "%-26s ring-capped (%d frames per round trip, by calculation): %.3f s, measured / that "
            "%.4f\n",
            "", kFramesInFlight, capped, o.seconds / capped);
    }
    return {true, true, o.seconds, line, o.bootSeconds};
}

// Each goal of the runs that ran, with what was measured.
void reportGoals(const std::vector<Case> &cases, const std::vector<Figures> &figures) {
    const auto figuresOf = [&](const char *name) -> const Figures * {
        for (size_t i = 0; i < cases.size(); ++i)
            if (std::strcmp(cases[i].name, name) == 0 && figures[i].ok) return &figures[i];
        return nullptr;
    };
    bool any = false;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (!figures[i].ran) continue;
        for (const Goal &g : cases[i].goals) {
            if (!any) std::printf("goals:\n");
            any = true;
            const Figures &f = figures[i];
            const Figures *other = g.of == GoalOf::otherRun ? figuresOf(g.otherRun) : nullptr;
            std::string what;
            double value = 0;
            switch (g.of) {
            case GoalOf::lineLimit:
                what = "time / line limit";
                value = f.seconds / f.line;
                break;
            case GoalOf::seconds:
                what = "start to exit, s";
                value = f.seconds;
                break;
            case GoalOf::bootSeconds:
                what = "boot phase, s";
                value = f.boot;
                break;
            case GoalOf::otherRun:
                what = std::string("time / ") + g.otherRun + "'s";
                value = other ? f.seconds / other->seconds : 0;
                break;
            }
            const bool measured = f.ok && (g.of != GoalOf::otherRun || other);
            const bool met = measured && value <= g.most;
            if (measured)
                std::printf("  %-26s %-30s %8.4f <= %.2f %s\n", cases[i].name, what.c_str(), value, g.most,
                            met ? "met" : "MISSED");
            else
                std::printf("  %-26s %-30s %8s <= %.2f not measured\n", cases[i].name, what.c_str(), "-",
                            g.most);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    std::vector<std::string> only(argv + (smoke ? 2 : 1), argv + argc);
    const std::vector<Case> cases =
        smoke
            ? std::vector<Case>{Case("smoke_2kb_115200", 2048, 115200)}
            : std::vector<Case>{
                  Case("256kb_115200", FLASH_SIZE, 115200).goal(GoalOf::lineLimit, 1.02),
                  Case("256kb_115200_latency16", FLASH_SIZE, 115200)
                      .latency(16)
                      .goal(GoalOf::lineLimit, 1.03),
                  Case("16kb_9600", 0x4000, 9600).goal(GoalOf::lineLimit, 1.02),
                  Case("16kb_9600_latency16", 0x4000, 9600).latency(16).goal(GoalOf::lineLimit, 1.02),
                  Case("256kb_460800", FLASH_SIZE, 460800).goal(GoalOf::lineLimit, 1.03),
                  Case("256kb_460800_latency1", FLASH_SIZE, 460800).latency(1).goal(GoalOf::lineLimit, 1.05),
                  Case("256kb_460800_latency16", FLASH_SIZE, 460800)
                      .latency(16)
                      .withRingCap()
                      .goal(GoalOf::lineLimit, 1.05),
                  Case("256kb_460800_latency32", FLASH_SIZE, 460800).latency(32).withRingCap(),
                  Case("256kb_230400", FLASH_SIZE, 230400).goal(GoalOf::lineLimit, 1.03),
                  Case("64kb_460800", 0x10000, 460800),
                  Case("64kb_padded_460800", 0x10000, 460800)
                      .paddedToTheEnd()
                      .goal(GoalOf::otherRun, 1.05, "64kb_460800"),
                  Case("1block_460800", FLASH_BLOCK_SIZE, 460800)
                      .goal(GoalOf::bootSeconds, 0.45)
                      .goal(GoalOf::seconds, 0.75),
                  Case("1block_460800_written", FLASH_BLOCK_SIZE, 460800).overAWrittenFlash(),
                  Case("64kb_115200", 0x10000, 115200).onlyWhenNamed(),
              };
    std::printf("%-26s %10s %10s %10s %10s %7s %8s %9s %11s\n", "run", "measured", "stop+wait", "line",
                "chip", "ratio", "goal", "host CPU", "flash check");
    std::printf("%-26s %10s %10s %10s %10s %7s %8s %9s %11s\n", "", "", "limit", "limit", "limit", "to line",
                "", "", "");
    std::fflush(stdout);
    bool allOk = true;
    std::vector<Figures> figures(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const bool named = std::find(only.begin(), only.end(), c.name) != only.end();
        if (only.empty() ? !c.byDefault : !named) continue;
        Workspace ws;
        const Outcome o = runCase(ws, c);
        figures[i] = report(c, o);
        std::fflush(stdout);
        allOk = allOk && o.ok;
    }
    const BarePtyRoundTrip bare = measureBarePtyRoundTrip(smoke ? 50 : 2000);
    if (bare.ok)
        std::printf(
            "bare terminal round trip on this machine, the floor under a reply's way to the next frame: "
            "median %.1f us, "
            "answering side's CPU %.2f %%\n",
            bare.medianUs, 100 * cpuSeconds(bare.hostUsage) / bare.wallSeconds);
    else
        std::printf("bare terminal round trip: FAILED\n");
    allOk = allOk && bare.ok;
    // A goal missed is reported, not a failure of the benchmark: the figures
    // depend on the machine and its load.
    reportGoals(cases, figures);
    return allOk ? 0 : 1;
}
