// The whole write, measured: the real zolvane writes an image into the paced
// zolvane-sim (each byte takes its ten bit times, the chip runs in real
// time), and the time it takes is set against two limits:
// - stop-and-wait: every byte on the line at the rate the chip really runs
//   at, each frame after the reply to the one before, plus the chip's
//   turnarounds as the simulator measured them;
// - the line: the boot phase as measured (zolvane's start to the stream's
//   first frame), then every frame of the stream back to back at the chip's
//   rate.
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

struct Case {
    const char *name;
    uint32_t imageBytes;
    unsigned baud;
    int latencyMs;
    double goal;      // measured / line limit; 0: none, the figure is reported
    bool byDefault;   // else only when named
    bool ringCapped;  // the reply latency outlasts the frames the ring holds: give that figure too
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

Outcome runCase(const Workspace &ws, const Case &c) {
    Outcome o;
    std::string error;
    SrecLayout layout;
    layout.pieces = {{0, c.imageBytes}};
    layout.lineBytes = FLASH_BLOCK_SIZE;
    const std::string file = makeSrecFile(ws, std::string(c.name) + ".mot", layout, error);
    if (file.empty()) {
        o.problem = error;
        return o;
    }
    SimChip sim(ws, std::string(c.name) + ".sim");
    std::vector<std::string> simArgs;
    if (c.latencyMs > 0) simArgs.push_back("--latency-ms=" + std::to_string(c.latencyMs));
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

void report(const Case &c, const Outcome &o) {
    if (!o.ok) {
        std::printf("%-26s FAILED: %s\n", c.name, o.problem.c_str());
        return;
    }
    const double blocks = std::max(o.sim.count("blocks programmed: "), int64_t(0));
    const SimSummary turns = o.sim.from("turnarounds: chip ");
    const double lateUs = turns.number("written late by ");
    const double eraseSeconds = std::max(o.sim.number(", erase "), 0.0) / 1000;
    const double stopAndWait = stopAndWaitLimit(c, blocks, eraseSeconds, o.stopAndWaitTurn);
    const double line = lineLimit(c, blocks, o.bootSeconds);

    std::vector<double> own;
    for (int64_t ns : o.host.gaps) own.push_back(double(ns) / 1000);
    char goal[16] = "-";
    if (c.goal > 0) std::snprintf(goal, sizeof goal, "<= %.2f", c.goal);
    std::printf("%-26s %8.3f s %8.3f s %8.3f s %7.4f %8s %7.2f %%", c.name, o.seconds, stopAndWait, line,
                o.seconds / line, goal, 100 * o.hostCpuSeconds / o.seconds);
    const bool checked = o.host.flashCheckSent >= 0 && o.host.lastRead > o.host.flashCheckSent;
    const double checkSeconds = checked ? double(o.host.lastRead - o.host.flashCheckSent) / 1e9 : 0;
    if (checked)
        std::printf(" %8.1f ms\n", checkSeconds * 1000);
    else
        std::printf(" %11s\n", "-");
    std::printf(
        "%-26s boot %.3f s; %.0f blocks at %.1f baud; without the flash check %.3f s, %.4f of the line "
        "limit\n",
        "", o.bootSeconds, blocks, chipRate(c.baud), o.seconds - checkSeconds,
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
}

}  // namespace

int main(int argc, char **argv) {
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    std::vector<std::string> only(argv + (smoke ? 2 : 1), argv + argc);
    const std::vector<Case> cases =
        smoke ? std::vector<Case>{{"smoke_2kb_115200", 2048, 115200, 0, 0, true, false}}
              : std::vector<Case>{
                    {"256kb_115200", 0x40000, 115200, 0, 1.02, true, false},
                    {"256kb_115200_latency16", 0x40000, 115200, 16, 1.03, true, false},
                    {"16kb_9600", 0x4000, 9600, 0, 1.02, true, false},
                    {"16kb_9600_latency16", 0x4000, 9600, 16, 1.02, true, false},
                    {"256kb_460800", 0x40000, 460800, 0, 1.05, true, false},
                    {"256kb_460800_latency1", 0x40000, 460800, 1, 1.05, true, false},
                    {"256kb_460800_latency16", 0x40000, 460800, 16, 0, true, true},
                    {"256kb_230400", 0x40000, 230400, 0, 1.03, true, false},
                    {"64kb_115200", 0x10000, 115200, 0, 0, false, false},
                    // The start dominates: the boot phase and a one-block write, start to exit.
                    {"1block_460800", FLASH_BLOCK_SIZE, 460800, 0, 0, true, false},
                    {"1block_19200", FLASH_BLOCK_SIZE, 19200, 0, 0, false, false},
                };
    std::printf("%-26s %10s %10s %10s %7s %8s %9s %11s\n", "run", "measured", "stop+wait", "line", "ratio",
                "goal", "host CPU", "flash check");
    std::printf("%-26s %10s %10s %10s %7s %8s %9s %11s\n", "", "", "limit", "limit", "to line", "", "", "");
    std::fflush(stdout);
    bool allOk = true;
    for (const Case &c : cases) {
        const bool named = std::find(only.begin(), only.end(), c.name) != only.end();
        if (only.empty() ? !c.byDefault : !named) continue;
        Workspace ws;
        const Outcome o = runCase(ws, c);
        report(c, o);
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
    return allOk ? 0 : 1;
}
