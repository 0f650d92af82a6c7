/*
 * Runs a flash-writing tool against a simulated chip over a pseudo-terminal and judges what ends
 * up in the flash. Input files are built from pseudo-random pieces with srec_cat, and the expected
 * image is worked out separately by parsing the finished S-record text. The simulator has to start
 * first, because its pty path becomes the tool's port, directly or through a relay. After the tool
 * ends, the line is released so that the simulator can finish, and only then is its dump read.
 * Set-up failures travel as error text, and an empty problem string means the run passed.
 */
#include "e2e_harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "strprintf.h"

namespace e2e {

namespace {

using testsupport::readText;

// Accepts either letter case; -1 lets the record parser reject the line.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// A xorshift generator, so the same count and seed give the same bytes on every run. The added 1
// makes seed 0 start from state 1; from state 0 the shifts would yield zeros for ever.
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

// Each piece is an (offset, length) pair, written to its own binary file and passed to srec_cat
// with its offset. Returns the path of the file made, or an empty string with the reason in error.
std::string makeSrecFile(const Workspace &ws, const std::string &name, const SrecLayout &layout,
                         std::string &error) {
    std::vector<std::string> argv = {srecCatPath()};
    for (size_t i = 0; i < layout.pieces.size(); ++i) {
        const std::string piece = ws.path(name + ".piece" + std::to_string(i) + ".bin");
        // The seed moves on with the index, so two pieces of equal length still differ and a swap
        // between them shows up.
        const std::vector<uint8_t> bytes =
            patternBytes(layout.pieces[i].second, layout.seed + static_cast<uint32_t>(i));
        if (!writeBinary(piece, bytes)) {
            error = "cannot write " + piece;
            return "";
        }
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
    // Wider than a byte so that -1 can mark an address no record wrote, distinct from a written
    // 0xFF.
    std::vector<int> data(kFlashSize, -1);
    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.size() < 2 || line[0] != 'S') continue;
        const int type = line[1] - '0';
        // S1, S2 and S3 carry data with 2, 3 and 4 address bytes, hence type + 1 below; other
        // records leave the image alone.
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
        // The count byte covers everything after itself. An S1 record with 16 data bytes has count
        // 2 + 16 + 1 = 19 and 20 bytes in all. The last test makes sure count, address and
        // checksum are present before they are indexed.
        if (bytes.empty() || bytes[0] + 1u != bytes.size() || bytes.size() < addressBytes + 2) {
            error = "line " + std::to_string(lineNumber) + " has a wrong length";
            return false;
        }
        uint32_t address = 0;
        for (size_t i = 1; i <= addressBytes; ++i) address = address << 8 | bytes[i];
        // Stops before the last byte, the checksum. The address is tested for every byte, so a
        // record that starts inside the flash but runs past its end is refused too.
        for (size_t i = addressBytes + 1; i + 1 < bytes.size(); ++i, ++address) {
            if (address >= kFlashSize) {
                error = "line " + std::to_string(lineNumber) + " lies outside the flash";
                return false;
            }
            data[address] = bytes[i];
        }
    }
    flash.assign(kFlashSize, 0xFF);
    // A block that no record touches stays 0xFF, while gaps in a touched block become 0x00. If
    // only byte 5 of a block is written, the rest of that block is expected to be 0x00.
    for (uint32_t block = 0; block < kFlashSize; block += kBlockSize) {
        bool written = false;
        for (uint32_t i = 0; i < kBlockSize && !written; ++i) written = data[block + i] >= 0;
        if (!written) continue;
        for (uint32_t i = 0; i < kBlockSize; ++i)
            flash[block + i] = data[block + i] >= 0 ? static_cast<uint8_t>(data[block + i]) : 0x00;
    }
    return true;
}

// An empty result means equal. Sizes are compared first, since the loop indexes both vectors by
// the expected size.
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

// The simulator's name is built from name_, as the parameter has been moved from by then; this
// relies on name_ being declared before sim_.
WriteRun::WriteRun(const Workspace &ws, std::string name, RunSetup setup)
    : ws_(ws), name_(std::move(name)), setup_(std::move(setup)), sim_(ws, name_ + ".sim") {}

bool WriteRun::startSim(std::string &error) {
    std::vector<std::string> simArgs;
    if (!setup_.paced) simArgs.push_back("--fast");
    simArgs.insert(simArgs.end(), setup_.simArgs.begin(), setup_.simArgs.end());
    return sim_.start(simArgs, error, setup_.simSeconds);
}

bool WriteRun::startTool(std::string &error) {
    std::string port = sim_.ptyPath();
    // Opened on the simulator's own pty, not the relay's, and kept until finish(), so the tool's
    // exit is not the last close of the line. O_CLOEXEC keeps the tool from inheriting it.
    if (setup_.chipTakesEveryByte)
        heldLine_ = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (!setup_.extraBytes.empty() || setup_.cutToChipAfter >= 0) {
        relay_ = std::make_unique<testsupport::LineRelay>();
        if (!relay_->start(port, setup_.extraBytes, error, setup_.cutToChipAfter)) return false;
        port = relay_->ptyPath();
    }
    std::vector<std::string> toolArgv = {toolPath(), "--port=" + port};
    toolArgv.insert(toolArgv.end(), setup_.toolArgs.begin(), setup_.toolArgs.end());
    toolArgv.push_back(setup_.file);
    // The shell closes the descriptor and then becomes the tool through exec, so exit status and
    // signal are the tool's own. With 1 the command ends in 1>&-, and $0 is the tool's path.
    if (setup_.closedDescriptor >= 0)
        toolArgv.insert(
            toolArgv.begin(),
            {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + std::to_string(setup_.closedDescriptor) + ">&-"});
    if (!tool_.start(ws_, name_ + ".tool", toolArgv)) {
        error = "zolvane did not start";
        return false;
    }
    return true;
}

// afterTool runs once the wait for the tool is over, while the relay, any held line and the
// simulator are still up.
RunResult WriteRun::finish(const std::function<void()> &afterTool) {
    RunResult r;
    tool_.wait(setup_.toolSeconds);
    if (afterTool) afterTool();
    r.toolStatus = tool_.status();
    r.toolSignal = tool_.endingSignal();
    r.toolTimedOut = tool_.timedOut();
    r.toolOut = tool_.out();
    r.toolErr = tool_.err();
    if (relay_) r.extraBytesAdded = relay_->stop();
    if (heldLine_ >= 0) {
        // The unpaced chip takes a window of bytes in a few milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(heldLine_);
        heldLine_ = -1;
    }
    // The port is closed now; the simulator writes its dump and ends.
    r.simStatus = sim_.finish(20);
    r.simErr = sim_.errorOutput();
    r.flash = sim_.flash();
    return r;
}

// Only the last 600 characters of standard error are kept; the size test stops the unsigned
// subtraction from wrapping on shorter text.
std::string describe(const RunResult &r) {
    return "zolvane exit " + std::to_string(r.toolStatus) + (r.toolTimedOut ? " (killed: too slow)" : "") +
           "\n--- zolvane stdout:\n" + r.toolOut + "\n--- zolvane stderr (tail):\n" +
           r.toolErr.substr(r.toolErr.size() > 600 ? r.toolErr.size() - 600 : 0) + "\n--- zolvane-sim exit " +
           std::to_string(r.simStatus) + ", stderr:\n" + r.simErr;
}

// Gathers every failed check instead of stopping at the first, but a set-up error is returned
// alone because nothing ran.
std::string writeProblems(const RunResult &r, const std::string &file) {
    if (!r.setupError.empty()) return r.setupError;
    std::string problems;
    if (r.toolStatus != 0) problems += "zolvane did not succeed; ";
    // The text is 15 characters with both newlines, and its spelling must match the tool's output
    // exactly.
    if (r.toolErr.size() < 15 || r.toolErr.compare(r.toolErr.size() - 15, 15, "\nexit normaly.\n") != 0)
        problems += "standard error does not end with exit normaly.; ";
    if (r.toolErr.find("\r100.0 % complete. ") == std::string::npos) problems += "no final progress line; ";
    if (!r.toolOut.empty()) problems += "zolvane printed on standard output; ";
    if (r.simStatus != 0) problems += "the simulated chip reports faults or breaches; ";
    // Both ends at one rate: every frame, either way, keeps the margin a sound line needs.
    if (r.summary().count("marginal frames: ") != 0) problems += "frames with too little receive margin; ";
    std::vector<uint8_t> expected;
    std::string error;
    if (!expectedFlash(file, expected, error)) return problems + error;
    const std::string difference = flashDifference(expected, r.flash);
    if (!difference.empty()) problems += "flash: " + difference + "; ";
    return problems.empty() ? "" : problems + "\n" + describe(r);
}

// A failed start comes back as a result holding only setupError, which writeProblems() tests
// first.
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
const char *srecCatPath() { return SREC_CAT; }
std::string sourcePath(const std::string &relative) {
    return std::string(ZOLVANE_SOURCE_DIR) + "/" + relative;
}

}  // namespace e2e
