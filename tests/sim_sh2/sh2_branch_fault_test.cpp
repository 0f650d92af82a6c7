// Branches, delay slots and the faults that stop the CPU.

#include "sh2_test_support.h"

#include <gtest/gtest.h>

namespace sh2test {
namespace {

using sim::CpuFault;
// Base address for the cases' data. It is a multiple of 4, so A + 1 and A + 3 are misaligned for
// words and longs, and A + 2 for longs only.
constexpr uint32_t A = 0xFFFFF100;

// Each case gives a name, the code, the state set before it and the state expected after it. A
// register that stays 0 proves that the instruction meant to load it was skipped. Cycle counts are
// sums over what ran: BRA is 2 plus 1 for its slot, a taken BT or BF is 3 and an untaken one 1.
// The DT loop is thus 1 for the MOV, 3 for three DTs, 6 for two taken branches and 1 for the last,
// 11 in all.
TEST(Sh2Branches, DelaySlotsAndCycles) {
    // PR holds the call's address + 4, past the slot: a BSR at offset 0 gives 4, a JSR or BSRF at
    // offset 2 gives 6. The BRAF at offset 2 with 4 in R1 goes to 2 + 4 + 4 = 10, the last MOV. In
    // the MOVA case the target is 8, so the base is 10 rounded down to 8, and the result is 12.
    // For RTE, PC lies at the stack pointer and SR 4 above it; -13 is loaded as SR but reads back
    // as 0x3F3, whose lowest bit is the T that MOVT sees in the slot.
    runCases({
        {"BRA runs the slot, skips to the target",
         "bra 1f\nmov #1,r1\nmov #2,r2\n1:",
         {},
         {reg(R1, 1), reg(R2, 0), cycles(3)}},
        {"BT taken: 3 cycles", "bt 1f\nmov #2,r2\n1:", {tbit(1)}, {reg(R2, 0), cycles(3)}},
        {"BT not taken: 1 cycle", "bt 1f\nmov #2,r2\n1:", {}, {reg(R2, 2), cycles(2)}},
        {"BF taken", "bf 1f\nmov #2,r2\n1:", {}, {reg(R2, 0), cycles(3)}},
        {"BT/S decides on T before its slot",
         "bt/s 1f\nclrt\nmov #2,r2\n1:",
         {tbit(1)},
         {reg(R2, 0), tbit(0), cycles(3)}},
        {"BF/S not taken has no slot",
         "bf/s 1f\nmov #1,r1\nmov #2,r2\n1:",
         {tbit(1)},
         {reg(R1, 1), reg(R2, 2), cycles(3)}},
        {"BF/S taken", "bf/s 1f\nsett\nmov #2,r2\n1:", {}, {reg(R2, 0), tbit(1), cycles(3)}},
        {"backward BT loop", "mov #3,r1\n1: dt r1\nbf 1b", {}, {reg(R1, 0), cycles(1 + 3 * 1 + 2 * 3 + 1)}},
        {"JMP target is read before the slot changes Rm",
         "mova 1f,r0\nmov r0,r1\njmp @r1\nadd #4,r1\nmov #2,r2\n.align 2\n1:",
         {},
         {reg(R2, 0)}},
        {"BSR and RTS: PR is written before the slot runs",
         "bsr 2f\nsts pr,r3\nbra 3f\nnop\n2: rts\nmov #7,r4\n3:",
         {},
         {regFromStart(R3, 4), regFromStart(PR, 4), reg(R4, 7), cycles(9)}},
        {"JSR @Rm",
         "mova 1f,r0\njsr @r0\nnop\nbra 2f\nnop\n.align 2\n1: rts\nmov #5,r5\n2:",
         {},
         {reg(R5, 5), regFromStart(PR, 6)}},
        {"BRAF adds Rm to the branch address + 4",
         "mov #4,r1\nbraf r1\nnop\nmov #1,r2\nmov #2,r3\nmov #3,r4",
         {},
         {reg(R2, 0), reg(R3, 0), reg(R4, 3), cycles(1 + 2 + 1 + 1)}},
        {"BSRF sets PR",
         "mov #4,r1\nbsrf r1\nmov #9,r2\nbra 1f\nnop\nrts\nmov #3,r4\n1:",
         {},
         {reg(R2, 9), reg(R4, 3), regFromStart(PR, 6)}},
        // BRA at o+8 has the target o+16; its slot sees PC = o+18, so the
        // MOV.L reads ((o+18) & ~3) + 4 = o+20, where the rule for plain
        // code would give ((o+10+4) & ~3) + 4 = o+16.
        {"MOV.L in a slot uses the target + 2",
         "bra 1f\nnop\n.long 0\n1: bra 2f\n.word 0xD101\n.long 0\n2: bra 3f\nnop\n.long 0x11223344\n3:",
         {},
         {reg(R1, 0x11223344)}},
        {"MOV.W in a slot uses the target + 2",
         "bra 1f\n.word 0x9101\nnop\n1: bra 2f\nnop\n.word 0x5678\n2:",
         {},
         {reg(R1, 0x5678)}},
        {"MOVA in a slot uses the target + 2",
         "bra 1f\n.word 0xC701\nnop\nnop\n1:",
         {},
         {regFromStart(R0, 12)}},
        {"MOV.L in the slot of a taken BT/S",
         "bt/s 1f\n.word 0xD101\nnop\nnop\n1: bra 2f\nnop\n.long 0xA1B2C3D4\n2:",
         {tbit(1)},
         {reg(R1, 0xA1B2C3D4)}},
        {"RTE restores PC and SR; the slot runs with the new SR",
         "mova 1f,r0\nmov #-13,r2\nadd #-8,r15\nmov.l r0,@r15\nmov.l r2,@(4,r15)\nrte\nmovt r3\nmov #9,r4\n"
         ".align 2\n1:",
         {},
         {reg(R3, 1), reg(R4, 0), reg(SR, 0x3F3), reg(R15, kStackTop)}},
        {"LDC to SR is allowed in a slot", "bra 1f\nldc r1,sr\nnop\n1:", {reg(R1, 0x301)}, {reg(SR, 0x301)}},
    });
}

// An instruction that reads a register the instruction just before it
// loaded from memory waits one cycle more.
TEST(Sh2Cycles, LoadUseCostsOneMoreCycle) {
    // Two one-cycle instructions take 2 cycles, so 3 shows the wait. It follows the order of
    // execution and not of addresses: with the load in a slot, BRA 2, load 1, wait 1 and ADD 1
    // make 5. In the counter loop ADD and CMP/PL each wait for the load before them, while the
    // store after ADD does not, since ADD is no load. A taken pass costs 10, the last one 8
    // because its BT costs 1 instead of 3, and with 2 for the set-up the total is 20.
    runCases({
        {"operand", "mov.l @r1,r2\nadd r2,r3", {reg(R1, A)}, {cycles(3)}},
        {"another register: no wait", "mov.l @r1,r2\nadd r4,r3", {reg(R1, A)}, {cycles(2)}},
        {"store data", "mov.l @r1,r2\nmov.l r2,@(4,r1)", {reg(R1, A)}, {cycles(3)}},
        {"address", "mov.l @r1+,r2\nmov.l @r2,r3", {reg(R1, A), mem32(A, A + 8)}, {cycles(3)}},
        {"R0 of a compare with an immediate", "mov.b @(1,r1),r0\ncmp/eq #1,r0", {reg(R1, A)}, {cycles(3)}},
        {"PC-relative load",
         "mov.w 1f,r2\nshll r2\nbra 2f\nnop\n1: .word 5\n2:",
         {},
         {reg(R2, 10), cycles(1 + 2 + 2 + 1)}},
        {"written, not read: no wait", "mov.l @r1,r2\nmov #1,r2", {reg(R1, A)}, {cycles(2)}},
        {"load in a slot, use at the target",
         "bra 1f\nmov.l @r1,r2\nnop\n1: add r2,r3",
         {reg(R1, A)},
         {cycles(2 + 1 + 1 + 1)}},
        {"register of a jump",
         "mova 1f,r0\nmov.l r0,@r1\nmov.l @r1,r4\njmp @r4\nnop\n.align 2\n1:",
         {reg(R1, A)},
         {cycles(1 + 1 + 1 + 1 + 2 + 1)}},
        // The wait loop with its counter in memory: 8 cycles at the
        // minimum counts, 10 with the two waits; the last pass is not taken.
        {"counter in memory",
         "mov #2,r2\nmov.l r2,@r1\n1: mov.l @r1,r2\nadd #-1,r2\nmov.l r2,@r1\n"
         "mov.l @r1,r2\ncmp/pl r2\nbt 1b",
         {reg(R1, A)},
         {reg(R2, 0), cycles(2 + 10 + 8)}},
    });
}

// Every instruction that loads a general register from memory, in each
// size: the next instruction waits when it reads the loaded register, and
// only then.
TEST(Sh2Cycles, EveryLoadMakesItsRegisterWait) {
    // One row for each load form. The loop below turns it into two cases that differ only in which
    // register the following ADD reads, so a difference in cycles can come only from the wait.
    struct Load {
        const char *name;
        const char *code;   // loads `reg`, in one cycle
        const char *reg;    // the register it loads
        // For the post-increment loads this is r1, which the load does update: the case shows that
        // the incremented address costs no wait, only the loaded data does.
        const char *other;  // a register it leaves alone
        std::vector<Val> in;
        const char *tail;  // after the use: what the code needs to end
        // Cycles of the tail alone: 3 for kPool, BRA's 2 and its NOP, and 0 for an empty tail. It
        // must be changed together with the tail.
        uint32_t tailCycles;
    };
    // PC-relative loads reach only forward, so the constant has to follow the code, and the branch
    // keeps the CPU from running into it. The alignment to 4 bytes is needed by MOV.L. The value
    // loaded does not matter, as these cases check cycles only.
    const char *kPool = "\nbra 2f\nnop\n.align 2\n1: .long 5\n2:";
    const Load loads[] = {
        {"MOV.B @Rm,Rn", "mov.b @r1,r2", "r2", "r4", {reg(R1, A)}, "", 0},
        {"MOV.W @Rm,Rn", "mov.w @r1,r2", "r2", "r4", {reg(R1, A)}, "", 0},
        {"MOV.L @Rm,Rn", "mov.l @r1,r2", "r2", "r4", {reg(R1, A)}, "", 0},
        {"MOV.B @Rm+,Rn", "mov.b @r1+,r2", "r2", "r1", {reg(R1, A)}, "", 0},
        {"MOV.W @Rm+,Rn", "mov.w @r1+,r2", "r2", "r1", {reg(R1, A)}, "", 0},
        {"MOV.L @Rm+,Rn", "mov.l @r1+,r2", "r2", "r1", {reg(R1, A)}, "", 0},
        {"MOV.B @(R0,Rm),Rn", "mov.b @(r0,r1),r2", "r2", "r0", {reg(R1, A)}, "", 0},
        {"MOV.W @(R0,Rm),Rn", "mov.w @(r0,r1),r2", "r2", "r0", {reg(R1, A)}, "", 0},
        {"MOV.L @(R0,Rm),Rn", "mov.l @(r0,r1),r2", "r2", "r0", {reg(R1, A)}, "", 0},
        {"MOV.B @(disp,Rm),R0", "mov.b @(1,r1),r0", "r0", "r1", {reg(R1, A)}, "", 0},
        {"MOV.W @(disp,Rm),R0", "mov.w @(2,r1),r0", "r0", "r1", {reg(R1, A)}, "", 0},
        {"MOV.L @(disp,Rm),Rn", "mov.l @(4,r1),r2", "r2", "r1", {reg(R1, A)}, "", 0},
        {"MOV.B @(disp,GBR),R0", "mov.b @(1,gbr),r0", "r0", "r1", {reg(GBR, A)}, "", 0},
        {"MOV.W @(disp,GBR),R0", "mov.w @(2,gbr),r0", "r0", "r1", {reg(GBR, A)}, "", 0},
        {"MOV.L @(disp,GBR),R0", "mov.l @(4,gbr),r0", "r0", "r1", {reg(GBR, A)}, "", 0},
        {"MOV.W @(disp,PC),Rn", "mov.w 1f,r2", "r2", "r4", {}, kPool, 3},
        {"MOV.L @(disp,PC),Rn", "mov.l 1f,r2", "r2", "r4", {}, kPool, 3},
    };
    std::vector<std::string> texts;  // the cases' names and code, kept while they run
    // Two cases per load with two strings each make four. The reserve is needed for correctness:
    // growth would move the strings and could leave the c_str pointers already handed out
    // dangling. Raise the factor if a case gets more strings.
    texts.reserve(4 * (sizeof loads / sizeof loads[0]));
    std::vector<Case> cases;
    for (const Load &l : loads) {
        for (const bool uses : {true, false}) {
            texts.push_back(std::string(l.name) +
                            (uses ? ", then its register read" : ", then another read"));
            // This pointer is held across the next push_back, which is sound only because the
            // reserve rules out a reallocation.
            const char *name = texts.back().c_str();
            // The use comes directly after the load, since one instruction in between would hide
            // the wait. R3 is the ADD's destination because no row loads it or uses it as an
            // address.
            texts.push_back(std::string(l.code) + "\nadd " + (uses ? l.reg : l.other) + ",r3" + l.tail);
            // Load and ADD take 2, the wait adds 1 only if the loaded register is read, then the
            // tail. For MOV.L @(disp,PC),Rn that is 2 + 1 + 3 = 6 against 5.
            cases.push_back({name, texts.back().c_str(), l.in, {cycles(2 + (uses ? 1 : 0) + l.tailCycles)}});
        }
    }
    runCases(cases);
}

// A fault must leave the state as it was before the failing instruction. The first case counts
// only the NOP's cycle; the misaligned push reports A + 2 - 4 = A - 2 yet R1 keeps A + 2; and
// MAC.L leaves R1 alone although only R2 is misaligned. The word store to A + 3 expects 0 at A +
// 2, which would catch an address rounded down.
TEST(Sh2Faults, StopWithAReport) {
    // The kind of fault depends on the place: undefined code is IllegalInstruction in plain code
    // but SlotIllegal in a slot, reported at the slot's own address, offset 2. A jump to an odd
    // address is reported at the jump, with the target as the fault address. The bus error cases
    // use addresses aligned for their access, so alignment cannot be the cause. The last case must
    // not fault: it writes a byte and reads the word 0x8000, sign-extended to 0xFFFF8000.
    runCases({
        {"undefined code",
         "nop\n.word 0xFFFF",
         {},
         {fault(CpuFault::IllegalInstruction), faultPcFromStart(2), cycles(1)}},
        {"FPU code on SH-2", ".word 0xF00C", {}, {fault(CpuFault::IllegalInstruction)}},
        {"CLRS is not SH-2", ".word 0x0048", {}, {fault(CpuFault::IllegalInstruction)}},
        {"group 0 decoded on every bit", ".word 0x0108", {}, {fault(CpuFault::IllegalInstruction)}},
        {"a branch in a slot",
         "bra 1f\n.word 0xA000\nnop\n1:",
         {},
         {fault(CpuFault::SlotIllegal), faultPcFromStart(2)}},
        {"RTS in a slot", "bra 1f\n.word 0x000B\nnop\n1:", {}, {fault(CpuFault::SlotIllegal)}},
        {"BT in a slot", "bra 1f\n.word 0x8900\nnop\n1:", {}, {fault(CpuFault::SlotIllegal)}},
        {"TRAPA in a slot", "bra 1f\n.word 0xC301\nnop\n1:", {}, {fault(CpuFault::SlotIllegal)}},
        {"undefined code in a slot",
         "jmp @r1\n.word 0xF000\nnop",
         {reg(R1, 0x100)},
         {fault(CpuFault::SlotIllegal), faultPcFromStart(2)}},
        {"TRAPA", "trapa #32", {}, {fault(CpuFault::Trap), faultPcFromStart(0)}},
        {"SLEEP", "sleep", {}, {fault(CpuFault::Sleep), faultPcFromStart(0)}},
        {"misaligned long load",
         "mov.l @r1,r2",
         {reg(R1, A + 1), reg(R2, 5)},
         {fault(CpuFault::AddressError), faultAddress(A + 1), reg(R2, 5)}},
        {"misaligned word store",
         "mov.w r2,@r1",
         {reg(R1, A + 3), reg(R2, 0xFFFF)},
         {fault(CpuFault::AddressError), faultAddress(A + 3), mem16(A + 2, 0)}},
        {"misaligned push leaves Rn",
         "mov.l r2,@-r1",
         {reg(R1, A + 2)},
         {fault(CpuFault::AddressError), faultAddress(A - 2), reg(R1, A + 2)}},
        {"misaligned pop leaves Rm",
         "mov.w @r1+,r2",
         {reg(R1, A + 1)},
         {fault(CpuFault::AddressError), reg(R1, A + 1)}},
        {"misaligned GBR long", "mov.l @(4,gbr),r0", {reg(GBR, A + 2)}, {fault(CpuFault::AddressError)}},
        {"misaligned MAC.L",
         "mac.l @r1+,@r2+",
         {reg(R1, A), reg(R2, A + 2)},
         {fault(CpuFault::AddressError), reg(R1, A), reg(R2, A + 2)}},
        {"bytes need no alignment", "mov.b @r1,r2", {reg(R1, A + 1), mem8(A + 1, 0x42)}, {reg(R2, 0x42)}},
        {"jump to an odd address",
         "jmp @r1\nnop",
         {reg(R1, 0x101)},
         {fault(CpuFault::AddressError), faultAddress(0x101), faultPcFromStart(0)}},
        {"RTS to an odd address",
         "rts\nnop",
         {reg(PR, 0x1235)},
         {fault(CpuFault::AddressError), faultAddress(0x1235)}},
        {"a fault in a slot is reported at the slot",
         "bra 1f\nmov.l @r1,r2\nnop\n1:",
         {reg(R1, A + 1)},
         {fault(CpuFault::AddressError), faultPcFromStart(2), faultAddress(A + 1)}},
        {"bus error on an unmapped load",
         "mov.l @r1,r2",
         {reg(R1, 0x80000000)},
         {fault(CpuFault::BusError), faultAddress(0x80000000), faultPcFromStart(0)}},
        {"bus error on an unmapped store",
         "mov.b r1,@r2",
         {reg(R2, 0x7FFFFFFF)},
         {fault(CpuFault::BusError), faultAddress(0x7FFFFFFF)}},
        {"bus error on a fetch",
         "jmp @r1\nnop",
         {reg(R1, 0x80000000)},
         {fault(CpuFault::BusError), faultAddress(0x80000000)}},
        {"I/O through the bus",
         "mov.b r1,@r2\nmov.w @r3,r4",
         {reg(R1, 0x5A), reg(R2, kIoBase), reg(R3, kIoBase + 4), mem16(kIoBase + 4, 0x8000)},
         {mem8(kIoBase, 0x5A), reg(R4, 0xFFFF8000)}},
    });
}

}  // namespace
}  // namespace sh2test
