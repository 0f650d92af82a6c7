// The run loop: stop conditions, stops and skipped time from the bus, the
// lowest stack pointer, the trace hook and the fault report. The programs
// are a few hand-encoded words, so these tests need no cross tools.

#include "sh2_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace sh2test {
namespace {

struct Machine {
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize, 0);
    TestBus bus;
    sim::Sh2Cpu cpu{bus};

    explicit Machine(std::initializer_list<uint16_t> program, unsigned accessWait = 0) {
        size_t i = 0;
        for (uint16_t w : program) {
            ram[i++] = static_cast<uint8_t>(w >> 8);
            ram[i++] = static_cast<uint8_t>(w);
        }
        bus.cpu = &cpu;
        cpu.mapMemory(kRamBase, kRamSize, ram.data(), true, accessWait);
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

// A region's wait goes on every data access to it, loads and stores, a
// PC-relative load and one in a delay slot included, and on no fetch.
TEST(Sh2Run, DataAccessesToAWaitedRegionCostItsWait) {
    // mov.l @r1,r2; mov.l r2,@r3; mov.w data,r4; bra data; mov.l @r1,r5 (slot)
    // data: .word 0xAFFE (bra . with the next word as slot), nop
    const std::initializer_list<uint16_t> program = {0x6212, 0x2322, 0x9401, 0xA000, 0x6512, kBraSelf, kNop};
    uint64_t cycles[2];
    uint64_t stores[2];
    for (unsigned wait : {0u, 2u}) {
        Machine m(program, wait);
        m.cpu.registers().r[1] = kRamBase + 0x100;
        m.cpu.registers().r[3] = kRamBase + 0x104;
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(m.cpu.step());
        EXPECT_EQ(m.cpu.registers().pc, kRamBase + 0x0A);
        EXPECT_EQ(m.cpu.registers().r[4], 0xFFFFAFFEu);
        cycles[wait / 2] = m.cpu.cycles();
        stores[wait / 2] = m.cpu.memoryWrites();
    }
    EXPECT_EQ(cycles[1] - cycles[0], 4u * 2) << "four data accesses";
    EXPECT_EQ(stores[0], 1u);
    EXPECT_EQ(stores[1], 1u);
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

// Every instruction form that can write R15, with one opcode that does. OR
// Rm,R15 is missing: it never lowers R15.
struct Form {
    uint16_t op;
    const char *name;
};
// clang-format off
const Form kFormsThatWriteR15[] = {
    {0xEF10, "MOV #16,R15"},        {0x9F01, "MOV.W @(2,PC),R15"},  {0xDF01, "MOV.L @(4,PC),R15"},
    {0x6F13, "MOV R1,R15"},         {0x6F10, "MOV.B @R1,R15"},      {0x6F11, "MOV.W @R1,R15"},
    {0x6F12, "MOV.L @R1,R15"},      {0x2F04, "MOV.B R0,@-R15"},     {0x2F05, "MOV.W R0,@-R15"},
    {0x2F06, "MOV.L R0,@-R15"},     {0x6F14, "MOV.B @R1+,R15"},     {0x6F15, "MOV.W @R1+,R15"},
    {0x6F16, "MOV.L @R1+,R15"},     {0x61F6, "MOV.L @R15+,R1"},     {0x5F11, "MOV.L @(4,R1),R15"},
    {0x0F1C, "MOV.B @(R0,R1),R15"}, {0x0F1D, "MOV.W @(R0,R1),R15"}, {0x0F1E, "MOV.L @(R0,R1),R15"},
    {0x0F29, "MOVT R15"},           {0x6F18, "SWAP.B R1,R15"},      {0x6F19, "SWAP.W R1,R15"},
    {0x2F1D, "XTRCT R1,R15"},       {0x3F1C, "ADD R1,R15"},         {0x7F04, "ADD #4,R15"},
    {0x3F1E, "ADDC R1,R15"},        {0x3F1F, "ADDV R1,R15"},        {0x3F18, "SUB R1,R15"},
    {0x3F1A, "SUBC R1,R15"},        {0x3F1B, "SUBV R1,R15"},        {0x6F1B, "NEG R1,R15"},
    {0x6F1A, "NEGC R1,R15"},        {0x3F14, "DIV1 R1,R15"},        {0x4F10, "DT R15"},
    {0x6F1E, "EXTS.B R1,R15"},      {0x6F1F, "EXTS.W R1,R15"},      {0x6F1C, "EXTU.B R1,R15"},
    {0x6F1D, "EXTU.W R1,R15"},      {0x0F1F, "MAC.L @R1+,@R15+"},   {0x4FFF, "MAC.W @R15+,@R15+"},
    {0x2F19, "AND R1,R15"},         {0x2F1A, "XOR R1,R15"},         {0x6F17, "NOT R1,R15"},
    {0x4F04, "ROTL R15"},           {0x4F05, "ROTR R15"},           {0x4F24, "ROTCL R15"},
    {0x4F25, "ROTCR R15"},          {0x4F00, "SHLL R15"},           {0x4F20, "SHAL R15"},
    {0x4F01, "SHLR R15"},           {0x4F21, "SHAR R15"},           {0x4F08, "SHLL2 R15"},
    {0x4F18, "SHLL8 R15"},          {0x4F28, "SHLL16 R15"},         {0x4F09, "SHLR2 R15"},
    {0x4F19, "SHLR8 R15"},          {0x4F29, "SHLR16 R15"},         {0x0F02, "STC SR,R15"},
    {0x0F12, "STC GBR,R15"},        {0x0F22, "STC VBR,R15"},        {0x0F0A, "STS MACH,R15"},
    {0x0F1A, "STS MACL,R15"},       {0x0F2A, "STS PR,R15"},         {0x4F03, "STC.L SR,@-R15"},
    {0x4F13, "STC.L GBR,@-R15"},    {0x4F23, "STC.L VBR,@-R15"},    {0x4F02, "STS.L MACH,@-R15"},
    {0x4F12, "STS.L MACL,@-R15"},   {0x4F22, "STS.L PR,@-R15"},     {0x4F07, "LDC.L @R15+,SR"},
    {0x4F17, "LDC.L @R15+,GBR"},    {0x4F27, "LDC.L @R15+,VBR"},    {0x4F06, "LDS.L @R15+,MACH"},
    {0x4F16, "LDS.L @R15+,MACL"},   {0x4F26, "LDS.L @R15+,PR"},     {0x002B, "RTE"},
    // A delayed branch whose slot writes R15.
    {0xA000, "BRA"},                {0xB000, "BSR"},                {0x0123, "BRAF R1"},
    {0x0103, "BSRF R1"},            {0x412B, "JMP @R1"},            {0x410B, "JSR @R1"},
    {0x000B, "RTS"},                {0x8D00, "BT/S"},               {0x8F00, "BF/S"},
};
// clang-format on

// Runs every opcode, from start states where each form above lowers R15,
// and checks that the lowest SP afterwards is the lower of the start and
// the R15 the instruction left, whatever it did (faults included).
TEST(Sh2Run, EveryInstructionThatLowersR15LowersTheLowestStackPointer) {
    struct Start {
        uint32_t sp;
        bool t;
        uint16_t slot;
    };
    // At the top of memory increments wrap to 0; a positive SP is what SHAR
    // lowers; MOV #16,R15 in the slot lowers R15 after any delayed branch.
    const Start starts[] = {{0xFFFFFFFC, false, kNop},
                            {0xFFFFFFF8, false, kNop},
                            {0x00001000, false, kNop},
                            {0xFFFFFFFC, false, 0xEF10},
                            {0xFFFFFFFC, true, 0xEF10}};
    std::vector<uint8_t> ram(kRamSize);
    TestBus bus;
    sim::Sh2Cpu cpu(bus);
    cpu.mapMemory(kRamBase, kRamSize, ram.data(), true);
    std::vector<bool> lowered(65536, false);
    unsigned wrong = 0;
    for (const Start &s : starts) {
        for (uint32_t op = 0; op < 65536; ++op) {
            std::fill(ram.begin(), ram.end(), 0);
            ram[0] = static_cast<uint8_t>(op >> 8);
            ram[1] = static_cast<uint8_t>(op);
            ram[2] = static_cast<uint8_t>(s.slot >> 8);
            ram[3] = static_cast<uint8_t>(s.slot);
            cpu.reset(kRamBase, s.sp);
            sim::CpuRegisters &regs = cpu.registers();
            regs.r[0] = 0x20;  // a small index: @(R0,Rm) stays in memory
            for (unsigned k = 1; k < 15; ++k) regs.r[k] = kRamBase + 0x100 + 0x10 * k;
            regs.sr = (regs.sr & ~1u) | (s.t ? 1u : 0u);
            regs.gbr = kRamBase;
            regs.pr = kRamBase + 0x200;
            cpu.step();
            const uint32_t sp = regs.r[15];
            if (sp < s.sp) lowered[op] = true;
            if (cpu.lowestStackPointer() != std::min(s.sp, sp) && ++wrong <= 10)
                ADD_FAILURE() << std::hex << "opcode " << op << " from SP " << s.sp << " (slot " << s.slot
                              << "): R15 " << sp << ", lowest SP " << cpu.lowestStackPointer();
        }
    }
    EXPECT_EQ(wrong, 0u);
    // The start states did drive each form.
    for (const Form &f : kFormsThatWriteR15) EXPECT_TRUE(lowered[f.op]) << f.name << " never lowered R15";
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
