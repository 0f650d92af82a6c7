/*
 * Turns the command line into a SimOptions, one argument at a time from left to right. Each
 * argument is split into a name and a value, a chain of name tests picks the field, and small
 * strict parsers read the numbers. The branches report a bad value through one shared flag,
 * checked after the chain, and the first bad or unknown argument ends the parse. A later option
 * overrides an earlier one for the same field, except for stuck bits and traces, which add up. The
 * timer seed depends on two options and is settled after the loop.
 */
#include "sim_options.h"

#include <cerrno>
#include <cstdlib>
#include <random>

namespace sim {

namespace {

// Watching the line for longer than a second would only burn the CPU.
constexpr double kLongestStayAwakeUs = 1e6;

// The whole text must be a number, fractions included: 1.5 passes, 1.5ms stops at the m and fails.
// The test for >= 0 also refuses NaN, which compares false. value may be overwritten even when the
// result is false.
bool number(const std::string &text, double &value) {
    // strtod converts nothing in an empty text and leaves end at its terminator, which would pass
    // as 0.
    if (text.empty()) return false;
    char *end = nullptr;
    // The library sets errno on a range error but does not clear it on success, so an old error
    // would fail a good number.
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && value >= 0;
}

// For whole numbers; unlike number(), it leaves value untouched on failure. Base 0 reads the C
// prefixes: 0x10 is 16 and 010 is 8. A number too large for long long sets errno and is refused
// instead of clamped.
bool count(const std::string &text, int64_t &value) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < 0) return false;
    value = v;
    return true;
}

// ADDR:BIT, the address in C notation (0x... hex).
bool stuckBit(const std::string &text, sh7045::StuckBit &bit) {
    // 0x100:3 splits into address 256 and bit 3. A second colon stays in the index text, where
    // count() refuses it.
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    int64_t address = 0, index = 0;
    if (!count(text.substr(0, colon), address) || !count(text.substr(colon + 1), index)) return false;
    // Checked as 64-bit values, before the casts below narrow them; count() has already refused
    // negative ones.
    if (address >= sh7045::kFlashSize || index > 7) return false;
    bit = {static_cast<uint32_t>(address), static_cast<unsigned>(index)};
    return true;
}

}  // namespace

// The limits and defaults in this text are typed in, not built from the constants: a change to
// kLowestClockHz, kHighestClockHz or a default must be made here too.
const char *simUsage() {
    return "usage: zolvane-sim [options]\n"
           "A simulated SH7045F in boot mode behind a pseudo-terminal. The first line on\n"
           "standard output is the path of the terminal to give the host tool.\n"
           "\n"
           "  --link=PATH            also make PATH a symbolic link to the terminal\n"
           "  --fast                 run as fast as possible instead of in real time\n"
           "  --preload=FILE         flash contents before the boot (.mot/.srec: S-records, else raw)\n"
           "  --dump=FILE            write the flash when the connection ends (same formats)\n"
           "  --erase-ms=N           time the boot firmware takes to erase the flash (default:\n"
           "                         150 ms for a blank flash, 1500 ms when anything is written)\n"
           "  --hand-off=WHEN        the boot firmware starts the program when its last 0xAA is\n"
           "                         loaded (in the transmitter, the default) or sent (has left)\n"
           "  --watchdog-at-entry=CKS  the boot firmware leaves the watchdog counting from 0, in\n"
           "                         watchdog mode with the reset enabled, at clock select CKS\n"
           "                         (0-7; default: stopped)\n"
           "  --clock-hz=N           the board's clock, CPU and peripherals (default 28600000;\n"
           "                         1000000 to 40000000); the bit rates follow from it\n"
           "  --access-cycles=MODEL  what an access costs beyond the instruction's count:\n"
           "                         sheet (nothing), io3 (3 cycles a peripheral bus cycle),\n"
           "                         io3-mem1 (and 1 for every RAM or flash data access),\n"
           "                         io4-mem1 (4 cycles a peripheral bus cycle, 1 for memory),\n"
           "                         worst (the most costly of them; the default)\n"
           "  --timer-phase=PHASE    when the compare match timer's first count and its flag\n"
           "                         come: earliest (1 cycle after the start, the flag with\n"
           "                         the matching count; the default), latest (a whole\n"
           "                         divider, the flag with the clearing count), or random\n"
           "                         (both drawn for each start; the summary gives the seed)\n"
           "  --timer-seed=N         the seed for --timer-phase=random\n"
           "  --no-idle-skip         interpret every poll loop instead of skipping its rounds\n"
           "  --max-seconds=N        end the run after N seconds of wall time\n"
           "  --stay-awake-us=N      after each answer of the write program, look at the line\n"
           "                         for N microseconds without sleeping, so that the host's\n"
           "                         next frame is taken at once (default 500; 0: sleep)\n"
           "  --trace[=protocol|cpu|all]  protocol trace (default) and/or instruction trace on stderr\n"
           "  --help                 this text\n"
           "\n"
           "Faults to inject:\n"
           "  --silent               the chip never answers\n"
           "  --silent-at=STEP       the boot firmware stops answering at STEP\n"
           "  --wrong-answer=STEP    the boot firmware gives a wrong answer at STEP\n"
           "                         STEP: bitrate, handshake, size, image, erase\n"
           "  --erase-fail           the erase fails: 0xFF instead of 0xAA, then silence\n"
           "  --stuck-bit=ADDR:BIT   this flash bit never programs (repeatable)\n"
           "  --lose-to-chip=N       the byte after the first N host->chip bytes is lost\n"
           "  --lose-to-host=N       the byte after the first N chip->host bytes is lost\n"
           "  --damage-to-chip=N     the byte after the first N host->chip bytes has bit 0 flipped\n"
           "  --damage-to-host=N     the byte after the first N chip->host bytes has bit 0 flipped\n"
           "  --cut-after-blocks=N   the line goes dead when the chip starts programming block N+1\n"
           "  --swallow-data-frame=N  the data frame after the first N never reaches the chip and\n"
           "                         the host gets '0' for it: every later block lands one block\n"
           "                         early, and only a check of the flash shows it\n"
           "  --latency-ms=N         every chip->host byte arrives N ms late\n"
           "Bytes are counted from 0, from the first byte of the boot; of the 0x00 bytes\n"
           "that open it, only the first counts, since how many a host sends to match\n"
           "the bit rate depends on its timing.\n"
           "\n"
           "The run ends when the host closes the terminal: the chip first takes every byte\n"
           "the host wrote, at the line's rate, and runs on as fast as it can until the\n"
           "program waits with nothing scheduled, the chip halts, or a simulated second has\n"
           "passed since the last of those bytes; then the summary goes to standard error.\n"
           "\n"
           "Exit status: 0 for a clean run, 1 when the program faulted, broke the chip's\n"
           "rules or missed a host byte (an SCI1 overrun), 2 for a bad command line or a\n"
           "failed set-up.\n";
}

// Options not given keep the values o came with. On false, error is set and o is partly filled,
// since the arguments before the bad one have already taken effect; main then exits without using
// it.
bool parseSimOptions(int argc, const char *const *argv, SimOptions &o, std::string &error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Only the first = splits, so a path may hold more: --link=a=b gives the value a=b.
        // Without one, eq is npos and substr takes the whole argument as the name.
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const bool hasValue = eq != std::string::npos;
        const std::string value = hasValue ? arg.substr(eq + 1) : std::string();
        bool ok = true;
        // For paths, which have no parser to refuse an empty text. It clears ok by reference, so
        // --link and --link= both end as bad values.
        auto needValue = [&]() {
            if (!hasValue || value.empty()) ok = false;
            return ok;
        };
        // The plain switches match only without a value; --fast=1 falls through the chain and is
        // reported as an unknown option.
        if (name == "--help" && !hasValue)
            o.help = true;
        else if (name == "--fast" && !hasValue)
            o.fast = true;
        else if (name == "--silent" && !hasValue)
            o.chip.boot.silentFrom = 0;
        else if (name == "--erase-fail" && !hasValue)
            o.chip.boot.eraseFails = true;
        else if (name == "--no-idle-skip" && !hasValue)
            o.chip.idleSkip = false;
        else if (name == "--clock-hz") {
            int64_t hz = 0;
            // The range is checked before the cast to 32 bits: 4295967296 would otherwise wrap to
            // 1000000 and look like a valid clock.
            ok = count(value, hz) && hz >= kLowestClockHz && hz <= kHighestClockHz;
            if (ok) o.chip.clockHz = static_cast<uint32_t>(hz);
        } else if (name == "--access-cycles")
            ok = sh7045::accessModelByName(value, o.chip.access);
        else if (name == "--timer-phase") {
            ok = value == "earliest" || value == "latest" || value == "random";
            // An unknown word selects Earliest here, but ok is already false and the parse ends
            // below.
            o.chip.timerPhase = value == "latest"   ? sh7045::Cmt::Phase::Latest
                                : value == "random" ? sh7045::Cmt::Phase::Random
                                                    : sh7045::Cmt::Phase::Earliest;
        } else if (name == "--timer-seed") {
            int64_t seed = 0;
            ok = count(value, seed);
            if (ok) o.chip.timerSeed = static_cast<uint64_t>(seed);
            // Remembered so that the code after the loop keeps this seed, whichever of
            // --timer-seed and --timer-phase comes first.
            o.timerSeedGiven = ok;
        } else if (name == "--link") {
            if (needValue()) o.linkPath = value;
        } else if (name == "--dump") {
            if (needValue()) o.dumpFile = value;
        } else if (name == "--preload") {
            if (needValue()) o.preloadFile = value;
        } else if (name == "--erase-ms")
            ok = number(value, o.chip.eraseMs);
        else if (name == "--max-seconds")
            ok = number(value, o.maxSeconds);
        else if (name == "--stay-awake-us")
            ok = number(value, o.stayAwakeUs) && o.stayAwakeUs <= kLongestStayAwakeUs;
        else if (name == "--hand-off") {
            ok = value == "loaded" || value == "sent";
            o.chip.handOffAfterTend = value == "sent";
        } else if (name == "--latency-ms")
            ok = number(value, o.latencyMs);
        else if (name == "--trace") {
            // A bare --trace means protocol, but --trace= with nothing after it is a bad value.
            // The flags are only switched on, so --trace=protocol and --trace=cpu together equal
            // --trace=all.
            if (!hasValue || value == "protocol")
                o.traceProtocol = true;
            else if (value == "cpu")
                o.traceCpu = true;
            else if (value == "all")
                o.traceProtocol = o.traceCpu = true;
            else
                ok = false;
        } else if (name == "--silent-at" || name == "--wrong-answer") {
            // Has no value of its own until parseBootStep succeeds, so it is read only when ok is
            // true.
            sh7045::BootStep step;
            ok = sh7045::parseBootStep(value, step);
            // The conditional yields the field itself, so one assignment serves both options.
            // --silent writes silentFrom too, and the last of them given wins.
            if (ok)
                (name == "--silent-at" ? o.chip.boot.silentFrom : o.chip.boot.wrongAt) =
                    static_cast<int>(step);
        } else if (name == "--stuck-bit") {
            sh7045::StuckBit bit;
            ok = stuckBit(value, bit);
            if (ok) o.chip.stuckBits.push_back(bit);
        } else if (name == "--lose-to-chip")
            ok = count(value, o.loseToChip);
        else if (name == "--lose-to-host")
            ok = count(value, o.loseToHost);
        else if (name == "--damage-to-chip")
            ok = count(value, o.damageToChip);
        else if (name == "--damage-to-host")
            ok = count(value, o.damageToHost);
        else if (name == "--cut-after-blocks")
            ok = count(value, o.cutAfterBlocks);
        else if (name == "--swallow-data-frame")
            ok = count(value, o.swallowDataFrame);
        else if (name == "--watchdog-at-entry") {
            int64_t cks = 0;
            // An upper bound is enough, as count() lets no negative number through.
            ok = count(value, cks) && cks <= 7;
            if (ok) o.chip.entryWatchdogCks = static_cast<int>(cks);
        } else {
            error = "unknown option: " + arg;
            return false;
        }
        // Reached by every known option; a branch that cannot fail leaves ok true.
        if (!ok) {
            error = "bad value in option: " + arg;
            return false;
        }
    }
    // Drawn only when random phases are asked for without a seed; an explicit seed, even 0, is
    // kept so that a run can be repeated.
    if (o.chip.timerPhase == sh7045::Cmt::Phase::Random && !o.timerSeedGiven)
        o.chip.timerSeed = std::random_device{}();
    return true;
}

}  // namespace sim
