#include "e2e_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "strprintf.h"

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

std::string makeTempDir(const char *prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char *made = mkdtemp(buffer.data());
    return made ? made : "";
}

void removeTree(const std::string &dir) {
    if (dir.empty()) return;
    const std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

Workspace::Workspace() : dir_(makeTempDir("zolvane-e2e")), home_(makeTempDir("zolvane-e2e-home")) {}

Workspace::~Workspace() {
    if (std::getenv("E2E_KEEP")) {
        std::fprintf(stderr, "kept %s\n", dir_.c_str());
        removeTree(home_);
        return;
    }
    removeTree(dir_);
    removeTree(home_);
}

Process::~Process() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Process::start(const Workspace &ws, const std::string &name, const std::vector<std::string> &argv) {
    outPath_ = ws.path(name + ".out");
    errPath_ = ws.path(name + ".err");
    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls.
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const std::string home = "HOME=" + ws.home();
    const char *pathValue = std::getenv("PATH");
    const std::string path = std::string("PATH=") + (pathValue ? pathValue : "/usr/bin:/bin");
    const std::string lang = "LC_ALL=C";
    std::vector<char *> env = {const_cast<char *>(home.c_str()), const_cast<char *>(path.c_str()),
                               const_cast<char *>(lang.c_str())};
    // A sanitizer build's children report where the suite looks for reports.
    std::vector<std::string> sanitizerSettings;
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = std::getenv(name))
            sanitizerSettings.push_back(std::string(name) + "=" + value);
    for (const std::string &setting : sanitizerSettings) env.push_back(const_cast<char *>(setting.c_str()));
    env.push_back(nullptr);
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0) return false;
    const std::string &dir = ws.dir();
    pid_ = fork();
    if (pid_ == 0) {
        // A test runner started in the background ignores SIGINT; the programs
        // start as from an interactive shell, with every signal's own action.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (chdir(dir.c_str()) != 0 || dup2(devNull, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    ::close(out);
    ::close(err);
    status_ = -1;
    timedOut_ = false;
    return pid_ > 0;
}

bool Process::wait(double seconds) {
    if (pid_ <= 0) return !timedOut_;
    const Clock::time_point deadline = after(seconds);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            timedOut_ = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    status_ = (!timedOut_ && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    signal_ = (!timedOut_ && WIFSIGNALED(status)) ? WTERMSIG(status) : 0;
    return !timedOut_;
}

void Process::sendSignal(int signal) const {
    if (pid_ > 0) kill(pid_, signal);
}

std::string Process::out() const { return readText(outPath_); }
std::string Process::err() const { return readText(errPath_); }

bool Process::firstLine(std::string &line, double seconds) const {
    const Clock::time_point deadline = after(seconds);
    while (Clock::now() < deadline) {
        const std::string text = out();
        const size_t end = text.find('\n');
        if (end != std::string::npos) {
            line = text.substr(0, end);
            return true;
        }
        siginfo_t info{};
        if (pid_ > 0 && waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_)
            return false;  // ended without a line
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

bool runCommand(const Workspace &ws, const std::vector<std::string> &argv, std::string &error,
                double seconds) {
    Process p;
    if (!p.start(ws, "command", argv)) {
        error = "cannot start " + argv[0];
        return false;
    }
    p.wait(seconds);
    if (p.status() == 0) return true;
    error = argv[0] + (p.timedOut() ? " took too long" : " failed") + ": " + p.err();
    return false;
}

std::vector<uint8_t> patternBytes(size_t count, uint32_t seed) {
    std::vector<uint8_t> bytes(count);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 7);
    }
    return bytes;
}

std::string makeSrecFile(const Workspace &ws, const std::string &name, const SrecLayout &layout,
                         std::string &error) {
    std::vector<std::string> argv = {srecCatPath()};
    for (size_t i = 0; i < layout.pieces.size(); ++i) {
        const std::string piece = ws.path(name + ".piece" + std::to_string(i) + ".bin");
        const std::vector<uint8_t> bytes =
            patternBytes(layout.pieces[i].second, layout.seed + static_cast<uint32_t>(i));
        std::ofstream(piece, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        argv.insert(argv.end(), {piece, "-binary", "-offset", std::to_string(layout.pieces[i].first)});
    }
    const std::string path = ws.path(name);
    argv.insert(argv.end(), {"-o", path, "-address-length=" + std::to_string(layout.addressLength),
                             "-obs=" + std::to_string(layout.lineBytes)});
    if (!layout.header.empty()) argv.push_back("-header=" + layout.header);
    if (!runCommand(ws, argv, error)) return "";
    if (layout.crlf) {
        std::string text = readText(path), converted;
        for (char c : text) {
            if (c == '\n') converted += '\r';
            converted += c;
        }
        std::ofstream(path, std::ios::binary) << converted;
    }
    return path;
}

bool expectedFlash(const std::string &srecPath, std::vector<uint8_t> &flash, std::string &error) {
    std::ifstream in(srecPath, std::ios::binary);
    if (!in) {
        error = "cannot read " + srecPath;
        return false;
    }
    std::vector<int> data(kFlashSize, -1);
    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.size() < 2 || line[0] != 'S') continue;
        const int type = line[1] - '0';
        if (type < 1 || type > 3) continue;
        std::vector<uint8_t> bytes;
        for (size_t i = 2; i + 1 < line.size(); i += 2) {
            const int high = hexDigit(line[i]), low = hexDigit(line[i + 1]);
            if (high < 0 || low < 0) {
                error = "line " + std::to_string(lineNumber) + " is not hexadecimal";
                return false;
            }
            bytes.push_back(static_cast<uint8_t>(high * 16 + low));
        }
        const size_t addressBytes = static_cast<size_t>(type) + 1;
        if (bytes.empty() || bytes[0] + 1u != bytes.size() || bytes.size() < addressBytes + 2) {
            error = "line " + std::to_string(lineNumber) + " has a wrong length";
            return false;
        }
        uint32_t address = 0;
        for (size_t i = 1; i <= addressBytes; ++i) address = address << 8 | bytes[i];
        for (size_t i = addressBytes + 1; i + 1 < bytes.size(); ++i, ++address) {
            if (address >= kFlashSize) {
                error = "line " + std::to_string(lineNumber) + " lies outside the flash";
                return false;
            }
            data[address] = bytes[i];
        }
    }
    flash.assign(kFlashSize, 0xFF);
    for (uint32_t block = 0; block < kFlashSize; block += kBlockSize) {
        bool written = false;
        for (uint32_t i = 0; i < kBlockSize && !written; ++i) written = data[block + i] >= 0;
        if (!written) continue;
        for (uint32_t i = 0; i < kBlockSize; ++i)
            flash[block + i] = data[block + i] >= 0 ? static_cast<uint8_t>(data[block + i]) : 0x00;
    }
    return true;
}

std::vector<uint8_t> readBinary(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string flashDifference(const std::vector<uint8_t> &expected, const std::vector<uint8_t> &actual) {
    if (actual.size() != expected.size())
        return "the dump has " + std::to_string(actual.size()) + " bytes, expected " +
               std::to_string(expected.size());
    size_t differing = 0, first = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] == actual[i]) continue;
        if (differing++ == 0) first = i;
    }
    if (differing == 0) return "";
    return strprintf("%zu bytes differ, the first at 0x%05zx: expected %02x, flash holds %02x", differing,
                     first, expected[first], actual[first]);
}

int64_t summaryValue(const std::string &summary, const std::string &label) {
    const size_t at = summary.find(label);
    if (at == std::string::npos) return -1;
    const char *start = summary.c_str() + at + label.size();
    char *end = nullptr;
    const long long value = std::strtoll(start, &end, 0);
    return end == start ? -1 : value;
}

WriteRun::WriteRun(const Workspace &ws, std::string name, RunSetup setup)
    : ws_(ws), name_(std::move(name)), setup_(std::move(setup)), dump_(ws.path(name_ + ".flash.bin")) {}

bool WriteRun::startSim(std::string &error) {
    std::vector<std::string> simArgv = {simPath(), "--dump=" + dump_,
                                        "--max-seconds=" + std::to_string(setup_.simSeconds)};
    if (!setup_.paced) simArgv.push_back("--fast");
    simArgv.insert(simArgv.end(), setup_.simArgs.begin(), setup_.simArgs.end());
    if (!sim_.start(ws_, name_ + ".sim", simArgv) || !sim_.firstLine(pty_, 10)) {
        error = "zolvane-sim gave no terminal: " + sim_.err();
        return false;
    }
    return true;
}

bool WriteRun::startTool(std::string &error) {
    std::vector<std::string> toolArgv = {toolPath(), "--port=" + pty_};
    toolArgv.insert(toolArgv.end(), setup_.toolArgs.begin(), setup_.toolArgs.end());
    toolArgv.push_back(setup_.file);
    if (!tool_.start(ws_, name_ + ".tool", toolArgv)) {
        error = "zolvane did not start";
        return false;
    }
    return true;
}

RunResult WriteRun::finish(const std::function<void()> &afterTool) {
    RunResult r;
    tool_.wait(setup_.toolSeconds);
    if (afterTool) afterTool();
    r.toolStatus = tool_.status();
    r.toolSignal = tool_.endingSignal();
    r.toolTimedOut = tool_.timedOut();
    r.toolOut = tool_.out();
    r.toolErr = tool_.err();
    // The port is closed now; the simulator writes its dump and ends.
    sim_.wait(20);
    r.simStatus = sim_.status();
    r.simErr = sim_.err();
    r.flash = readBinary(dump_);
    return r;
}

std::string describe(const RunResult &r) {
    return "zolvane exit " + std::to_string(r.toolStatus) + (r.toolTimedOut ? " (killed: too slow)" : "") +
           "\n--- zolvane stdout:\n" + r.toolOut + "\n--- zolvane stderr (tail):\n" +
           r.toolErr.substr(r.toolErr.size() > 600 ? r.toolErr.size() - 600 : 0) + "\n--- zolvane-sim exit " +
           std::to_string(r.simStatus) + ", stderr:\n" + r.simErr;
}

std::string writeProblems(const RunResult &r, const std::string &file) {
    if (!r.setupError.empty()) return r.setupError;
    std::string problems;
    if (r.toolStatus != 0) problems += "zolvane did not succeed; ";
    if (r.toolErr.size() < 15 || r.toolErr.compare(r.toolErr.size() - 15, 15, "\nexit normaly.\n") != 0)
        problems += "standard error does not end with exit normaly.; ";
    if (r.toolErr.find("\r100.0 % complete. ") == std::string::npos) problems += "no final progress line; ";
    if (!r.toolOut.empty()) problems += "zolvane printed on standard output; ";
    if (r.simStatus != 0) problems += "the simulated chip reports faults or breaches; ";
    // Both ends at one rate: every frame, either way, keeps the margin a sound line needs.
    if (summaryValue(r.simErr, "marginal frames: ") != 0)
        problems += "frames with too little receive margin; ";
    std::vector<uint8_t> expected;
    std::string error;
    if (!expectedFlash(file, expected, error)) return problems + error;
    const std::string difference = flashDifference(expected, r.flash);
    if (!difference.empty()) problems += "flash: " + difference + "; ";
    return problems.empty() ? "" : problems + "\n" + describe(r);
}

RunResult runWrite(const Workspace &ws, const std::string &name, const RunSetup &setup) {
    WriteRun run(ws, name, setup);
    std::string error;
    if (!run.start(error)) {
        RunResult r;
        r.setupError = error;
        return r;
    }
    return run.finish();
}

const char *toolPath() { return ZOLVANE_TOOL; }
const char *simPath() { return ZOLVANE_SIM; }
const char *srecCatPath() { return SREC_CAT; }
std::string sourcePath(const std::string &relative) {
    return std::string(ZOLVANE_SOURCE_DIR) + "/" + relative;
}

}  // namespace e2e
