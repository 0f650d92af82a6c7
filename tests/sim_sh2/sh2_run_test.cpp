// The run loop: stop conditions, stops and skipped time from the bus, the
// lowest stack pointer, the trace hook and the fault report. The programs
// are a few hand-encoded words, so these tests need no cross tools.

#include "sh2_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace sh2test {
namespace {

struct Machine {
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize, 0);
    TestBus bus;
    sim::Sh2Cpu cpu{bus};

    explicit Machine(std::initializer_list<uint16_t> program) {
        size_t i = 0;
        for (uint16_t w : program) {
            ram[i++] = static_cast<uint8_t>(w >> 8);
            ram[i++] = static_cast<uint8_t>(w);
        }
        bus.cpu = &cpu;
        cpu.mapMemory(kRamBase, kRamSize, ram.data(), true);
        cpu.reset(kRamBase, kStackTop);
    }
};

constexpr uint16_t kNop = 0x0009;
constexpr uint16_t kBraSelf = 0xAFFE;  // bra . (with a NOP slot: 3 cycles a pass)

TEST(Sh2Run, StopsAtTheCycleLimitAndGoesOn) {
    Machine m({kBraSelf, kNop});
    EXPECT_TRUE(m.cpu.run(100));
    EXPECT_GE(m.cpu.cycles(), 100u);
    EXPECT_LT(m.cpu.cycles(), 103u);
    EXPECT_TRUE(m.cpu.run(1000));
    EXPECT_GE(m.cpu.cycles(), 1000u);
    EXPECT_LT(m.cpu.cycles(), 1003u);
    EXPECT_EQ(m.cpu.instructions(), 2 * (m.cpu.cycles() / 3));
    EXPECT_EQ(m.cpu.fault(), sim::CpuFault::None);
}

TEST(Sh2Run, BusStopsTheRunAfterTheCurrentInstruction) {
    // mov.l r0,@r1 (R1 = stop register); mov #1,r2; bra .; nop
    Machine m({0x2102, 0xE201, kBraSelf, kNop});
    m.cpu.registers().r[1] = kIoStop;
    EXPECT_TRUE(m.cpu.run(1000000));
    EXPECT_EQ(m.cpu.cycles(), 1u);
    EXPECT_EQ(m.cpu.registers().pc, kRamBase + 2);
    EXPECT_EQ(m.cpu.registers().r[2], 0u);
    // The request ends that run only.
    EXPECT_TRUE(m.cpu.run(50));
    EXPECT_EQ(m.cpu.registers().r[2], 1u);
    EXPECT_GE(m.cpu.cycles(), 50u);
}

TEST(Sh2Run, CyclesAddedByTheBusCountTowardsTheLimit) {
    // 1: mov.l r3,@r1 (R1 = skip register, R3 = 500); bra 1b; nop
    Machine m({0x2132, 0xAFFD, kNop});
    m.cpu.registers().r[1] = kIoSkip;
    m.cpu.registers().r[3] = 500;
    EXPECT_TRUE(m.cpu.run(1200));
    // Each pass: 1 + 500 + 3 cycles; the third pass crosses 1200 in its store.
    EXPECT_EQ(m.cpu.cycles(), 2 * 504u + 501u);
    EXPECT_EQ(m.cpu.instructions(), 2 * 3u + 1u);
    m.cpu.addCycles(10);
    EXPECT_EQ(m.cpu.cycles(), 2 * 504u + 511u);
}

TEST(Sh2Run, TracksTheLowestStackPointer) {
    // mov.l r0,@-r15 x3; add #12,r15; bra .; nop
    Machine m({0x2F06, 0x2F06, 0x2F06, 0x7F0C, kBraSelf, kNop});
    EXPECT_EQ(m.cpu.lowestStackPointer(), kStackTop);
    EXPECT_TRUE(m.cpu.run(20));
    EXPECT_EQ(m.cpu.registers().r[15], kStackTop);
    EXPECT_EQ(m.cpu.lowestStackPointer(), kStackTop - 12);
    m.cpu.reset(kRamBase, 0xFFFFF7F0);
    EXPECT_EQ(m.cpu.lowestStackPointer(), 0xFFFFF7F0u);
}

TEST(Sh2Run, TraceHookSeesEveryInstructionAndSlot) {
    // mov #1,r1; bra 1f; add #1,r1; nop; 1: sleep
    Machine m({0xE101, 0xA001, 0x7101, kNop, 0x001B});
    struct Seen {
        std::vector<uint32_t> pcs;
        std::vector<uint16_t> ops;
    } seen;
    m.cpu.setTraceHook(
        [](void *user, uint32_t pc, uint16_t op) {
            static_cast<Seen *>(user)->pcs.push_back(pc);
            static_cast<Seen *>(user)->ops.push_back(op);
        },
        &seen);
    EXPECT_FALSE(m.cpu.run(100));
    EXPECT_EQ(seen.pcs, (std::vector<uint32_t>{kRamBase, kRamBase + 2, kRamBase + 4, kRamBase + 8}));
    EXPECT_EQ(seen.ops, (std::vector<uint16_t>{0xE101, 0xA001, 0x7101, 0x001B}));
    EXPECT_EQ(m.cpu.registers().r[1], 2u);
    m.cpu.setTraceHook(nullptr, nullptr);
}

TEST(Sh2Run, FaultReportAndStickiness) {
    // mov #0x7F,r3; .word 0xFFFF
    Machine m({0xE37F, 0xFFFF});
    EXPECT_FALSE(m.cpu.run(100));
    EXPECT_EQ(m.cpu.fault(), sim::CpuFault::IllegalInstruction);
    EXPECT_EQ(m.cpu.faultPc(), kRamBase + 2);
    EXPECT_EQ(m.cpu.faultOpcode(), 0xFFFF);
    EXPECT_EQ(m.cpu.registers().pc, kRamBase + 2);
    std::string report = m.cpu.describe();
    EXPECT_NE(report.find("illegal instruction"), std::string::npos) << report;
    EXPECT_NE(report.find("FFFFF002"), std::string::npos) << report;
    EXPECT_NE(report.find("FFFF"), std::string::npos) << report;
    EXPECT_NE(report.find("R3  0000007F"), std::string::npos) << report;
    // A fault stays until reset.
    EXPECT_FALSE(m.cpu.step());
    EXPECT_FALSE(m.cpu.run(1000));
    EXPECT_EQ(m.cpu.cycles(), 1u);
    m.cpu.reset(kRamBase, kStackTop);
    EXPECT_EQ(m.cpu.fault(), sim::CpuFault::None);
    EXPECT_TRUE(m.cpu.step());
}

TEST(Sh2Run, SlotFaultNamesTheBranch) {
    // bra 1f; .word 0xF000 (slot); nop; 1:
    Machine m({0xA001, 0xF000, kNop, kNop});
    EXPECT_FALSE(m.cpu.step());
    EXPECT_EQ(m.cpu.fault(), sim::CpuFault::SlotIllegal);
    EXPECT_EQ(m.cpu.faultPc(), kRamBase + 2);
    EXPECT_EQ(m.cpu.faultOpcode(), 0xF000);
    std::string report = m.cpu.describe();
    EXPECT_NE(report.find("delay slot of the branch at FFFFF000"), std::string::npos) << report;
}

TEST(Sh2Run, OddStartAddressIsAnAddressError) {
    Machine m({kNop});
    m.cpu.reset(kRamBase + 1, kStackTop);
    EXPECT_FALSE(m.cpu.run(10));
    EXPECT_EQ(m.cpu.fault(), sim::CpuFault::AddressError);
    EXPECT_EQ(m.cpu.faultAddress(), kRamBase + 1);
}

TEST(Sh2Run, ReadOnlyMemoryWritesGoToTheBus) {
    // mov.b r0,@r1: R1 points into a read-only region that the bus lacks.
    std::vector<uint8_t> rom(16, 0xFF);
    Machine m({0x2100, kNop});
    m.cpu.mapMemory(0x1000, static_cast<uint32_t>(rom.size()), rom.data(), false);
    m.cpu.registers().r[1] = 0x1004;
    EXPECT_FALSE(m.cpu.step());
    EXPECT_EQ(m.cpu.fault(), sim::CpuFault::BusError);
    EXPECT_EQ(m.cpu.faultAddress(), 0x1004u);
    EXPECT_EQ(rom[4], 0xFF);
}

}  // namespace
}  // namespace sh2test
