// The boot firmware against a scripted host at 19200 baud.
#include <gtest/gtest.h>

#include "chip_fixture.h"

using namespace chiptest;

namespace {

const double kHostBit = hostBitCycles(19200);

struct ScriptedHost {
    ChipFixture &f;
    std::vector<uint8_t> received;

    void send(const std::vector<uint8_t> &bytes) {
        for (uint8_t b : bytes) f.chip->sendFromHost(b, kHostBit, f.clock.t);
    }
    // Lets the line run for a while and collects the chip's answers.
    void run(double milliseconds) {
        const uint64_t end = f.clock.t + us(milliseconds * 1000);
        while (f.clock.t < end) f.wait(std::min<uint64_t>(us(100), end - f.clock.t));
        for (uint8_t b : f.sentBytes()) received.push_back(b);
    }
};

std::vector<uint8_t> image(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

// The whole boot conversation; returns the chip's bytes.
std::vector<uint8_t> boot(ChipFixture &f, const std::vector<uint8_t> &program, double eraseWaitMs = 1600) {
    ScriptedHost host{f, {}};
    host.send({0x00});
    host.run(2);
    host.send({0x00});  // a second matching byte, ignored
    host.run(2);
    host.send({0x55});
    host.run(2);
    host.send({static_cast<uint8_t>(program.size() >> 8), static_cast<uint8_t>(program.size())});
    host.run(3);
    host.send(program);
    host.run(program.size() * 0.6 + 5);
    host.run(eraseWaitMs);  // by default long enough for the erase of a written flash
    return host.received;
}

std::vector<uint8_t> expectedAnswers(const std::vector<uint8_t> &program) {
    std::vector<uint8_t> out;
    for (uint8_t b : {0x00, 0xAA}) out.push_back(b);
    out.push_back(static_cast<uint8_t>(program.size() >> 8));
    out.push_back(static_cast<uint8_t>(program.size()));
    for (uint8_t b : program) out.push_back(b);
    out.push_back(0xAA);
    return out;
}

}  // namespace

TEST(BootFirmware, MatchesTheRateEchoesTheProgramErasesAndStartsIt) {
    ChipFixture f(ChipSettings{});
    std::fill(f.chip->flash(), f.chip->flash() + 0x100, 0x00);
    f.chip->flash()[0x3FFFF] = 0x12;
    const std::vector<uint8_t> program = image(1872);
    EXPECT_EQ(boot(f, program), expectedAnswers(program));
    EXPECT_TRUE(std::equal(program.begin(), program.end(), f.chip->ram()));
    // The firmware's own work leaves the rest of the RAM holding anything.
    const uint8_t *ram = f.chip->ram();
    EXPECT_GT(
        std::count_if(ram + program.size(), ram + kRamSize, [](uint8_t b) { return b != 0 && b != 0xFF; }),
        static_cast<long>(kRamSize - program.size()) * 9 / 10);
    EXPECT_EQ(f.chip->flash()[0], 0xFF);
    EXPECT_EQ(f.chip->flash()[0x3FFFF], 0xFF);
    EXPECT_TRUE(f.chip->takeProgramStart());
    EXPECT_FALSE(f.chip->takeProgramStart());
    // SCI1 as the boot firmware leaves it: 19200 baud, TE and RE on, pins selected.
    EXPECT_EQ(f.rd(kBrr1), 46u);
    EXPECT_EQ(f.rd(kScr1), 0x30u);
    EXPECT_EQ(f.rd(kPacrl2, 2) & 0x0140, 0x0140u);
    EXPECT_EQ(f.rd(kSsr1) & (kSsrTdre | kSsrTend), kSsrTdre | kSsrTend);
}

// The firmware reads the whole flash to see whether it is blank, and erases
// with pulses and verifies when anything is written; a set time overrides.
TEST(BootFirmware, TheEraseTakesTimeByTheFlashContents) {
    struct Case {
        const char *name;
        double eraseMs;  // the setting; -1: by the contents
        bool written;
        double expectMs;
    } cases[] = {
        {"blank flash", -1, false, 150},
        {"one byte written", -1, true, 1500},
        {"set time, written flash", 30, true, 30},
    };
    for (const Case &c : cases) {
        ChipSettings s;
        s.eraseMs = c.eraseMs;
        ChipFixture f(s);
        if (c.written) f.chip->flash()[0x2F001] = 0x7E;
        ScriptedHost host{f, {}};
        host.send({0x00});
        host.run(2);
        host.send({0x55, 0x00, 0x01, 0x09});
        host.run(4);
        ASSERT_EQ(host.received, (std::vector<uint8_t>{0x00, 0xAA, 0x00, 0x01, 0x09})) << c.name;
        host.run(c.expectMs - 2);
        EXPECT_EQ(host.received.size(), 5u) << c.name;
        host.run(3);
        EXPECT_EQ(host.received.back(), 0xAA) << c.name;
        EXPECT_DOUBLE_EQ(f.chip->summary().eraseMs, c.expectMs) << c.name;
        EXPECT_EQ(f.chip->flash()[0x2F001], 0xFF) << c.name;
    }
}

// The firmware starts the program while its last 0xAA is still shifted out
// (the harsher of the two possible behaviours, the default). A program that
// switches the transmitter off at once cuts that byte: a breach.
TEST(BootFirmware, HandOffWhileTheLastAnswerIsStillOnTheLine) {
    for (bool afterTend : {false, true}) {
        ChipSettings s;
        s.eraseMs = 5;
        s.handOffAfterTend = afterTend;
        ChipFixture f(s);
        ScriptedHost host{f, {}};
        host.send({0x00});
        host.run(2);
        host.send({0x55, 0x00, 0x01, 0x09});
        host.run(4);
        // Step to the moment the program starts.
        int steps = 0;
        while (!f.chip->takeProgramStart() && ++steps < 200000) f.wait(16);
        ASSERT_LT(steps, 200000) << afterTend;
        const bool stillSending = (f.rd(kSsr1) & kSsrTend) == 0;
        EXPECT_EQ(stillSending, !afterTend) << afterTend;
        f.wr(kScr1, 0x00);  // the program resets SCI1 at once
        host.run(2);
        if (afterTend) {
            EXPECT_EQ(host.received.back(), 0xAA);
            EXPECT_EQ(f.chip->violationCount(), 0u);
        } else {
            EXPECT_EQ(host.received.size(), 5u) << "the erase-end 0xAA is cut";
            EXPECT_EQ(f.chip->violationCount(), 1u);
            ASSERT_FALSE(f.log.empty());
            EXPECT_NE(f.log.back().find("TE cleared while 0xAA was being sent"), std::string::npos)
                << f.log.back();
        }
    }
}

TEST(BootFirmware, AHostRateWithoutADivisorGetsNoAnswer) {
    ChipFixture f(ChipSettings{});
    f.chip->sendFromHost(0x00, hostBitCycles(300), 0);
    f.wait(us(50000));
    EXPECT_TRUE(f.sentBytes().empty());
}

TEST(BootFirmware, InjectedFaults) {
    const std::vector<uint8_t> program = image(64);
    const std::vector<uint8_t> good = expectedAnswers(program);
    struct Case {
        const char *name;
        BootFaults faults;
        std::vector<uint8_t> answers;
        bool starts;
    };
    auto with = [&](auto change) {
        BootFaults b;
        change(b);
        return b;
    };
    auto replaced = [&](size_t index, uint8_t value) {
        std::vector<uint8_t> out = good;
        out[index] = value;
        return out;
    };
    auto prefix = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
    const size_t last = good.size() - 1;
    std::vector<Case> cases = {
        {"silent", with([](BootFaults &b) { b.silentFrom = 0; }), {}, false},
        {"silent from handshake", with([](BootFaults &b) { b.silentFrom = 1; }), prefix(1), false},
        {"silent from size", with([](BootFaults &b) { b.silentFrom = 2; }), prefix(2), false},
        {"silent from image", with([](BootFaults &b) { b.silentFrom = 3; }), prefix(4), false},
        {"silent at erase", with([](BootFaults &b) { b.silentFrom = 4; }), prefix(last), false},
        {"wrong bit-rate answer", with([](BootFaults &b) { b.wrongAt = 0; }), replaced(0, 0xFF), true},
        {"wrong handshake answer", with([](BootFaults &b) { b.wrongAt = 1; }), replaced(1, 0xFF), true},
        {"wrong size echo", with([](BootFaults &b) { b.wrongAt = 2; }), replaced(3, 64 ^ 1), true},
        {"wrong image echo", with([](BootFaults &b) { b.wrongAt = 3; }),
         replaced(last - 1, program.back() ^ 1), true},
        {"wrong erase answer", with([](BootFaults &b) { b.wrongAt = 4; }), replaced(last, 0x55), true},
        {"erase failure", with([](BootFaults &b) { b.eraseFails = true; }), replaced(last, 0xFF), false},
    };
    for (const Case &c : cases) {
        ChipSettings s;
        s.boot = c.faults;
        ChipFixture f(s);
        f.chip->flash()[0x100] = 0x00;
        EXPECT_EQ(boot(f, program), c.answers) << c.name;
        EXPECT_EQ(f.chip->takeProgramStart(), c.starts) << c.name;
        if (c.faults.eraseFails) {
            EXPECT_EQ(f.chip->flash()[0x100], 0x00) << "a failed erase leaves the flash";
        }
    }
}

// With the watchdog left counting at the start, a program that does not stop
// it is reset by it; one that stops it first runs on.
TEST(BootFirmware, AWatchdogLeftRunningResetsAProgramThatDoesNotStopIt) {
    for (bool stops : {false, true}) {
        ChipSettings settings;
        settings.entryWatchdogCks = 7;  // Pphi/8192: 73 ms to the overflow
        settings.eraseMs = 5;
        ChipFixture f(settings);
        boot(f, image(64), 6);
        ASSERT_TRUE(f.chip->takeProgramStart());
        EXPECT_EQ(f.rd(kWtcsrRead) & (kWtcsrTme | kWtcsrWtIt | 7), kWtcsrTme | kWtcsrWtIt | 7u);
        if (stops) f.wr(kWtcsrWrite, 0xA500 | (f.rd(kWtcsrRead) & ~kWtcsrTme), 2);
        f.wait(256 * 8192);
        EXPECT_EQ(f.chip->halted(), !stops) << stops;
        EXPECT_EQ(f.chip->summary().watchdogResets, stops ? 0u : 1u) << stops;
    }
}
