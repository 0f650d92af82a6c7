// The whole write, measured: the real zolvane writes an image into the paced
// zolvane-sim (each byte takes its ten bit times, the chip runs in real
// time), and the time it takes is set against the protocol's own limit: every
// byte on the line at the rate the chip really runs at, plus the time the
// chip takes to answer, as the simulator measured it. The host's own time per
// block comes from a preloaded library that notes when zolvane's poll()
// returned with the reply and when it wrote the next data frame.
//
//   bench_whole_write            the 256 KB and 16 KB runs, with and without adapter latency
//   bench_whole_write --smoke    one short run, to see that it all still works
//   bench_whole_write NAME...    only the runs named (64kb_115200 runs only so)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bare_pty_round_trip.h"
#include "e2e_harness.h"
#include "write_program_image.h"

using namespace e2e;

namespace {

constexpr double kPeripheralClockHz = 28.6e6;
constexpr double kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
constexpr int kDataFrameSize = 34;
constexpr int kValueFrameSize = 6;

// BRR1 values of the write program's table (clock select 0).
int divisorFor(int baud) {
    switch (baud) {
    case 9600: return 92;
    case 19200: return 46;
    case 38400: return 22;
    case 57600: return 15;
    case 115200: return 7;
    default: return -1;
    }
}

double chipRate(int baud) { return kPeripheralClockHz / (32.0 * (divisorFor(baud) + 1)); }
double byteSeconds(double rate) { return kBitsPerByte / rate; }

struct Case {
    const char *name;
    uint32_t imageBytes;
    int baud;
    double latencyMs;
    bool byDefault;  // else only when named
};

struct Outcome {
    bool ok = false;
    std::string problem;
    double seconds = 0, hostCpuSeconds = 0, simCpuSeconds = 0;
    std::string simSummary;
    std::vector<int64_t> hostOwnNs;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The number after `label` in the text; -1 when the label is absent.
double summaryNumber(const std::string &summary, const std::string &label) {
    const size_t at = summary.find(label);
    if (at == std::string::npos) return -1;
    return std::strtod(summary.c_str() + at + label.size(), nullptr);
}

std::vector<int64_t> readSamples(const std::string &path) {
    std::vector<int64_t> samples;
    std::ifstream in(path);
    long long value;
    while (in >> value) samples.push_back(value);
    return samples;
}

double cpuSeconds(const rusage &usage) {
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// zolvane with the timing library preloaded; its standard output and error
// go to files of the workspace.
bool runTool(const Workspace &ws, const std::string &name, const std::vector<std::string> &argv,
             double &seconds, double &cpu, int &status) {
    const std::string timesPath = ws.path(name + ".host-times");
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        std::freopen(ws.path(name + ".out").c_str(), "w", stdout);
        std::freopen(ws.path(name + ".err").c_str(), "w", stderr);
        setenv("LD_PRELOAD", HOST_TIMING_PRELOAD, 1);
        setenv("ZOLVANE_BENCH_HOST_TIMES", timesPath.c_str(), 1);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int raw = 0;
    rusage usage{};
    if (wait4(child, &raw, 0, &usage) != child) return false;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = cpuSeconds(usage);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return true;
}

Outcome runCase(const Workspace &ws, const Case &c) {
    Outcome o;
    std::string error;
    SrecLayout layout;
    layout.pieces = {{0, c.imageBytes}};
    layout.lineBytes = 32;
    const std::string file = makeSrecFile(ws, std::string(c.name) + ".mot", layout, error);
    if (file.empty()) {
        o.problem = error;
        return o;
    }
    const std::string dump = ws.path(std::string(c.name) + ".dump.bin");
    std::vector<std::string> simArgv = {simPath(), "--dump=" + dump, "--max-seconds=600"};
    if (c.latencyMs > 0) simArgv.push_back("--latency-ms=" + std::to_string(c.latencyMs));
    Process sim;
    std::string pty;
    if (!sim.start(ws, std::string(c.name) + ".sim", simArgv) || !sim.firstLine(pty, 10)) {
        o.problem = "zolvane-sim gave no terminal: " + sim.err();
        return o;
    }
    int status = -1;
    if (!runTool(ws, c.name, {toolPath(), "--port=" + pty, "--baudrate=" + std::to_string(c.baud), file},
                 o.seconds, o.hostCpuSeconds, status)) {
        o.problem = "zolvane did not run";
        return o;
    }
    sim.wait(30);
    o.simSummary = sim.err();
    o.hostOwnNs = readSamples(ws.path(std::string(c.name) + ".host-times"));

    std::vector<uint8_t> expected;
    if (status != 0) {
        std::ifstream out(ws.path(std::string(c.name) + ".out"));
        std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
        o.problem = "zolvane ended with status " + std::to_string(status) + ": " + text;
    } else if (!expectedFlash(file, expected, error)) {
        o.problem = error;
    } else if (const std::string diff = flashDifference(expected, readBinary(dump)); !diff.empty()) {
        o.problem = "the flash does not hold the file: " + diff;
    } else {
        o.ok = true;
    }
    return o;
}

// The protocol's own limit: the boot at 19200 (the chip's boot rate is its
// nearest divisor, the slower side), the erase, then for every block a data
// frame and its reply at the chip's real rate, plus every turnaround of the
// chip's; the erase and the turnarounds as the simulator measured them.
double protocolLimit(const Case &c, uint64_t blocks, double eraseSeconds, double chipTurnSeconds) {
    const double boot = byteSeconds(chipRate(19200));
    const double write = byteSeconds(chipRate(c.baud));
    const double bootSeconds = (2 + 2 + 3) * boot  // bit-rate match, handshake, size and its echo
                               + (WriteProgramImageSize + 1) * boot     // the image and the tail of its echo
                               + eraseSeconds + 2 * boot                // erase, 0xAA, greeting
                               + (kValueFrameSize + 1) * boot + write;  // baud frame, reply, confirmation
    return bootSeconds + double(blocks) * (kDataFrameSize + 1) * write + chipTurnSeconds;
}

void report(const Case &c, const Outcome &o) {
    if (!o.ok) {
        std::printf("%-26s FAILED: %s\n", c.name, o.problem.c_str());
        return;
    }
    const double blocks = summaryNumber(o.simSummary, "blocks programmed: ");
    const size_t turnLine = o.simSummary.find("turnarounds: chip ");
    const std::string turns = turnLine == std::string::npos ? "" : o.simSummary.substr(turnLine);
    const double chipMedianMs = summaryNumber(turns, ", median ");
    const double chipTotal = summaryNumber(turns, " ms, total ");
    const std::string hostPart = turns.substr(std::min(turns.size(), turns.find("; host ")));
    const double hostMedianMs = summaryNumber(hostPart, ", median ");
    const double lateUs = summaryNumber(turns, "written late by ");
    const double eraseSeconds = std::max(summaryNumber(o.simSummary, ", erase "), 0.0) / 1000;
    const double limit =
        protocolLimit(c, uint64_t(std::max(blocks, 0.0)), eraseSeconds, std::max(chipTotal, 0.0));

    std::vector<double> own;
    for (int64_t ns : o.hostOwnNs) own.push_back(double(ns) / 1000);
    std::printf("%-26s %8.3f s %8.3f s %7.4f %9.1f us %9.1f us %8.3f ms %7.2f %%\n", c.name, o.seconds, limit,
                o.seconds / limit, median(own), hostMedianMs * 1000, chipMedianMs,
                100 * o.hostCpuSeconds / o.seconds);
    std::printf("%-26s (%.0f blocks at %.1f baud; sim writes replies %.0f us late, median)\n", "", blocks,
                chipRate(c.baud), lateUs);
}

}  // namespace

int main(int argc, char **argv) {
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    std::vector<std::string> only(argv + (smoke ? 2 : 1), argv + argc);
    const std::vector<Case> cases =
        smoke ? std::vector<Case>{{"smoke_2kb_115200", 2048, 115200, 0, true}}
              : std::vector<Case>{{"256kb_115200", 0x40000, 115200, 0, true},
                                  {"16kb_9600", 0x4000, 9600, 0, true},
                                  {"256kb_115200_latency16", 0x40000, 115200, 16, true},
                                  {"16kb_9600_latency16", 0x4000, 9600, 16, true},
                                  {"64kb_115200", 0x10000, 115200, 0, false}};
    std::printf("%-26s %10s %10s %7s %12s %12s %11s %9s\n", "run", "measured", "limit", "ratio", "host own",
                "reply->frame", "chip turn", "host CPU");
    std::printf("%-26s %10s %10s %7s %12s %12s %11s %9s\n", "", "", "", "", "(median)", "(median)",
                "(median)", "");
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
            "bare terminal round trip on this machine, the floor under reply->frame: median %.1f us, "
            "answering side's CPU %.2f %%\n",
            bare.medianUs, 100 * cpuSeconds(bare.hostUsage) / bare.wallSeconds);
    else
        std::printf("bare terminal round trip: FAILED\n");
    allOk = allOk && bare.ok;
    return allOk ? 0 : 1;
}
