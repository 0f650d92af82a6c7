#pragma once
// A chip driven straight through its bus, with a clock the test moves.

#include <cstdint>
#include <string>
#include <vector>

#include "sh7045_chip.h"

namespace chiptest {

using namespace sim::sh7045;

struct TestClock : ChipClock {
    uint64_t t = 0;
    int stops = 0;
    uint32_t pcNow = 0xFFFFF100;  // the instruction making the access
    unsigned mask = 15;           // SR.I
    uint64_t registers = 0;       // the CPU's registers, as a digest
    uint64_t charged = 0;         // access cycles the chip asked for (the clock does not move)
    uint64_t now() const override { return t; }
    uint64_t stateSignature() const override { return registers; }
    uint32_t pc() const override { return pcNow; }
    unsigned interruptMask() const override { return mask; }
    void stopCpu() override { ++stops; }
    void addAccessCycles(uint64_t n) override { charged += n; }
};

inline uint64_t us(double microseconds) {
    return static_cast<uint64_t>(microseconds * (kDefaultClockHz / 1e6) + 0.999);
}
inline double hostBitCycles(double baud) { return kDefaultClockHz / baud; }

struct ChipFixture {
    TestClock clock;
    ChipSettings settings;
    std::vector<std::string> log;
    std::unique_ptr<Sh7045Chip> chip;

    // Without boot mode the test plays the program from reset.
    static ChipSettings programMode() {
        ChipSettings s;
        s.bootMode = false;
        return s;
    }
    explicit ChipFixture(const ChipSettings &s = programMode()) : settings(s) {
        chip = std::make_unique<Sh7045Chip>(clock, settings);
        chip->setLog([this](const std::string &text) { log.push_back(text); });
    }
    void wait(uint64_t cycles) {
        clock.t += cycles;
        chip->advanceTo(clock.t);
    }
    uint32_t rd(uint32_t address, unsigned size = 1) {
        uint32_t value = 0;
        EXPECT_TRUE(chip->read(address, size, value)) << std::hex << address;
        return value;
    }
    void wr(uint32_t address, uint32_t value, unsigned size = 1) {
        EXPECT_TRUE(chip->write(address, size, value)) << std::hex << address;
    }
    // The program's way of clearing an SSR1 flag: read, then write 0 into it.
    void clearSsr(uint8_t flag) {
        uint32_t ssr = rd(kSsr1);
        wr(kSsr1, ssr & ~flag);
    }
    // SCI1 set up as the write program does it.
    void setUpSci(uint8_t brr) {
        wr(kScr1, 0);
        wr(kSmr1, 0);
        wr(kBrr1, brr);
        wr(kPacrl2, rd(kPacrl2, 2) | kPacrl2Txd1 | kPacrl2Rxd1, 2);
        wait(32 * (brr + 1));  // one bit time before TE and RE
        wr(kScr1, kScrTe | kScrRe);
    }
    std::vector<uint8_t> sentBytes() {
        std::vector<uint8_t> out;
        for (const LineFrame &f : chip->takeSent()) out.push_back(f.value);
        return out;
    }
};

}  // namespace chiptest
